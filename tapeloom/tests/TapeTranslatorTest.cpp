/*
 * Feeds short texts to TapeTranslator and compares the resulting records with expected lists. The
 * table cases run each text through both compile() and take() on a new translator, while the later
 * tests keep one translator over several calls to pin down what a pass leaves behind for the next.
 * Records reach the comparison through expectInstructions, which reduces them to Instr values.
 */
#include "TapeTranslator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Leaves out data_pointer, which expectInstructions checks on its own. EXPECT_EQ on vectors of
// Instr needs the equality below.
struct Instr {
    Opcode op;
    std::vector<std::int32_t> arguments;

    bool operator==(const Instr& other) const
    {
        return op == other.op && arguments == other.arguments;
    }
};

// Makes a failed comparison readable: add(2) prints as "add(2)" and dot as "putchar()".
std::ostream& operator<<(std::ostream& os, const Instr& instr)
{
    os << OpcodeTable[static_cast<std::size_t>(instr.op)] << '(';
    for (std::size_t i = 0; i < instr.arguments.size(); ++i) {
        os << (i ? "," : "") << instr.arguments[i];
    }
    return os << ')';
}

const Instr dot{Opcode::putchar, {}};
const Instr lenter{Opcode::loopenter, {}};
const Instr lexit{Opcode::loopexit, {}};
Instr add(std::int32_t n) { return {Opcode::add, {n}}; }
Instr sub(std::int32_t n) { return {Opcode::sub, {n}}; }
Instr inc(std::int32_t n) { return {Opcode::dataInc, {n}}; }
Instr dec(std::int32_t n) { return {Opcode::dataDec, {n}}; }

// Takes the text by value because the constructor wants a mutable char*, which data() of a
// non-const string provides.
std::vector<OpRecord> compileText(std::string text)
{
    TapeTranslator translator(text.data());
    return translator.compile();
}

// The same through take(), which moves the list out.
std::vector<OpRecord> compileTaken(std::string text)
{
    // The temporary translator dies with this statement; the returned vector owns the records by
    // then.
    return TapeTranslator(text.data()).take();
}

// Compares kinds and arguments, and checks what holds for every record:
// no `none` entries and a data pointer that stays 0.
void expectInstructions(const std::vector<OpRecord>& records, const std::vector<Instr>& expected)
{
    std::vector<Instr> actual;
    for (const OpRecord& record : records) {
        EXPECT_NE(record.op, Opcode::none);
        EXPECT_EQ(record.data_pointer, 0);
        actual.push_back({record.op, record.arguments});
    }
    EXPECT_EQ(actual, expected);
}

struct CompileCase {
    // Also becomes the test's name suffix, so it must be unique in the table and made of
    // characters googletest accepts there.
    const char* name;
    std::string text;
    std::vector<Instr> expected;
};

std::ostream& operator<<(std::ostream& os, const CompileCase& c) { return os << c.name; }

class TapeloomCompile : public ::testing::TestWithParam<CompileCase> {};

TEST_P(TapeloomCompile, FoldsRunsAndSkipsOtherBytes)
{
    const CompileCase& c = GetParam();
    {
        SCOPED_TRACE("copied out");
        expectInstructions(compileText(c.text), c.expected);
    }
    {
        SCOPED_TRACE("taken");
        expectInstructions(compileTaken(c.text), c.expected);
    }
}

// NulByteEndsText passes length 3 so that the string really contains "+\0+"; the constructor reads
// it as a C string and stops at the NUL, leaving one '+'. In LongRun the first '<' opens the
// record with count 1 and the run scan adds the other 99999.
INSTANTIATE_TEST_SUITE_P(
    Table, TapeloomCompile,
    ::testing::Values(
        CompileCase{"WorkedExample", "++>-.[<]",
                    {add(2), inc(1), sub(1), dot, lenter, dec(1), lexit}},
        CompileCase{"EmptyText", "", {}},
        CompileCase{"NoCommandCharacters", "hello, world!\n", {}},
        CompileCase{"CommaProducesNothing", ",,,", {}},
        CompileCase{"LetterInsideRun", "+a+", {add(2)}},
        CompileCase{"CommaInsideRun", "+,+", {add(2)}},
        CompileCase{"WhitespaceInsideRun", "> \n\t>", {inc(2)}},
        CompileCase{"HighBytesInsideRun", "-\x80\xff-", {sub(2)}},
        CompileCase{"NulByteEndsText", std::string("+\0+", 3), {add(1)}},
        CompileCase{"TwoDots", "..", {dot, dot}},
        CompileCase{"DotThenPlus", ".+", {dot, add(1)}},
        CompileCase{"DotSplitsRun", "+.+", {add(1), dot, add(1)}},
        CompileCase{"LessLess", "<<", {dec(2)}},
        CompileCase{"LessGreater", "<>", {dec(1), inc(1)}},
        CompileCase{"PlusMinusDoNotCancel", "+-", {add(1), sub(1)}},
        CompileCase{"UnmatchedBracketsInReverse", "][", {lexit, lenter}},
        CompileCase{"LoopsNeverFold", "[[]]", {lenter, lenter, lexit, lexit}},
        CompileCase{"BracketSplitsRun", "+[+]+", {add(1), lenter, add(1), lexit, add(1)}},
        CompileCase{"RunAtEndIsFlushed", "->>>", {sub(1), inc(3)}},
        CompileCase{"LongRun", std::string(100000, '<'), {dec(100000)}},
        CompileCase{"RunsOfEveryKind", "+++--->>>><<<<<", {add(3), sub(3), inc(4), dec(5)}}),
    [](const ::testing::TestParamInfo<CompileCase>& info) { return std::string(info.param.name); });

