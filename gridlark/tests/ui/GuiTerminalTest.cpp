// The interface as a player sees it: the UI driver runs the Gui over the
// pattern board inside a private tmux server; the tests type keys, play
// the network side through the driver's command FIFO, and read the screen
// (with colours) and the driver's event file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Pattern.h"
#include "TerminalSession.h"

namespace gk::uitest {
namespace {

// Stands for the terminal's own colour, as opposed to a numbered one. It lies outside the colour
// numbers used in the tables below, which start at 0, so a cell in default colours compares
// unequal to a black one.
constexpr int DEFAULT = -1;

// What one square looks like: its three characters and colours.
struct Look {
    // Holds three characters, because board_problems reads text[0] to text[2]. The middle one is
    // the symbol; the outer two are what a cursor's brackets replace.
    const char* text;
    int fg;
    int bg;
};

// A closed square looks the same with or without a mine, and so does a flagged one. A board that
// gave a mine away would therefore fail the comparison.
const std::map<Kind, Look> PLAIN_LOOK = {
    {Kind::Closed, {"   ", 0, 7}},           {Kind::ClosedMine, {"   ", 0, 7}},
    {Kind::Flagged, {" # ", DEFAULT, DEFAULT}}, {Kind::FlaggedMine, {" # ", DEFAULT, DEFAULT}},
    {Kind::OpenedMine, {" * ", DEFAULT, DEFAULT}}, {Kind::Opened0, {"   ", DEFAULT, DEFAULT}},
    {Kind::Opened1, {" 1 ", 4, DEFAULT}},       {Kind::Opened2, {" 2 ", 6, DEFAULT}},
    {Kind::Opened3, {" 3 ", 2, DEFAULT}},       {Kind::Opened4, {" 4 ", 5, DEFAULT}},
    {Kind::Opened5, {" 5 ", 1, DEFAULT}},       {Kind::Opened6, {" 6 ", 1, DEFAULT}},
    {Kind::Opened7, {" 7 ", 1, DEFAULT}},       {Kind::Opened8, {" 8 ", 5, DEFAULT}},
    {Kind::Opened9, {" 9 ", DEFAULT, DEFAULT}},
};

// On a highlighted chunk border everything but closed squares and opened
// mines turns black on red.
Look look_of(Kind kind, bool highlighted) {
    // at() throws for a kind that has no entry, so a new Kind needs a row in PLAIN_LOOK before the
    // pattern may produce it.
    Look look = PLAIN_LOOK.at(kind);
    // Flagged squares are not in this list: on a highlighted border " # " is expected in black on
    // red, while a closed square beside it stays 0 on 7.
    const bool keeps_colour = kind == Kind::Closed || kind == Kind::ClosedMine || kind == Kind::OpenedMine;
    if (highlighted && !keeps_colour) {
        look.fg = 0;
        look.bg = 1;
    }
    return look;
}

// The colours of pairs 2 to 7, the ones other players are drawn in.
const std::vector<std::pair<int, int>> PLAYER_COLOURS = {{4, DEFAULT}, {6, DEFAULT}, {2, DEFAULT},
                                                         {5, DEFAULT}, {1, DEFAULT}, {0, 7}};

// The defaults describe an 80 by 24 terminal centred on square (0, 0). There are 19 squares
// across, so the cursor sits in view column 19 / 2 = 9 and row 24 / 2 = 12, and the top-left
// square is (-9, -12). The grid square under the cursor is offset plus cursor on both axes.
struct View {
    int columns = 80;
    int rows = 24;
    int offset_x = -9;
    int offset_y = -12;
    int cursor_x = 9;
    int cursor_y = 12;
    bool border = false;

