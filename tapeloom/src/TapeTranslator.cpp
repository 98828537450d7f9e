#include "TapeTranslator.h"

#include <cstddef>

namespace {

// Number of records one pass over `text` appends: every . [ ] and every
// start of a run of + - < >. Reserving exactly that lets a pass allocate the
// instruction vector once instead of growing it step by step.
std::size_t instructionCount(const std::string& text)
{
    std::size_t count = 0;
    char openRun = 0;
    for (const char c : text) {
        switch (c) {
        case '+':
        case '-':
        case '<':
        case '>':
            if (c != openRun) {
                ++count;
                openRun = c;
            }
            break;
        case '.':
        case '[':
        case ']':
            ++count;
            openRun = 0;
            break;
        default:
            break;
        }
    }
    return count;
}

} // namespace

TapeTranslator::TapeTranslator(char* line) : code(line)
{
    currentInstruction.clearAll();
}

// The operations below are defined ahead of compile() and marked inline so
// that its per-character dispatch runs without calls.

inline void TapeTranslator::flushInstruction()
{
    if (currentInstruction.op == Opcode::none) {
        return;
    }
    instructions.push_back(currentInstruction);
    currentInstruction.clearOp();
}

inline void TapeTranslator::setOp(Opcode opcode)
{
    currentInstruction.op = opcode;
}

inline void TapeTranslator::addArgument(std::int32_t value)
{
    currentInstruction.arguments.push_back(value);
}

template <typename Function>
inline void TapeTranslator::incIfOpElse(Opcode opcode, std::int32_t argn, Function&& function)
{
    if (currentInstruction.op == opcode) {
        ++currentInstruction.arguments[static_cast<std::size_t>(argn)];
    } else {
        function();
    }
}

// Each folding command lengthens an open run of its own kind, or closes
// whatever is open and starts a new run with count 1.
inline void TapeTranslator::add()
{
    incIfOpElse(Opcode::add, 0, [this] {
        flushInstruction();
        setOp(Opcode::add);
        addArgument(1);
    });
}

inline void TapeTranslator::sub()
{
    incIfOpElse(Opcode::sub, 0, [this] {
        flushInstruction();
        setOp(Opcode::sub);
        addArgument(1);
    });
}

inline void TapeTranslator::dataNext()
{
    incIfOpElse(Opcode::dataInc, 0, [this] {
        flushInstruction();
        setOp(Opcode::dataInc);
        addArgument(1);
    });
}

inline void TapeTranslator::dataPrev()
{
    incIfOpElse(Opcode::dataDec, 0, [this] {
        flushInstruction();
        setOp(Opcode::dataDec);
        addArgument(1);
    });
}

inline void TapeTranslator::loopEnter()
{
    flushInstruction();
    setOp(Opcode::loopenter);
}

inline void TapeTranslator::loopExit()
{
    flushInstruction();
    setOp(Opcode::loopexit);
}

std::vector<OpRecord> TapeTranslator::compile()
{
    instructions.reserve(instructions.size() + instructionCount(code));
    for (const char c : code) {
        switch (c) {
        case '+': add(); break;
        case '-': sub(); break;
        case '.':
            flushInstruction();
            setOp(Opcode::putchar);
            break;
        case '<': dataPrev(); break;
        case '>': dataNext(); break;
        case '[': loopEnter(); break;
        case ']': loopExit(); break;
        default:
            // Anything else, ',' included, neither closes nor interrupts a run.
            break;
        }
    }
    flushInstruction();
    return instructions;
}
