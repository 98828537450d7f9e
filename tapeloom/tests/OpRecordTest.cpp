/*
 * Checks the mnemonics, reset rules and listing text of OpRecord, and the separator rule of
 * tlutil::join, on records filled in by hand instead of translated from text. Tables of cases
 * drive the mnemonic, listing and join checks. A fault in toMnemonic() or join can also fail the
 * listing cases, since operator<< takes its first word from one and its arguments from the other.
 */
#include "OpRecord.h"
#include "Util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct MnemonicCase {
    Opcode op;
    const char* mnemonic;
};

TEST(TapeloomOpRecord, MnemonicOfEveryOpcode)
{
    const MnemonicCase cases[] = {
        {Opcode::none, ""},           {Opcode::add, "add"},
        {Opcode::sub, "sub"},         {Opcode::putchar, "putchar"},
        {Opcode::readchar, "readchar"}, {Opcode::loopenter, "lenter"},
        {Opcode::loopexit, "lexit"},  {Opcode::dataInc, "datainc"},
        {Opcode::dataDec, "datadec"},
    };
    for (const auto& c : cases) {
        OpRecord record;
        record.clearAll();
        record.op = c.op;
        EXPECT_EQ(record.toMnemonic(), c.mnemonic) << "opcode " << static_cast<int>(c.op);
    }
}

TEST(TapeloomOpRecord, TableHasSixteenSlotsWithSpareOnesEmpty)
{
    ASSERT_EQ(OpcodeTable.size(), 16u);
    // Slots from 9 up must hold empty strings, so an opcode that gets a mnemonic in one of them
    // fails here until the start index moves.
    for (std::size_t slot = 9; slot < OpcodeTable.size(); ++slot) {
        EXPECT_EQ(OpcodeTable[slot], "") << "slot " << slot;
    }
}

TEST(TapeloomOpRecord, ClearOpKeepsDataPointerAndClearAllResetsIt)
{
    OpRecord record;
    record.op = Opcode::sub;
    record.data_pointer = 5;
    record.arguments = {4, 9};

    record.clearOp();
    EXPECT_EQ(record.op, Opcode::none);
    EXPECT_TRUE(record.arguments.empty());
    EXPECT_EQ(record.data_pointer, 5);

    // data_pointer still holds 5 from above; only op and arguments need refilling to give
    // clearAll() something to reset.
    record.op = Opcode::add;
    record.arguments = {1};
    record.clearAll();
    EXPECT_EQ(record.op, Opcode::none);
    EXPECT_TRUE(record.arguments.empty());
    EXPECT_EQ(record.data_pointer, 0);
}

struct ListingCase {
    Opcode op;
    std::int32_t data_pointer;
    std::vector<std::int32_t> arguments;
    std::string text;
};

TEST(TapeloomOpRecord, ListingTextHasNoLineEnd)
{
    // The `none` row starts with a blank because its mnemonic is empty and the blank before
    // "data[" is written regardless.
    const ListingCase cases[] = {
        {Opcode::loopexit, 0, {}, "lexit data[0] "},
        {Opcode::loopenter, 0, {}, "lenter data[0] "},
        {Opcode::putchar, 0, {}, "putchar data[0] "},
        {Opcode::add, 0, {3}, "add data[0] 3"},
        {Opcode::dataDec, 0, {12}, "datadec data[0] 12"},
        {Opcode::none, 0, {}, " data[0] "},
        {Opcode::sub, -4, {1, -2, 3}, "sub data[-4] 1, -2, 3"},
        {Opcode::readchar, 17, {INT32_MAX}, "readchar data[17] 2147483647"},
    };
    for (const auto& c : cases) {
        OpRecord record;
        record.op = c.op;
        record.data_pointer = c.data_pointer;
        record.arguments = c.arguments;
        std::ostringstream out;
        std::ostream& returned = out << record;
        EXPECT_EQ(&returned, &out);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(TapeloomOpRecord, ListingFollowsPreviousOutputOnTheStream)
{
    // data_pointer is not set in this test, so the expected data[0] also relies on a new OpRecord
    // starting at 0.
    OpRecord first;
    first.op = Opcode::add;
    first.arguments = {2};
    OpRecord second;
    second.op = Opcode::putchar;
    std::ostringstream out;
    out << first << '\n' << second << '\n';
    EXPECT_EQ(out.str(), "add data[0] 2\nputchar data[0] \n");
}

struct JoinCase {
    std::vector<std::int32_t> values;
    // A std::string, because join returns the separator's deduced type; a string literal would
    // deduce an array, which a function cannot return.
    std::string separator;
    std::string joined;
};

TEST(TapeloomJoin, SeparatorOnlyBetweenElements)
{
    const JoinCase cases[] = {
        {{}, ", ", ""},
        {{7}, ", ", "7"},
        {{-1, 2}, ", ", "-1, 2"},
        {{1, 2, 3}, ", ", "1, 2, 3"},
        {{1, 2, 3}, "", "123"},
        {{0, INT32_MIN}, " | ", "0 | -2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tlutil::join(c.values.begin(), c.values.end(), c.separator), c.joined)
            << "separator '" << c.separator << "'";
    }
}

} // namespace