    // The 21 columns taken off are the 20 of the sidebar and one gap column. At 80 columns this
    // leaves 59, which is 19 squares of three characters and two spare columns.
    int width() const { return columns - 21; }
    // Clamped because width() goes negative on terminals narrower than 21 columns: 15 columns give
    // -6 / 3 = -2, which counts as no squares.
    int squares_across() const { return std::max(0, width() / 3); }
};

// Another player's brackets as they should appear: view cell and colours.
struct Mark {
    int x;
    int y;
    int fg;
    int bg;
};

std::string describe(const Cell& cell) {
    std::ostringstream out;
    out << "'" << cell.ch << "' fg " << cell.fg << " bg " << cell.bg;
    return out.str();
}

// Compares every cell of the board view, the spare columns and the gap
// before the sidebar with what the pattern, the cursors and the border
// switch say; returns the differences found.
std::vector<std::string> board_problems(const Screen& screen, const View& view,
                                        const std::vector<Mark>& marks = {}) {
    std::vector<std::string> problems;
    // Records a difference instead of asserting, so that shows_board can call board_problems again
    // and again while the screen is still being painted and report just the last result.
    const auto check = [&](int col, int row, char ch, int fg, int bg, const std::string& what) {
        const Cell& cell = screen.at(col, row);
        // A blank shows no foreground, and terminals may erase rather than
        // write it, so only its background counts.
        const bool fg_differs = ch != ' ' && cell.fg != fg;
        // Screen cells hold strings, as a character may take several bytes, so the expected char
        // is widened to a string first. The background is compared for blanks too: it is what
        // tells a closed square from an opened empty one.
        if (cell.ch != std::string(1, ch) || fg_differs || cell.bg != bg) {
            Cell want{std::string(1, ch), fg, bg};
            problems.push_back("column " + std::to_string(col) + " line " + std::to_string(row) + " (" + what +
                               "): got " + describe(cell) + ", want " + describe(want));
        }
    };
    for (int y = 0; y < view.rows; ++y) {
        for (int x = 0; x < view.squares_across(); ++x) {
            const int gx = view.offset_x + x;
            const int gy = view.offset_y + y;
            // A remainder of 0 has no sign trouble, so the test also works left of and above the
            // origin: -16 % 16 is 0 while -15 % 16 is -15. The default view spans columns -9 to 9
            // and rows -12 to 11, so its border is column 0 and row 0.
            const bool on_border = gx % 16 == 0 || gy % 16 == 0;
            const Look look = look_of(kind_at(gx, gy), view.border && on_border);
            const std::string what = "square " + std::to_string(gx) + ", " + std::to_string(gy);
            // The user's cursor is given in view cells, not grid squares, and so are the marks.
            // Both are compared with x and y before the offset is added.
            const bool user = x == view.cursor_x && y == view.cursor_y;
            const auto mark = std::find_if(marks.begin(), marks.end(),
                                           [&](const Mark& m) { return m.x == x && m.y == y; });
            for (int i = 0; i < 3; ++i) {
                char ch = look.text[i];
                int fg = look.fg;
                int bg = look.bg;
                // Brackets replace the outer two characters and bring their own colours, while the
                // middle character keeps those of the square. If another player stands on the
                // user's square, the user's default-coloured brackets win.
                if (i != 1 && (user || mark != marks.end())) {
                    ch = i == 0 ? '[' : ']';
                    fg = user ? DEFAULT : mark->fg;
                    bg = user ? DEFAULT : mark->bg;
                } else if (i != 1 && look.text[1] == '*') {
                    fg = bg = DEFAULT;  // an opened mine colours only its star
                }
                // Square x covers screen columns 3x to 3x + 2, so the centre square 9 of the
                // default view is columns 27 to 29.
                check(3 * x + i, y, ch, fg, bg, what);
            }
        }
        // Spare columns right of the last square and the gap column.
        for (int col = 3 * view.squares_across(); col <= view.width() && col < view.columns; ++col) {
            // At 80 columns the loop runs over columns 57, 58 and 59: two spare ones and the gap.
            // The sidebar starts at 60 and is compared elsewhere.
            if (col >= 0) {
                check(col, y, ' ', DEFAULT, DEFAULT, "blank");
            }
        }
    }
    // One shifted row can produce hundreds of differences, so a failure message is cut to the
    // first eight and an ellipsis.
    if (problems.size() > 8) {
        problems.resize(8);
        problems.push_back("...");
    }
    return problems;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::string rtrim(std::string text) {
    // On a text of blanks alone find_last_not_of returns npos, and npos + 1 wraps to 0, so the
    // whole text is erased. The tests rely on this when they compare empty rows with "".
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Sidebar lines at 24 lines with no other player, chunk and position 0, 0.
const std::vector<std::string> EMPTY_SIDEBAR = {
    "   GRIDLARKSOMNIA",      "        HELP",           "┌──────────────────┐", "│     F - Flag     │",
    "│     Q - Quit     │",   "│     C - Center   │",   "│  B - Show border │",   "│ 0 - Go to (0, 0) │",
    "│ Space - Open SQR │",   "└──────────────────┘",   "",                       "┌──────────────────┐",
    "│      CLIENTS     │",   "│                  │",   "└──────────────────┘",   "",
    "┌──────────────────┐",   "│     INFOSTATS    │",   "│                  │",   "│ Chn: 0, 0        │",
    "│ Pos: 0, 0        │",   "└──────────────────┘",   "",                       "",
};

// Takes the last 20 columns of each row, so `columns` must be the current terminal width and at
// least 20. Trailing blanks are cut, which is why the expected lines have none.
std::vector<std::string> sidebar_lines(const Screen& screen, int columns) {
    std::vector<std::string> lines;
    for (int row = 0; row < screen.rows; ++row) {
        lines.push_back(rtrim(screen.text(row, columns - 20, 20)));
    }
    return lines;
}

// The tests share one pattern: note the length of the event log, act, then wait for events past
// that index. The log is read afresh on each call, so an index stays valid as long as lines are
// only appended.
class GuiTerminal : public ::testing::Test {
protected:
    // Starts the driver and waits until it has built its Gui.
    void start(TerminalSession::Options options = {}) {
        session = std::make_unique<TerminalSession>(options);
        ASSERT_TRUE(session->wait_until([&] { return has_event("ready"); })) << joined(session->events());
    }

    bool has_event(const std::string& line) const { return count_of(line) > 0; }

    std::size_t count_of(const std::string& line, std::size_t from = 0) const {
        const auto all = session->events();
        // Clamping `from` keeps the start iterator inside the vector when the index lies past the
        // end; the count is then 0.
        return static_cast<std::size_t>(std::count(all.begin() + static_cast<long>(std::min(from, all.size())),
                                                   all.end(), line));
    }

    // Event lines from index `from` on that start with `prefix`.
    std::vector<std::string> events_like(const std::string& prefix, std::size_t from = 0) const {
        std::vector<std::string> found;
        const auto all = session->events();
        for (std::size_t i = from; i < all.size(); ++i) {
            // With a start position of 0, rfind can match at the beginning of the line and nowhere
            // else, so this is a starts-with test.
            if (all[i].rfind(prefix, 0) == 0) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    // Waits until `n` events starting with `prefix` followed index `from`
    // and a repaint came after the last of them.
    bool wait_for(const std::string& prefix, std::size_t n, std::size_t from) {
        // Waiting for the repaint as well means that the pass which raised the event has finished
        // drawing. A mark taken afterwards does not pick up that pass's "draw", and keys typed
        // next land in a later pass.
        return session->wait_until([&] {
            const auto all = session->events();
            std::size_t seen = 0;
            for (std::size_t i = from; i < all.size(); ++i) {
                // The prefix is tested first, so `seen` rises on matching lines alone. `n` must be
                // at least 1, since the count is raised before it is compared and 0 would never
                // match.
                if (all[i].rfind(prefix, 0) == 0 && ++seen == n) {
                    return std::find(all.begin() + static_cast<long>(i), all.end(), "draw") != all.end();
                }
            }
            return false;
        });
    }

    // Curses reports a resize with the first input after the signal, which
    // may come after a key typed at the same moment: type an ignored key
    // until the resize's cursor event shows after index `from`.
    bool nudge_until_moved(std::size_t from) {
        // The outer wait repeats the key and the inner one gives each key 300 milliseconds to take
        // effect. The key itself raises no "move", so one that appears after `from` comes from the
        // resize, however many keys were typed.
        return session->wait_until([&] {
            session->type("x");
            return session->wait_until([&] { return !events_like("move", from).empty(); },
                                       std::chrono::milliseconds(300));
        });
    }

    ::testing::AssertionResult shows_board(const View& view, const std::vector<Mark>& marks = {}) {
        // Declared outside the lambda so that the differences of the last poll survive it and can
        // be printed along with the screen. Polling is needed because a snapshot may catch a
        // repaint half done.
        std::vector<std::string> problems;
        const bool ok = session->wait_until([&] {
            problems = board_problems(session->cells(), view, marks);
            return problems.empty();
        });
        if (ok) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << joined(problems) << joined(session->text());
    }

    ::testing::AssertionResult shows_info(const std::string& chunk, const std::string& position) {
        // The box is 18 columns wide inside: " Chn: " takes 6 and the value is padded to 12. For
        // "-19, -22", 8 characters long, 4 blanks follow. A value longer than 12 would wrap the
        // unsigned subtraction, so callers must stay within that.
        const std::string chn = "│ Chn: " + chunk;
        const std::string pos = "│ Pos: " + position;
        const bool ok = session->wait_until([&] {
            const auto lines = sidebar_lines(session->cells(), session->columns());
            const auto at = std::find(lines.begin(), lines.end(), chn + std::string(12 - chunk.size(), ' ') + "│");
            // The position must stand on the line right below the chunk in the same snapshot, so a
            // chunk from one repaint cannot be paired with a position from another poll. The check
            // of at + 1 guards against a match on the last row.
            return at != lines.end() && at + 1 != lines.end() &&
                   *(at + 1) == pos + std::string(12 - position.size(), ' ') + "│";
        });
        if (ok) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << joined(session->text());
    }

    std::unique_ptr<TerminalSession> session;
};

TEST_F(GuiTerminal, StartShowsTheSidebarThenTheCentredBoardOnFirstInput) {
    start();
    ASSERT_TRUE(session->wait_for_text("INFOSTATS"));
    // The sidebar is exact; the board is not drawn before the first input.
    std::vector<std::string> lines;
    // `lines` is refilled on each poll and read by the failure message, which thus shows the last
    // sidebar seen.
    ASSERT_TRUE(session->wait_until([&] {
        lines = sidebar_lines(session->cells(), 80);
        return lines == EMPTY_SIDEBAR;
    })) << joined(lines);
    const Screen before = session->cells();
    // Columns 0 to 59 are the board and the gap column at this width; the sidebar takes the other
    // 20.
    for (int row = 0; row < 24; ++row) {
        EXPECT_EQ(rtrim(before.text(row, 0, 60)), "") << "line " << row;
    }
    EXPECT_EQ(count_of("draw"), 0u);

    session->type("x");  // ignored, but ends a pass with a repaint
    ASSERT_TRUE(session->wait_until([&] { return has_event("draw"); }));
    EXPECT_TRUE(shows_board(View{}));
    EXPECT_EQ(sidebar_lines(session->cells(), 80), EMPTY_SIDEBAR);
    EXPECT_EQ(events_like("move").size(), 0u) << "an ignored key moved the cursor";
}

TEST_F(GuiTerminal, BorderKeyTogglesTheChunkBorderHighlight) {
    start();
    session->type("x");
    ASSERT_TRUE(shows_board(View{}));
    const std::size_t mark = session->event_count();

    session->type("b");
    View highlighted;
    highlighted.border = true;
    EXPECT_TRUE(shows_board(highlighted));

    session->type("b");
    EXPECT_TRUE(shows_board(View{}));
    // Toggling raises nothing; only repaints follow.
    const auto after = session->events();
    // A repaint still outstanding from the "x" may also be logged after the mark; that does no
    // harm, because "draw" is the one line accepted here.
    for (std::size_t i = mark; i < after.size(); ++i) {
        EXPECT_EQ(after[i], "draw");
    }
}

struct ScrollCase {
    const char* key;
    // Follows from the centre cell (9, 12) of a view with columns 0 to 18 and rows 0 to 23: 18 - 9
    // = 9 to the right, 9 to the left, 23 - 12 = 11 down and 12 up.
    int presses_to_edge;  // from the centre of an 80 by 24 view
    // The direction of one press in grid squares. One of dx and dy is 0, which lets the same
    // formulas serve the four edges.
    int dx;
    int dy;
    int edge_x;  // where the cursor stays once the view scrolls
    int edge_y;
};

std::ostream& operator<<(std::ostream& out, const ScrollCase& c) {
    return out << c.key << " x" << c.presses_to_edge + 1;
}

class GuiScroll : public GuiTerminal, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(GuiScroll, CursorWalksToTheEdgeThenTheViewScrollsByTen) {
    const ScrollCase c = GetParam();
    start();
    // One press more than it takes to reach the edge: the extra one makes the view scroll.
    const std::vector<std::string> keys(static_cast<std::size_t>(c.presses_to_edge + 1), c.key);
    session->keys(keys);
    ASSERT_TRUE(wait_for("move", keys.size(), 0)) << joined(session->events());

    std::vector<std::string> expected;
    for (int step = 1; step <= c.presses_to_edge; ++step) {
        expected.push_back("move " + std::to_string(c.dx * step) + " " + std::to_string(c.dy * step));
    }
    // The press at the edge moves the cursor's square by 10 instead of 1. To the right that gives
    // "move 1 0" to "move 9 0" and then "move 19 0".
    const int far = c.presses_to_edge + 10;
    expected.push_back("move " + std::to_string(c.dx * far) + " " + std::to_string(c.dy * far));
    EXPECT_EQ(events_like("move"), expected);

    View view;
    view.cursor_x = c.edge_x;
    view.cursor_y = c.edge_y;
    // The offset is the cursor's grid square less its view cell. To the right it is 19 - 18 = 1,
    // ten more than the starting -9, and on the other axis 0 - 12 = -12 is unchanged.
    view.offset_x = c.dx * far - c.edge_x;
    view.offset_y = c.dy * far - c.edge_y;
    EXPECT_TRUE(shows_board(view));
}

INSTANTIATE_TEST_SUITE_P(EachEdge, GuiScroll,
                         ::testing::Values(ScrollCase{"Right", 9, 1, 0, 18, 12}, ScrollCase{"Left", 9, -1, 0, 0, 12},
                                           ScrollCase{"Down", 11, 0, 1, 9, 23}, ScrollCase{"Up", 12, 0, -1, 9, 0}),
                         [](const ::testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.key); });

TEST_F(GuiTerminal, RightLogsTheLastColumnAndTheCursorColumn) {
    start();
    session->keys({"Right", "Right"});
    ASSERT_TRUE(wait_for("move", 2, 0));
    // The first number is the last of the 19 view columns, counted from 0. The second is the
    // cursor column before the key takes effect: 9 for the first press and 10 for the second.
    EXPECT_EQ(events_like("log"), (std::vector<std::string>{"log 18, 9", "log 18, 10"}));
}

struct InfoCase {
    std::vector<std::string> keys;
    const char* chunk;
    const char* position;
};

TEST_F(GuiTerminal, SidebarInfoFollowsTheCursorIntoNegativeChunks) {
    start();
    // The cases build on one another, as the cursor stays where the last one left it, so their
    // order matters. Chunks are 16 squares wide and rounded down, not towards zero: -1 is in chunk
    // -1, -19 in chunk -2 and 21 in chunk 1.
    const InfoCase cases[] = {
        {{"Left"}, "-1, 0", "-1, 0"},
        {std::vector<std::string>(8, "Left"), "-1, 0", "-9, 0"},
        {{"Left"}, "-2, 0", "-19, 0"},             // scrolled by 10 at the edge
        {std::vector<std::string>(12, "Up"), "-2, -1", "-19, -12"},
        {{"Up"}, "-2, -2", "-19, -22"},
        {{"0"}, "0, 0", "0, 0"},
        {std::vector<std::string>(11, "Down"), "0, 0", "0, 11"},
        {{"Down"}, "0, 1", "0, 21"},
    };
    for (const InfoCase& c : cases) {
        // The trace names the key but not how often it is pressed; the expected position tells the
        // cases apart.
        SCOPED_TRACE(std::string("after ") + c.keys.front() + " to " + c.position);
        session->keys(c.keys);
        EXPECT_TRUE(shows_info(c.chunk, c.position));
    }
}

TEST_F(GuiTerminal, CentreKeysRecentreTheView) {
    start();
    session->keys(std::vector<std::string>(12, "Right"));  // 9 steps, then 3 scrolls
    ASSERT_TRUE(wait_for("move", 12, 0));
    // Nine steps reach square 9 at the edge, and three scrolls of 10 add 30.
    ASSERT_EQ(events_like("move").back(), "move 39 0");

    std::size_t mark = session->event_count();
    session->type("c");
    ASSERT_TRUE(wait_for("move", 1, mark));
    // Centring raises a move even though the square stays the same, so a listener must expect a
    // repeated position.
    EXPECT_EQ(events_like("move", mark), std::vector<std::string>{"move 39 0"});
    View centred;
    // Square 39 in view column 9 puts the left edge at 39 - 9 = 30. The row offset keeps its
    // default, as the cursor never left row 0.
    centred.offset_x = 30;
    EXPECT_TRUE(shows_board(centred));
    EXPECT_TRUE(shows_info("2, 0", "39, 0"));

    mark = session->event_count();
    session->type("0");
    ASSERT_TRUE(wait_for("move", 1, mark));
    EXPECT_EQ(events_like("move", mark), std::vector<std::string>{"move 0 0"});
    EXPECT_TRUE(shows_board(View{}));
    EXPECT_TRUE(shows_info("0, 0", "0, 0"));
}

TEST_F(GuiTerminal, ActionKeysRaiseTheirSignalsAndCapitalsDoNothing) {
    start();
    session->keys({"Right", "Down"});
    ASSERT_TRUE(wait_for("move", 2, 0));

    std::size_t mark = session->event_count();
    // The blank typed last serves as a marker: once its "open" is logged, the capitals before it
    // have been handled, so anything they raised would be in the log by then.
    session->type("FQCBP");
    session->type(" ");
    ASSERT_TRUE(wait_for("open", 1, mark));
    auto signals = session->events();
    signals.erase(signals.begin(), signals.begin() + static_cast<long>(mark));
    signals.erase(std::remove(signals.begin(), signals.end(), "draw"), signals.end());
    EXPECT_EQ(signals, std::vector<std::string>{"open 1 1"});
    // The cursor is one cell right of and below the centre, with the offsets unchanged. This also
    // shows that the capital C did not recentre the view and the capital B did not switch the
    // border on.
    EXPECT_TRUE(shows_board(View{80, 24, -9, -12, 10, 13, false}));

    struct KeyCase {
        const char* text;
        std::vector<std::string> signals;
    };
    // Repeated letters expect one signal per key press: two "q" raise "exit" twice, so presses in
    // one pass are not merged.
    const KeyCase cases[] = {
        {"f", {"flag 1 1"}},
        {"p", {"save"}},
        {"q", {"exit"}},
        {"qq", {"exit", "exit"}},
        {"fff", {"flag 1 1", "flag 1 1", "flag 1 1"}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        mark = session->event_count();
        session->type(c.text);
        // The Gui keeps running after q: a marker key still gets through.
        session->type(" ");
        ASSERT_TRUE(wait_for("open", 1, mark)) << joined(session->events());
        auto seen = session->events();
        seen.erase(seen.begin(), seen.begin() + static_cast<long>(mark));
        // Cuts the log at the marker, leaving what the tested keys raised. Repaints are counted
        // and then removed, so that the rest can be compared with the expected signals in order.
        seen.erase(std::find(seen.begin(), seen.end(), "open 1 1"), seen.end());
        const auto draws = std::count(seen.begin(), seen.end(), "draw");
        seen.erase(std::remove(seen.begin(), seen.end(), "draw"), seen.end());
        EXPECT_EQ(seen, c.signals);
        // Keys typed together are handled in one pass with one repaint.
        EXPECT_LE(draws, 1);
    }
}

TEST_F(GuiTerminal, ThreeFlagsInOnePassRepaintOnce) {
    start();
    session->type("x");
    // The first repaint has to be in the log before the mark is taken, because the comparison at
    // the end is exact and an additional "draw" would break it.
    ASSERT_TRUE(session->wait_until([&] { return has_event("draw"); }));
    const std::size_t mark = session->event_count();
    session->type("fff");
    // Returns after the repaint that follows the third flag, so the blank is handled in a pass of
    // its own and gets the second "draw".
    ASSERT_TRUE(wait_for("flag", 3, mark));
    session->type(" ");
    ASSERT_TRUE(wait_for("open", 1, mark));
    auto seen = session->events();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(mark));
    EXPECT_EQ(seen, (std::vector<std::string>{"flag 0 0", "flag 0 0", "flag 0 0", "draw", "open 0 0", "draw"}));
}

// Finds the sidebar entry of a player: the colours of its dot and the
// position line below it; false when it is not listed.
bool find_player(const Screen& screen, const std::string& hex, Mark& colours, std::string& position) {
    // Stops one row early because the position is read from the row below. Columns 60 to 79 are
    // the sidebar of an 80-column terminal, so the search works at that width alone.
    for (int row = 0; row + 1 < screen.rows; ++row) {
        if (rtrim(screen.text(row, 60, 20)) == "│ ⚫ " + hex + "      │") {
            const Cell& dot = screen.at(62, row);
            // Mark is used here just to carry the two colours; the cell is left at 0, 0 and the
            // caller fills in the real one.
            colours = Mark{0, 0, dot.fg, dot.bg};
            position = rtrim(screen.text(row + 1, 60, 20));
            return true;
        }
    }
    return false;
}

TEST_F(GuiTerminal, OtherPlayersAreListedAndDrawnInsideTheViewOnly) {
    start();
    // A view cell is the position less the offset (-9, -12): -7 + 9 = 2 and -12 + 12 = 0. The two
    // players outside get columns 10 + 9 = 19, just past the last column 18, and -10 + 9 = -1.
    session->command("join 255 -7 -12");   // view (2, 0)
    session->command("cursor 7 0 1");      // never announced: default colours, view (9, 13)
    session->command("join -1 10 0");      // one square right of the view
    session->command("cursor 300 -10 5");  // one square left of the view
    session->command("join 12 9 11");      // the bottom-right square
    ASSERT_TRUE(session->wait_until([&] { return count_of("draw") >= 5; })) << joined(session->events());
    EXPECT_EQ(events_like("log"), (std::vector<std::string>{
                                      "log Adding cursor for new player with ID 255", "log Moving cursor for 7",
                                      "log Adding cursor for new player with ID -1", "log Moving cursor for 300",
                                      "log Adding cursor for new player with ID 12"}));

    struct Listed {
        const char* hex;
        const char* position;
    };
    // Ids are listed as eight hexadecimal digits of a 32-bit value, so -1 appears as FFFFFFFF and
    // 300 as 0000012C. Players outside the view are listed as well.
    const Listed listed[] = {{"000000FF", "│   (-7, -12)      │"}, {"00000007", "│   (0, 1)         │"},
                             {"FFFFFFFF", "│   (10, 0)        │"}, {"0000012C", "│   (-10, 5)       │"},
                             {"0000000C", "│   (9, 11)        │"}};
    std::map<std::string, Mark> colours;
    ASSERT_TRUE(session->wait_until([&] {
        // The five entries are looked up in one snapshot, and the map is emptied first, so colours
        // from an earlier, incomplete poll are not mixed in.
        const Screen screen = session->cells();
        colours.clear();
        for (const Listed& l : listed) {
            Mark mark{};
            std::string position;
            if (!find_player(screen, l.hex, mark, position) || position != l.position) {
                return false;
            }
            colours[l.hex] = mark;
        }
        return true;
    })) << joined(session->text());

    // Which colour an announced player gets is left open; it has to be one of the six pairs. The
    // colours found here are then the ones expected on the board, so the dot and the brackets must
    // agree.
    for (const char* announced : {"000000FF", "FFFFFFFF", "0000000C"}) {
        const Mark& m = colours[announced];
        EXPECT_NE(std::find(PLAYER_COLOURS.begin(), PLAYER_COLOURS.end(), std::make_pair(m.fg, m.bg)),
                  PLAYER_COLOURS.end())
            << announced << " drawn in " << m.fg << "/" << m.bg;
    }
    EXPECT_EQ(colours["00000007"].fg, DEFAULT);
    EXPECT_EQ(colours["00000007"].bg, DEFAULT);

    const std::vector<Mark> marks = {{2, 0, colours["000000FF"].fg, colours["000000FF"].bg},
                                     {9, 13, DEFAULT, DEFAULT},
                                     {18, 23, colours["0000000C"].fg, colours["0000000C"].bg}};
    EXPECT_TRUE(shows_board(View{}, marks));

    // A second announcement moves the player and keeps one entry; a quit
    // for an unknown id changes nothing but still repaints.
    session->command("join 255 3 4");
    std::size_t mark = session->event_count();
    session->command("quit 999");
    ASSERT_TRUE(session->wait_until([&] { return count_of("draw", mark) >= 1; }));
    ASSERT_TRUE(session->wait_for_text("(3, 4)"));
    const auto text = joined(session->text());
    EXPECT_EQ(text.find("(-7, -12)"), std::string::npos) << text;
    std::size_t entries = 0;
    // Counts the occurrences of the id in the screen text, moving on one character after each
    // match.
    for (std::size_t at = text.find("000000FF"); at != std::string::npos; at = text.find("000000FF", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << text;

    session->command("quit 255");
    session->command("quit 12");
    session->command("quit 7");
    ASSERT_TRUE(session->wait_until([&] { return joined(session->text()).find("000000FF") == std::string::npos; }));
    // Players -1 and 300 are still in the game, but both stand outside the view, so no brackets
    // other than the user's are expected.
    EXPECT_TRUE(shows_board(View{}));
}

TEST_F(GuiTerminal, AListLongerThanTheSidebarIsClippedAndTheGuiKeepsWorking) {
    start();
    // A player takes two lines, the id and the position, so 14 players need 28 lines on a 24-line
    // screen.
    for (int id = 1; id <= 14; ++id) {
        session->command("join " + std::to_string(id) + " " + std::to_string(id) + " 0");
    }
    ASSERT_TRUE(session->wait_until([&] { return count_of("draw") >= 14; }));
    session->keys({"Right"});
    ASSERT_TRUE(wait_for("move", 1, 0));
    EXPECT_EQ(events_like("move"), std::vector<std::string>{"move 1 0"});
    const Screen screen = session->cells();
    EXPECT_EQ(sidebar_lines(screen, 80)[0], "   GRIDLARKSOMNIA");
    // Row 13 is the blank line under the CLIENTS heading. It and the title must survive the
    // overflow.
    EXPECT_EQ(sidebar_lines(screen, 80)[13], "│                  │");
}

TEST_F(GuiTerminal, ResizeKeepsTheCursorSquareAndCentresIt) {
    start();
    session->keys({"Right", "Right", "Down"});
    ASSERT_TRUE(wait_for("move", 3, 0));

    struct ResizeCase {
        int columns;
        int rows;
        int cursor_x;
        int cursor_y;
    };
    // The cursor cell is half the squares across and half the rows, rounded down: 100 columns give
    // 79 / 3 = 26 squares and column 13, 50 give 29 / 3 = 9 and column 4. The sizes run in
    // sequence, so growing, shrinking and a return to the first size are covered.
    const ResizeCase cases[] = {{100, 30, 13, 15}, {50, 20, 4, 10}, {80, 24, 9, 12}};
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        const std::size_t mark = session->event_count();
        session->resize(c.columns, c.rows);
        ASSERT_TRUE(nudge_until_moved(mark)) << joined(session->events());
        EXPECT_EQ(events_like("move", mark), std::vector<std::string>{"move 2 1"});
        // The cursor stands on square (2, 1), so the offset is that less the new centre cell: at
        // 100 by 30 it is 2 - 13 = -11 and 1 - 15 = -14.
        View view{c.columns, c.rows, 2 - c.cursor_x, 1 - c.cursor_y, c.cursor_x, c.cursor_y, false};
        EXPECT_TRUE(shows_board(view));
        const Screen screen = session->cells();
        EXPECT_EQ(sidebar_lines(screen, c.columns)[0], "   GRIDLARKSOMNIA");
        // Nothing of the old layout is left between the squares and the sidebar.
        const int squares_end = 3 * ((c.columns - 21) / 3);
        for (int row = 0; row < c.rows; ++row)
            EXPECT_EQ(rtrim(screen.text(row, squares_end, c.columns - 20 - squares_end)), "") << "line " << row;
    }
}

struct NarrowCase {
    int columns;
    int rows;
};

std::ostream& operator<<(std::ostream& out, const NarrowCase& c) { return out << c.columns << "x" << c.rows; }

class GuiNarrow : public GuiTerminal, public ::testing::WithParamInterface<NarrowCase> {};

// The sizes step through the limits: 24 columns leave room for one square, 23 and 21 for none but
// still for the sidebar, and 15 are fewer than the sidebar needs.
TEST_P(GuiNarrow, TooSmallTerminalsDrawOnlyInsideTheirWindows) {
    const NarrowCase c = GetParam();
    TerminalSession::Options options;
    options.columns = c.columns;
    options.rows = c.rows;
    start(options);
    session->keys({"Right", "Left", "Left", "Down", "Up", "f"});
    // A view without squares never repaints, so wait for the last signal.
    ASSERT_TRUE(session->wait_until([&] { return !events_like("flag").empty(); })) << joined(session->events());

    const Screen screen = session->cells();
    // Negative when the sidebar does not fit, as with 15 - 20 = -5; the whole row is then expected
    // to be blank.
    const int sidebar = c.columns - 20;
    const int squares = std::max(0, (c.columns - 21) / 3);
    for (int row = 0; row < c.rows; ++row) {
        // Nothing right of the last square column up to the sidebar.
        EXPECT_EQ(rtrim(screen.text(row, 3 * squares, std::max(0, sidebar) - 3 * squares)), "")
            << "line " << row;
        if (sidebar < 0) {
            EXPECT_EQ(rtrim(screen.text(row, 0, c.columns)), "") << "line " << row;
        } else if (row < static_cast<int>(EMPTY_SIDEBAR.size()) && row < 19) {
            // Rows 19 and 20 of the full sidebar hold the chunk and position, which change with
            // the cursor, so the comparison ends before them.
            EXPECT_EQ(rtrim(screen.text(row, sidebar, 20)), EMPTY_SIDEBAR[static_cast<std::size_t>(row)]);
        }
    }

    // Back at a usable size everything is in place around the same square.
    const auto moves = events_like("move");
    ASSERT_FALSE(moves.empty());
    const std::size_t mark = session->event_count();
    session->resize(80, 24);
    ASSERT_TRUE(nudge_until_moved(mark)) << joined(session->events());
    const std::string last = events_like("move", mark).back();
    int gx = 0, gy = 0;
    // Skips the five characters of "move " and reads the two coordinates. The square is taken from
    // the log, not predicted, since how far the keys move the cursor depends on the size of the
    // view.
    std::istringstream(last.substr(5)) >> gx >> gy;
    EXPECT_EQ(last, moves.back());
    EXPECT_TRUE(shows_board(View{80, 24, gx - 9, gy - 12, 9, 12, false}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GuiNarrow,
                         ::testing::Values(NarrowCase{24, 10}, NarrowCase{23, 8}, NarrowCase{21, 6},
                                           NarrowCase{15, 5}),
                         [](const ::testing::TestParamInfo<NarrowCase>& info) {
                             // The name must be unique and made of letters, digits or underscores,
                             // so the two numbers are joined by an "x".
                             return std::to_string(info.param.columns) + "x" + std::to_string(info.param.rows);
                         });

struct EndCase {
    const char* name;
    // Prefix and suffix are shell syntax that end standard input in different ways: ": |" pipes
    // from a command that writes nothing, "< /dev/null" reads as empty at once, and "<&-" closes
    // the descriptor.
    const char* prefix;
    const char* suffix;
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.name; }

class GuiEndOfInput : public GuiTerminal, public ::testing::WithParamInterface<EndCase> {};

TEST_P(GuiEndOfInput, StopsWaitingAndRaisesExitOnce) {
    const EndCase c = GetParam();
    TerminalSession::Options options;
    options.input_prefix = c.prefix;
    options.input_suffix = c.suffix;
    session = std::make_unique<TerminalSession>(options);
    // The loop runs dry only when the Gui stops re-arming its wait.
    ASSERT_TRUE(session->wait_until([&] { return has_event("status 0"); })) << joined(session->events());
    EXPECT_EQ(count_of("exit"), 1u);
    const auto all = session->events();
    // Stops the test before the index below when the log is too short, as size() - 2 would wrap on
    // a vector with fewer than two lines.
    ASSERT_GE(all.size(), 3u);
    // Exactly one line follows "ended", so the exit signal was raised while the loop was still
    // running and not after it.
    EXPECT_EQ(all[all.size() - 2], "ended");
    EXPECT_EQ(std::count(all.begin(), all.end(), "ended"), 1);
}

INSTANTIATE_TEST_SUITE_P(Inputs, GuiEndOfInput,
                         ::testing::Values(EndCase{"DevNull", "", "< /dev/null"}, EndCase{"ClosedPipe", ": |", ""},
                                           EndCase{"ClosedDescriptor", "", "<&-"}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gk::uitest
