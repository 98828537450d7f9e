// tapeloom: compiles the Brainfuck text given as the first argument and
// prints one listing line per instruction on standard output.
#include "TapeTranslator.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::cout << "tlc: fatal error: no input files\n"
                  << "compilation terminated.\n";
        return 1;
    }

    // A reader that went away must show up as a failed write (EPIPE) that
    // is reported below, not as a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    for (const OpRecord& record : TapeTranslator(argv[1]).take()) {
        errno = 0;
        std::cout << record << std::endl;
        if (!std::cout) {
            // Read before anything else can overwrite it.
            const int error = errno;
            std::cerr << "tlc: error: cannot write the listing: "
                      << (error != 0 ? std::strerror(error) : "write failed") << '\n';
            return 1;
        }
    }
    return 0;
}
