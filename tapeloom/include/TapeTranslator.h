#ifndef TAPELOOM_TAPETRANSLATOR_H
#define TAPELOOM_TAPETRANSLATOR_H

#include "OpRecord.h"

#include <cstdint>
#include <string>
#include <vector>

// Compiles Brainfuck text into OpRecords in one left-to-right pass, folding
// runs of + - > < into counted instructions. Nothing is checked: brackets
// are not matched and characters other than the seven commands are skipped.
class TapeTranslator {
public:
    explicit TapeTranslator(char* line);

    // Scans the whole text and returns a copy of every instruction produced
    // so far; a second call appends a second pass to the first.
    std::vector<OpRecord> compile();

    // The same pass for a caller that keeps no further use for the list:
    // every instruction produced so far is moved out instead of copied, and
    // the translator is left with an empty list, so a later pass starts a
    // fresh one.
    std::vector<OpRecord> take();

private:
    // Scans `code` once, appending to `instructions`.
    void translate();

    void flushInstruction();
    void setOp(Opcode opcode);
    void addArgument(std::int32_t value);

    // Counts one more repetition if the open instruction is `opcode`,
    // otherwise runs `function`. A template parameter keeps the fallback
    // inlined instead of wrapped in a heap-allocating std::function.
    template <typename Function>
    void incIfOpElse(Opcode opcode, std::int32_t argn, Function&& function);

    // The command handlers, one per command of the language but '.', and
    // what they share: `fold` for + - > <, `single` for . [ ].
    void add();
    void sub();
    void dataNext();
    void dataPrev();
    void loopEnter();
    void loopExit();
    void fold(Opcode opcode);
    void single(Opcode opcode);

    std::string code;
    OpRecord currentInstruction;
    std::vector<OpRecord> instructions;
};

#endif
