#ifndef TAPELOOM_OPRECORD_H
#define TAPELOOM_OPRECORD_H

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Instruction kinds; the numeric value indexes OpcodeTable.
enum class Opcode : int {
    none = 0,
    add = 1,
    sub = 2,
    putchar = 3,
    readchar = 4,
    loopenter = 5,
    loopexit = 6,
    dataInc = 7,
    dataDec = 8,
};

// Mnemonics by opcode value. Sixteen slots leave room for new opcodes;
// the unused ones hold empty strings like `none`.
inline const std::array<std::string, 16> OpcodeTable = {
    "",        "add",   "sub",     "putchar", "readchar", "lenter", "lexit", "datainc",
    "datadec", "",      "",        "",        "",         "",       "",      "",
};

// One compiled instruction. Folded instructions (add, sub, dataInc, dataDec)
// carry their repeat count as the single argument.
class OpRecord {
public:
    Opcode op = Opcode::none;
    std::int32_t data_pointer = 0;
    std::vector<std::int32_t> arguments;

    std::string toMnemonic() const;

    // Forgets the instruction kind and its arguments; keeps data_pointer.
    // Defined here so that TapeTranslator, which re-seeds its open record
    // with clearOp() once per instruction, can inline them.
    void clearOp()
    {
        op = Opcode::none;
        arguments.clear();
    }

    void clearAll()
    {
        clearOp();
        data_pointer = 0;
    }
};

// Writes the listing text "<mnemonic> data[<n>] <args>" without a line end.
std::ostream& operator<<(std::ostream& os, const OpRecord& record);

#endif
