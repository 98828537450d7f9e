// The window layer on a curses screen that writes to /dev/null: what is
// written must be on the window at once, in program order, where curses
// puts it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <string>

#include <gk/Hex.h>
#include <gk/Vec.h>
#include <gk/Window.h>

namespace {

// Gives each test its own curses screen, which must exist before a window can be made. The helpers
// read cells back from the window itself, so no terminal output has to be parsed.
class WindowLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = std::fopen("/dev/null", "w");
        in = std::fopen("/dev/null", "r");
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
        // Unlike initscr, newterm takes its own streams and returns null on failure instead of
        // ending the process. TearDown runs even when an assertion here fails, hence its null
        // check.
        screen = newterm(const_cast<char*>("xterm-256color"), out, in);
        ASSERT_NE(screen, nullptr);
    }

    void TearDown() override {
        if (screen != nullptr) {
            // endwin works on the current screen, so it precedes delscreen; the streams are closed
            // after both because the screen uses them.
            endwin();
            delscreen(screen);
        }
        std::fclose(out);
        std::fclose(in);
    }

    // The characters of one window line, trailing blanks dropped.
    static std::wstring line(WINDOW* win, int y) {
        std::wstring text;
        for (int x = 0; x < getmaxx(win); ++x) {
            cchar_t cell;
            wchar_t chars[CCHARW_MAX + 1] = {};
            attr_t attrs = 0;
            short pair = 0;
            // Reading a cell moves the window's cursor. Tests therefore check getx and gety before
            // calling line(), and position the cursor again before further output.
            mvwin_wch(win, y, x, &cell);
            getcchar(&cell, chars, &attrs, &pair, nullptr);
            text += chars[0] == 0 ? L' ' : chars[0];
        }
        // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
        // empty.
        return text.substr(0, text.find_last_not_of(L' ') + 1);
    }

    static attr_t attrs_at(WINDOW* win, int y, int x) {
        cchar_t cell;
        wchar_t chars[CCHARW_MAX + 1] = {};
        attr_t attrs = 0;
        short pair = 0;
        mvwin_wch(win, y, x, &cell);
        getcchar(&cell, chars, &attrs, &pair, nullptr);
        return attrs;
    }

    std::FILE* out = nullptr;
    std::FILE* in = nullptr;
    SCREEN* screen = nullptr;
};

TEST_F(WindowLayerTest, StreamOutputAndCursesCallsLandInProgramOrder) {
    gk::Window window(0, 0, 12, 3);
    window << "ab";
    // Nothing is held back: the window's cursor has already moved.
    EXPECT_EQ(window.getx(), 2);
    // A direct curses call between two stream writes: if the stream held "ab" back, "c" would land
    // in column 0 instead of 2.
    waddwstr(window, L"c");
    window << 'd' << -42;
    wmove(window, 1, 3);
    window << L"x" << 7;
    EXPECT_EQ(window.gety(), 1);
    EXPECT_EQ(window.getx(), 5);
    EXPECT_EQ(line(window, 0), L"abcd-42");
    EXPECT_EQ(line(window, 1), L"   x7");
}

TEST_F(WindowLayerTest, OutputWrapsAfterTheLastColumn) {
    gk::Window window(0, 0, 5, 3);
    // Five letters fill row 0, then "f" and "g" take columns 0 and 1 of row 1, leaving the cursor
    // at column 2.
    window << L"abcdefg";
    EXPECT_EQ(window.gety(), 1);
    EXPECT_EQ(window.getx(), 2);
    EXPECT_EQ(line(window, 0), L"abcde");
    EXPECT_EQ(line(window, 1), L"fg");
    // A full line moves the next output to the start of the next line.
    window << gk::Move(0, 2) << L"12345" << L"\n";
    // A curses newline clears to the end of its line; after a full bottom row it must not wipe the
    // "5" in the last cell.
    EXPECT_EQ(line(window, 2), L"12345");
}

TEST_F(WindowLayerTest, WideTextIsWrittenAsIs) {
    gk::Window window(0, 0, 20, 2);
    window << L"┌──┐" << "x";
    EXPECT_EQ(line(window, 0), L"┌──┐x");
}

// Groups thousands with a comma, as some user locales do.
struct Grouping : std::numpunct<wchar_t> {
    wchar_t do_thousands_sep() const override { return L','; }
    // The character value 3 is a group size and repeats, so 1234567 would print as 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(WindowLayerTest, NumbersArePlainDecimalWhateverTheGlobalLocale) {
    // A standard stream takes the global locale when it is constructed, so the grouping locale is
    // in force just while the window is built. The locale object owns the facet and deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    gk::Window window(0, 0, 30, 2);
    std::locale::global(previous);

    // INT_MIN has no positive counterpart in int, so a conversion that simply negates the value
    // would overflow.
    window << 1234567 << " " << -1234567 << " " << INT_MIN;
    EXPECT_EQ(line(window, 0), L"1234567 -1234567 -2147483648");
}

