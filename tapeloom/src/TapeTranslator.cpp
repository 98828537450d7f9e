#include "TapeTranslator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

bool isFolding(unsigned char c) { return c == '+' || c == '-' || c == '<' || c == '>'; }
bool isSingle(unsigned char c) { return c == '.' || c == '[' || c == ']'; }

bool startsRecord(unsigned char c, unsigned char previous)
{
    return isSingle(c) || (isFolding(c) && c != previous);
}

#ifdef __SSE2__
// Set bits of a 16-bit mask, without the library call that
// __builtin_popcount becomes on the baseline x86-64 target.
unsigned bitCount16(unsigned mask)
{
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}
#endif

// Upper bound of the records one pass over `text` appends: every . [ ] and
// every + - < > that differs from the byte before it. A pass compares with
// the previous command instead, so bytes it skips inside a run make this
// count a little high, never low. Reserving it lets a pass allocate the
// instruction vector once instead of growing it step by step.
std::size_t recordBound(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    if (size == 0) {
        return 0;
    }
    std::size_t count = startsRecord(bytes[0], 0) ? 1 : 0;
    std::size_t i = 1;
#ifdef __SSE2__
    // Sixteen bytes per step, each compared with the byte before it.
    const __m128i plus = _mm_set1_epi8('+');
    const __m128i minus = _mm_set1_epi8('-');
    const __m128i less = _mm_set1_epi8('<');
    const __m128i greater = _mm_set1_epi8('>');
    const __m128i dot = _mm_set1_epi8('.');
    const __m128i open = _mm_set1_epi8('[');
    const __m128i close = _mm_set1_epi8(']');
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i - 1));
        const __m128i folding =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, minus)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)));
        const __m128i single = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, open)), _mm_cmpeq_epi8(v, close));
        const __m128i runStart = _mm_andnot_si128(_mm_cmpeq_epi8(v, before), folding);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(single, runStart)));
        count += bitCount16(mask);
    }
#endif
    for (; i < size; ++i) {
        count += startsRecord(bytes[i], bytes[i - 1]) ? 1 : 0;
    }
    return count;
}

} // namespace

TapeTranslator::TapeTranslator(char* line) : code(line)
{
    currentInstruction.clearAll();
}

// The operations below are defined ahead of translate() and marked inline
// so that its per-character dispatch runs without calls.

inline void TapeTranslator::flushInstruction()
{
    if (currentInstruction.op == Opcode::none) {
        return;
    }
    // Moving hands the argument buffer over instead of copying it; clearOp()
    // re-seeds the open instruction (op none, no arguments, data_pointer
    // kept), which a copy followed by clearOp() would also leave.
    instructions.push_back(std::move(currentInstruction));
    currentInstruction.clearOp();
}

inline void TapeTranslator::setOp(Opcode opcode)
{
    currentInstruction.op = opcode;
}

inline void TapeTranslator::addArgument(std::int32_t value)
{
    std::vector<std::int32_t>& arguments = currentInstruction.arguments;
    // Records carry one argument, added to an empty vector: reserving the
    // one slot allocates it directly, where push_back would take its
    // out-of-line growth path for every record.
    if (arguments.size() == arguments.capacity()) {
        arguments.reserve(arguments.size() + 1);
    }
    arguments.push_back(value);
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

// A folding command lengthens an open run of its own kind, or closes
// whatever is open and starts a new run with count 1.
inline void TapeTranslator::fold(Opcode opcode)
{
    incIfOpElse(opcode, 0, [this, opcode] {
        flushInstruction();
        setOp(opcode);
        addArgument(1);
    });
}

// . [ and ] each close whatever is open and open an instruction of their
// own, without arguments and never folded.
inline void TapeTranslator::single(Opcode opcode)
{
    flushInstruction();
    setOp(opcode);
}

inline void TapeTranslator::add() { fold(Opcode::add); }
inline void TapeTranslator::sub() { fold(Opcode::sub); }
inline void TapeTranslator::dataNext() { fold(Opcode::dataInc); }
inline void TapeTranslator::dataPrev() { fold(Opcode::dataDec); }
inline void TapeTranslator::loopEnter() { single(Opcode::loopenter); }
inline void TapeTranslator::loopExit() { single(Opcode::loopexit); }

namespace {

// After a folding command at p[-1]: the end of the bytes equal to it that
// follow directly. Each of them would only add one to the open count, so
// the caller adds them in one step and the dispatch skips them.
const char* runEnd(const char* p, const char* end, char command)
{
    // Eight bytes at a time while they all match: long runs are common.
    const std::uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(command);
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t diff = word ^ pattern;
        if (diff != 0) {
            // Little-endian: the lowest set bit lies in the first differing byte.
            return p + (__builtin_ctzll(diff) >> 3);
        }
        p += 8;
    }
    while (p != end && *p == command) {
        ++p;
    }
    return p;
}

} // namespace

void TapeTranslator::translate()
{
    instructions.reserve(instructions.size() + recordBound(code));
    const char* p = code.data();
    const char* const end = p + code.size();
    const auto foldRest = [&](char command) {
        const char* const last = runEnd(p, end, command);
        currentInstruction.arguments[0] += static_cast<std::int32_t>(last - p);
        p = last;
    };
    while (p != end) {
        const char c = *p++;
        switch (c) {
        case '+': add(); foldRest(c); break;
        case '-': sub(); foldRest(c); break;
        case '.': single(Opcode::putchar); break;
        case '<': dataPrev(); foldRest(c); break;
        case '>': dataNext(); foldRest(c); break;
        case '[': loopEnter(); break;
        case ']': loopExit(); break;
        default:
            // Anything else, ',' included, neither closes nor interrupts a run.
            break;
        }
    }
    flushInstruction();
}

std::vector<OpRecord> TapeTranslator::compile()
{
    translate();
    return instructions;
}

std::vector<OpRecord> TapeTranslator::take()
{
    translate();
    std::vector<OpRecord> result = std::move(instructions);
    // A moved-from vector is only "valid"; make the promised empty list sure.
    instructions.clear();
    return result;
}