TEST(TapeloomTapeTranslator, SecondCompileAppendsASecondPass)
{
    std::string text = "++.";
    TapeTranslator translator(text.data());
    expectInstructions(translator.compile(), {add(2), dot});
    expectInstructions(translator.compile(), {add(2), dot, add(2), dot});
}

TEST(TapeloomTapeTranslator, SecondCompileDoesNotJoinRunsAcrossPasses)
{
    std::string text = "x>>";
    TapeTranslator translator(text.data());
    translator.compile();
    // Each pass ends by flushing the open instruction, so the second starts with op none and opens
    // a new record. Without that flush it would find the run still open and count on to 4.
    expectInstructions(translator.compile(), {inc(2), inc(2)});
}

// compile() is one plain member: it can be named through a pointer to a
// member function without a ref-qualifier, and called on an rvalue it still
// copies and appends.
TEST(TapeloomTapeTranslator, CompileOnAnRvalueStillAppends)
{
    std::vector<OpRecord> (TapeTranslator::*member)() = &TapeTranslator::compile;
    std::string text = "++";
    TapeTranslator translator(text.data());
    expectInstructions((translator.*member)(), {add(2)});
    // std::move is only a cast here and compile() moves nothing out, so the translator keeps its
    // two records and the next line may still use it.
    expectInstructions(std::move(translator).compile(), {add(2), add(2)});
    expectInstructions(translator.compile(), {add(2), add(2), add(2)});
}

TEST(TapeloomTapeTranslator, TakeReturnsEveryPassAndEmptiesTheList)
{
    std::string text = "+.";
    TapeTranslator translator(text.data());
    expectInstructions(translator.compile(), {add(1), dot});
    // take() runs its own pass first: the two records left by compile() plus two new ones make
    // four.
    expectInstructions(translator.take(), {add(1), dot, add(1), dot});
    // The list went out with the result; a later pass starts a new one.
    expectInstructions(translator.compile(), {add(1), dot});
    expectInstructions(translator.take(), {add(1), dot, add(1), dot});
    expectInstructions(translator.take(), {add(1), dot});
}

TEST(TapeloomTapeTranslator, CopiesTheTextAtConstruction)
{
    std::string text = "+++";
    TapeTranslator translator(text.data());
    // Had the translator kept the pointer instead of a copy, it would now read "+-+" and give
    // add(1), sub(1), add(1).
    text[1] = '-';
    expectInstructions(translator.compile(), {add(3)});
}

} // namespace

namespace {

// Runs of every length up to a few machine words, ending at every offset and
// at the end of the text, each closed by a different command or by nothing.
TEST(TapeloomTapeTranslator, RunsOfEveryLengthFoldExactly)
{
    // The first command of a run is counted by its handler and the other n - 1 by runEnd, which
    // compares eight bytes at a time. Lengths to 40 therefore cover several whole words and every
    // remainder: n = 9 leaves exactly one word, n = 10 one word and a byte. The last run stops at
    // the end of the text, where fewer than eight bytes are left to the bytewise loop.
    for (std::int32_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE("run length " + std::to_string(n));
        const std::string plus(static_cast<std::size_t>(n), '+');
        const std::string right(static_cast<std::size_t>(n), '>');
        expectInstructions(compileText(plus + "-" + right + "<" + plus),
                           {add(n), sub(1), inc(n), dec(1), add(n)});
        // The 'x' stops the run scan but leaves the record open, so the second run adds to it. For
        // n = 3 the count grows 1, 3, 4, 6, which is 2 * n.
        expectInstructions(compileText("x" + plus + "x" + plus + "." + right),
                           {add(2 * n), dot, inc(n)});
    }
}

} // namespace