TEST_F(WindowLayerTest, ManipulatorsActOnTheWindowAtTheirPlace) {
    gk::Window window(0, 0, 10, 3);
    window << "xyz" << gk::Erase;
    EXPECT_EQ(window.getx(), 0);
    EXPECT_EQ(window.gety(), 0);
    EXPECT_EQ(line(window, 0), L"");

    // Move takes column before line, so "B" lands in column 3 of row 1. Bold must cover that cell
    // and end before "n" in column 4.
    window << gk::Move(Vec(3, 1)) << gk::AttrOn(A_BOLD) << "B" << gk::AttrOff(A_BOLD) << "n";
    EXPECT_EQ(line(window, 1), L"   Bn");
    EXPECT_TRUE(attrs_at(window, 1, 3) & A_BOLD);
    EXPECT_FALSE(attrs_at(window, 1, 4) & A_BOLD);
    window << gk::Refresh;
    EXPECT_TRUE(window.good());
}

TEST_F(WindowLayerTest, ResizeMovesAndResizesInColumnLineOrder) {
    gk::Window window(2, 1, 10, 3);
    int refreshed = 0;
    window.refresh_fn = [&](gk::Window& w) {
        ++refreshed;
        EXPECT_EQ(&w, &window);
    };
    // The order is x, y, columns, lines, the reverse of curses' own newwin. Four different values
    // make any swap show up in the checks below.
    window.resize(5, 2, 4, 6);
    WINDOW* win = window;
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(getbegx(win), 5);
    EXPECT_EQ(getbegy(win), 2);
    EXPECT_EQ(getmaxx(win), 4);
    EXPECT_EQ(getmaxy(win), 6);
    EXPECT_EQ(refreshed, 1);
    // With the new width of 4, "abcd" fills row 0 and "ef" wraps to row 1.
    window << "abcdef";
    EXPECT_EQ(line(window, 1), L"ef");
}

TEST_F(WindowLayerTest, OutputPastTheLastCellIsDroppedAndTheStreamKeepsWorking) {
    gk::Window window(0, 0, 4, 2);
    // The window has 4 x 2 = 8 cells, so "a" to "h" fit and the other eight letters are dropped.
    // The stream must stay good, since a failed stream would ignore the later Move and "Z" too.
    window << "abcdefghijklmnop";
    EXPECT_TRUE(window.good());
    window << "XY" << 12;
    // The last cell keeps the last character that fitted.
    EXPECT_EQ(line(window, 1), L"efgh");
    window << gk::Move(0, 0) << "Z";
    EXPECT_EQ(line(window, 0), L"Zbcd");
}

struct NoWindowCase {
    const char* name;
    int x, y, columns, lines;
};

TEST_F(WindowLayerTest, ShapesThatCannotHoldAWindowGiveNone) {
    // Zero sizes need their own cases because curses' newwin reads 0 as "extend to the screen
    // edge" and would return a real window.
    const NoWindowCase cases[] = {
        {"no columns", 0, 0, 0, 5},         {"no lines", 0, 0, 5, 0},
        {"negative columns", 0, 0, -3, 5}, {"left of the screen", -1, 0, 5, 5},
        {"above the screen", 0, -1, 5, 5},
    };
    for (const NoWindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        gk::Window window(c.x, c.y, c.columns, c.lines);
        EXPECT_EQ(static_cast<WINDOW*>(window), nullptr);
        window << "text" << 12 << gk::Move(1, 1) << gk::Erase << gk::Refresh;
        EXPECT_TRUE(window.good());
        // A later resize to a usable shape brings the window back.
        window.resize(1, 1, 6, 2);
        // A fatal check, because line() below needs a real window; a failure ends the whole test,
        // not just this case.
        ASSERT_NE(static_cast<WINDOW*>(window), nullptr);
        window << "ok";
        EXPECT_EQ(line(window, 0), L"ok");
    }
}

// The argument's type sets the width: -2 is FFFE in 16 bits and FFFFFFFFFFFFFFFE in 64. The
// uint8_t case matters because streams print that type as a character, not a number.
TEST(IntToHex, UpperCaseTwoDigitsPerByteTwosComplement) {
    EXPECT_EQ(gk::utils::int_to_hex(255), L"000000FF");
    EXPECT_EQ(gk::utils::int_to_hex(-1), L"FFFFFFFF");
    EXPECT_EQ(gk::utils::int_to_hex(0), L"00000000");
    EXPECT_EQ(gk::utils::int_to_hex(INT_MIN), L"80000000");
    EXPECT_EQ(gk::utils::int_to_hex(INT_MAX), L"7FFFFFFF");
    EXPECT_EQ(gk::utils::int_to_hex(0x1A2B3C4D), L"1A2B3C4D");
    EXPECT_EQ(gk::utils::int_to_hex(static_cast<int16_t>(-2)), L"FFFE");
    EXPECT_EQ(gk::utils::int_to_hex(static_cast<uint8_t>(10)), L"0A");
    EXPECT_EQ(gk::utils::int_to_hex(static_cast<int64_t>(-2)), L"FFFFFFFFFFFFFFFE");
}

TEST(VecTest, SubtractsComponentwise) {
    // 5 - 2 = 3 and -3 - 4 = -7; swapped operands would give -3 and 7.
    const Vec difference = Vec(5, -3) - Vec(2, 4);
    EXPECT_EQ(difference.x, 3);
    EXPECT_EQ(difference.y, -7);
}

}  // namespace
