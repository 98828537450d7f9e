// tapeloom: compiles the Brainfuck text given as the first argument and
// prints one listing line per instruction on standard output.
#include "TapeTranslator.h"

#include <iostream>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::cout << "tlc: fatal error: no input files\n"
                  << "compilation terminated.\n";
        return 1;
    }

    for (const OpRecord& record : TapeTranslator(argv[1]).compile()) {
        std::cout << record << std::endl;
    }
    // Write errors are deliberately not turned into a failing status.
    return 0;
}
