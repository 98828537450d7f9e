// The game as players see it: the real server and client programs in
// terminals of a private tmux server, driven by keys and checked on the
// screen. Each test works in a scratch directory of its own, waits with a
// bound, and ends every process it started.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlayHarness.h"

namespace {

using namespace gk::playtest;

const std::string CLIENT = GRIDLARK_CLIENT_PROGRAM;
const std::string SERVER = GRIDLARK_SERVER_PROGRAM;
const ViewCell CENTRE{CENTRE_X, CENTRE_Y};

std::string position(int x, int y) { return std::to_string(x) + ", " + std::to_string(y); }

// Global coordinates of a view cell while the view is centred on (0, 0).
int global_x(ViewCell v) { return v.x - CENTRE_X; }
int global_y(ViewCell v) { return v.y - CENTRE_Y; }

bool brackets_at(const Screen& s, ViewCell v) { return left_of(s, v).ch == "[" && right_of(s, v).ch == "]"; }

bool same_colour(const Cell& a, const Cell& b) { return a.fg == b.fg && a.bg == b.bg; }

std::string colour(const Cell& c) { return "fg " + std::to_string(c.fg) + " bg " + std::to_string(c.bg); }

class Play : public ::testing::Test {
protected:
    void TearDown() override {
        tmux.kill_server();
        for (const std::string& d : client_dirs) end_leftover_client(d);
        server.reset();
    }

    // Starts the client in a new 80x24 session, in `work` (created). When
    // it ends, the shell records its exit status and the terminal modes,
    // prints "EXIT=<status>" and stays until the tmux server is killed.
    // Unless `named`, the client plays the plain protocol (--plain), whose
    // screen the tests measure; the player's token is kept in `work`/data.
    void start_client(const std::string& session, const std::string& work, const std::vector<std::string>& args,
                      bool named = false) {
        std::filesystem::create_directories(work);
        if (terminfo.empty()) terminfo = make_terminfo(dir.sub("terminfo"));
        std::string program = "echo $$ > client.pid; exec env LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm-256color "
                              "TERMINFO=" + sh_quote(terminfo) + " XDG_DATA_HOME=" + sh_quote(work + "/data") +
                              " " + sh_quote(CLIENT);
        if (!named) program += " --plain";
        for (const std::string& a : args) program += " " + sh_quote(a);
        const std::string command = "cd " + sh_quote(work) + " && sh -c " + sh_quote(program) +
                                    "; s=$?; stty -a > stty.txt 2>&1; echo EXIT=$s; "
                                    "echo EXIT=$s > exit.tmp && mv exit.tmp exit.txt; exec sleep 120";
        client_dirs.push_back(work);
        session_dirs[session] = work;
        tmux.start(session, command);
    }

    // The client of a finished test, if still alive after the tmux server
    // went (it ends on the hang-up), is killed.
    static void end_leftover_client(const std::string& work) {
        const std::string text = read_file(work + "/client.pid");
        if (text.empty()) return;
        const pid_t pid = std::atoi(text.c_str());
        if (pid <= 1) return;
        const auto running = [pid] {
            const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            return cmdline.find("gridlark-client") != std::string::npos &&
                   read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
        };
        if (!wait_until([&] { return !running(); }, 5s)) ::kill(pid, SIGKILL);
    }

    static std::optional<int> exit_status(const std::string& work) {
        const std::string text = read_file(work + "/exit.txt");
        std::smatch m;
        static const std::regex pattern("EXIT=([0-9]+)");
        if (!std::regex_search(text, m, pattern)) return std::nullopt;
        return std::atoi(m[1].str().c_str());
    }

    // The client in `session` has ended with `status` and handed the
    // terminal back: the shell's line on the normal screen, no curses
    // screen left, the cursor visible, echo and line editing back on. Its
    // last words on the restored terminal are `farewell` (nothing when
    // empty).
    void expect_ended_and_restored(const std::string& session, const std::string& work, int status,
                                   const std::string& farewell = "") {
        ASSERT_TRUE(wait_until([&] { return exit_status(work).has_value(); }, 20s))
            << "the client in " << session << " did not end; screen:\n" << tmux.screen(session).dump();
        EXPECT_EQ(*exit_status(work), status);
        const std::string line = "EXIT=" + std::to_string(status);
        Screen s;
        EXPECT_TRUE(tmux.wait_screen(session, [&](const Screen& sc) { return sc.contains(line); }, s, 10s))
            << s.dump();
        EXPECT_FALSE(s.contains("GRIDLARKSOMNIA")) << "the game's screen is still shown:\n" << s.dump();
        EXPECT_FALSE(s.contains("Pos:")) << s.dump();
        EXPECT_EQ(tmux.display(session, "#{alternate_on}"), "0") << "still on the alternate screen";
        EXPECT_EQ(tmux.display(session, "#{cursor_flag}"), "1") << "the terminal cursor stays hidden";
        const std::string modes = read_file(work + "/stty.txt");
        static const std::regex no_echo("(^|\\s)-echo(\\s|$)");
        static const std::regex echo("(^|\\s)echo(\\s|$)");
        static const std::regex no_icanon("(^|\\s)-icanon(\\s|$)");
        static const std::regex icanon("(^|\\s)icanon(\\s|$)");
        EXPECT_TRUE(std::regex_search(modes, echo) && !std::regex_search(modes, no_echo))
            << "echo not restored: " << modes;
        EXPECT_TRUE(std::regex_search(modes, icanon) && !std::regex_search(modes, no_icanon))
            << "line mode not restored: " << modes;
        EXPECT_EQ(last_words(session, line), farewell);
    }

    // The line the client left just above the shell's "EXIT=" line.
    std::string last_words(const std::string& session, const std::string& exit_line) {
        const std::vector<std::string> lines = tmux.lines(session);
        const auto at = std::find(lines.begin(), lines.end(), exit_line);
        if (at == lines.end() || at == lines.begin()) return "";
        return *(at - 1);
    }

    // Waits for the game's screen: the title, the user's cursor and, unless
    // `pos` is empty, the position line.
    // Gives up early when the client has ended.
    void expect_game_screen(const std::string& session, const std::string& pos) {
        const std::string work = session_dirs.at(session);
        Screen s;
        const bool shown = tmux.wait_screen(
            session,
            [&](const Screen& sc) {
                return exit_status(work).has_value() ||
                       (sc.contains("GRIDLARKSOMNIA") && (pos.empty() || sidebar_value(sc, "Pos: ") == pos) &&
                        brackets_at(sc, CENTRE));
            },
            s);
        ASSERT_FALSE(exit_status(work).has_value()) << "the client in " << session << " ended:\n" << s.dump();
        ASSERT_TRUE(shown) << "no game screen in " << session << ":\n" << s.dump();
    }

    // Starts the server program on a free loopback port (in `port`), with
    // few mines unless told otherwise.
    void start_server(const std::string& density = "0.05") {
        server.reset();
        server.emplace(with_output_in({SERVER, "--host", "127.0.0.1", "--port", "0", "--density", density, "--variation",
                                       "0", "--log", dir.path() + "/server.log"},
                                      dir.path() + "/server.out", dir.path() + "/server.err"));
        std::smatch m;
        static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(wait_until([&] {
            const std::string out = read_file(dir.path() + "/server.out");
            if (!std::regex_search(out, m, listening)) return false;
            port = m[1];
            return true;
        })) << "server did not start: " << read_file(dir.path() + "/server.err");
    }

    TempDir dir;
    Tmux tmux;
    std::vector<std::string> client_dirs;
    std::map<std::string, std::string> session_dirs;
    std::string terminfo;
    std::optional<gk::process::ChildProcess> server;
    std::string port;
};

// ----------------------------------------------------------- two players

class TwoPlayers : public Play {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_server()); }
};

TEST_F(TwoPlayers, OpenFlagMoveSaveAndQuitAreSeenByBoth) {
    const std::string a_dir = dir.path() + "/a";
    const std::string b_dir = dir.path() + "/b";
    start_client("a", a_dir, {"--host", "127.0.0.1", "--port", port, "--log", a_dir + "/client.log"});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("a", "0, 0"));
    start_client("b", b_dir, {"--host", "127.0.0.1", "--port", port, "--log", b_dir + "/client.log"});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("b", "0, 0"));

    // Each lists the other, by a different id.
    Screen a, b;
    ASSERT_TRUE(tmux.wait_screen("a", [](const Screen& s) { return listed_ids(s).size() == 1; }, a))
        << "A does not list B:\n" << a.dump();
    ASSERT_TRUE(tmux.wait_screen("b", [](const Screen& s) { return listed_ids(s).size() == 1; }, b))
        << "B does not list A:\n" << b.dump();
    const std::string id_b = listed_ids(a)[0];
    const std::string id_a = listed_ids(b)[0];
    EXPECT_NE(id_a, id_b);
    EXPECT_EQ(listed_position(b, id_a), "0, 0") << b.dump();
    EXPECT_EQ(listed_position(a, id_b), "0, 0") << a.dump();
    EXPECT_GE(count_closed(a), VIEW_COLUMNS * VIEW_ROWS - 1) << "nothing is opened yet:\n" << a.dump();

    // A opens the square under its cursor: the opened area reaches both.
    tmux.keys("a", {"Space"});
    const bool opened = wait_until([&] {
        a = tmux.screen("a");
        b = tmux.screen("b");
        return is_opened(a, CENTRE) && count_opened(a) >= 9 && same_board(a, b);
    });
    ASSERT_TRUE(opened) << "A:\n" << a.dump() << "B:\n" << b.dump() << "opened on A: " << count_opened(a)
                        << ", on B: " << count_opened(b);
    // The first open is safe and is a 0: its eight neighbours are open too.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            EXPECT_TRUE(is_opened(b, {CENTRE_X + dx, CENTRE_Y + dy})) << dx << ", " << dy << "\n" << b.dump();

    // A walks to a closed square near the opened area and flags it.
    std::optional<ViewCell> target;
    int best = 1 << 30;
    for (int pass = 0; pass < 2 && !target; ++pass) {
        for (int y = 0; y < VIEW_ROWS; ++y)
            for (int x = 0; x < VIEW_COLUMNS; ++x) {
                const ViewCell v{x, y};
                if (v == CENTRE || !is_closed(a, v)) continue;
                bool by_opened = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const ViewCell n{x + dx, y + dy};
                        if (n.x >= 0 && n.x < VIEW_COLUMNS && n.y >= 0 && n.y < VIEW_ROWS && is_opened(a, n))
                            by_opened = true;
                    }
                if (pass == 0 && !by_opened) continue;
                const int distance = std::abs(x - CENTRE_X) + std::abs(y - CENTRE_Y);
                if (distance < best) {
                    best = distance;
                    target = v;
                }
            }
    }
    ASSERT_TRUE(target) << "no closed square in view:\n" << a.dump();
    const ViewCell flag = *target;
    std::vector<std::string> moves;
    for (int i = CENTRE_X; i < flag.x; ++i) moves.push_back("Right");
    for (int i = flag.x; i < CENTRE_X; ++i) moves.push_back("Left");
    for (int i = CENTRE_Y; i < flag.y; ++i) moves.push_back("Down");
    for (int i = flag.y; i < CENTRE_Y; ++i) moves.push_back("Up");
    tmux.keys("a", moves);
    const std::string flag_pos = position(global_x(flag), global_y(flag));
    ASSERT_TRUE(tmux.wait_screen("a", [&](const Screen& s) { return sidebar_value(s, "Pos: ") == flag_pos; }, a))
        << "A's position is not " << flag_pos << ":\n" << a.dump();
    ASSERT_TRUE(tmux.wait_screen("b", [&](const Screen& s) { return listed_position(s, id_a) == flag_pos; }, b))
        << "B does not see A at " << flag_pos << ":\n" << b.dump();
    tmux.keys("a", {"f"});
    ASSERT_TRUE(tmux.wait_screen("a", [&](const Screen& s) { return is_flag(s, flag); }, a))
        << "no flag at view " << flag.x << ", " << flag.y << " on A:\n" << a.dump();
    ASSERT_TRUE(tmux.wait_screen("b", [&](const Screen& s) { return is_flag(s, flag); }, b))
        << "no flag at view " << flag.x << ", " << flag.y << " on B:\n" << b.dump();

    // A steps next to the flag: B sees A's brackets there in A's colour,
    // and the flag uncovered; A sees B's brackets at the origin.
    std::optional<ViewCell> step;
    std::string key;
    const std::vector<std::pair<ViewCell, std::string>> neighbours = {
        {{flag.x + 1, flag.y}, "Right"}, {{flag.x - 1, flag.y}, "Left"},
        {{flag.x, flag.y + 1}, "Down"}, {{flag.x, flag.y - 1}, "Up"}};
    for (const auto& [v, k] : neighbours) {
        if (v.x < 0 || v.x >= VIEW_COLUMNS || v.y < 0 || v.y >= VIEW_ROWS || v == CENTRE) continue;
        step = v;
        key = k;
        break;
    }
    ASSERT_TRUE(step);
    tmux.keys("a", {key});
    const std::string step_pos = position(global_x(*step), global_y(*step));
    ASSERT_TRUE(tmux.wait_screen(
        "b",
        [&](const Screen& s) {
            return listed_position(s, id_a) == step_pos && brackets_at(s, *step) && is_flag(s, flag) &&
                   left_of(s, flag).ch == " " && right_of(s, flag).ch == " ";
        },
        b))
        << "B does not show A at " << step_pos << " next to the flag:\n" << b.dump();
    const std::optional<Cell> dot_a = listed_dot(b, id_a);
    ASSERT_TRUE(dot_a) << "no dot before A's id on B:\n" << b.dump();
    EXPECT_FALSE(dot_a->fg == -1 && dot_a->bg == -1) << "A is listed in the default colours";
    EXPECT_TRUE(same_colour(left_of(b, *step), *dot_a))
        << "A's left bracket in " << colour(left_of(b, *step)) << ", A's dot in " << colour(*dot_a);
    EXPECT_TRUE(same_colour(right_of(b, *step), *dot_a))
        << "A's right bracket in " << colour(right_of(b, *step)) << ", A's dot in " << colour(*dot_a);
    // B's own cursor is drawn without colour.
    EXPECT_TRUE(brackets_at(b, CENTRE)) << b.dump();
    EXPECT_EQ(left_of(b, CENTRE).fg, -1);
    EXPECT_EQ(left_of(b, CENTRE).bg, -1);

    ASSERT_TRUE(tmux.wait_screen(
        "a", [&](const Screen& s) { return sidebar_value(s, "Pos: ") == step_pos && brackets_at(s, CENTRE); }, a))
        << a.dump();
    const std::optional<Cell> dot_b = listed_dot(a, id_b);
    ASSERT_TRUE(dot_b) << a.dump();
    EXPECT_FALSE(dot_b->fg == -1 && dot_b->bg == -1);
    EXPECT_TRUE(same_colour(left_of(a, CENTRE), *dot_b))
        << "B's bracket in " << colour(left_of(a, CENTRE)) << ", B's dot in " << colour(*dot_b);
    EXPECT_TRUE(is_flag(a, flag) && left_of(a, flag).ch == " " && right_of(a, flag).ch == " ") << a.dump();
    EXPECT_EQ(sidebar_value(a, "Pos: "), step_pos);
    EXPECT_TRUE(brackets_at(a, *step)) << a.dump();

    // A saves the picture of its board in its own working directory.
    tmux.keys("a", {"p"});
    PngInfo png;
    const std::string picture = a_dir + "/board.png";
    ASSERT_TRUE(wait_until([&] {
        if (!file_exists(picture)) return false;
        png = inspect_png(picture);
        return png.decodes;
    })) << "no readable board.png: " << (file_exists(picture) ? png.problem : "missing");
    EXPECT_TRUE(png.signature_ok);
    EXPECT_EQ(png.width % 16, 0u) << png.width;
    EXPECT_EQ(png.height % 16, 0u) << png.height;
    // A holds at least the four chunks around the origin.
    EXPECT_GE(png.width, 32u);
    EXPECT_GE(png.height, 32u);
    EXPECT_FALSE(file_exists(b_dir + "/board.png")) << "B saved a picture it was not asked for";

    // B quits: its terminal comes back, and A's list drops it.
    tmux.keys("b", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("b", b_dir, 0));
    ASSERT_TRUE(tmux.wait_screen(
        "a", [&](const Screen& s) { return listed_ids(s).empty() && !brackets_at(s, CENTRE); }, a))
        << "A still shows B:\n" << a.dump();
    const std::vector<std::string> side = sidebar_lines(a);
    EXPECT_NE(side[12].find("CLIENTS"), std::string::npos) << a.dump();
    EXPECT_EQ(side[14].rfind("\u2514", 0), 0u) << "the clients box is not empty:\n" << a.dump();
    EXPECT_TRUE(is_flag(a, flag)) << "the board changed when B left:\n" << a.dump();

    // A quits last.
    tmux.keys("a", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("a", a_dir, 0));

    // --log wrote the clients' logs.
    EXPECT_FALSE(read_file(a_dir + "/client.log").empty());
    EXPECT_FALSE(read_file(b_dir + "/client.log").empty());
}

TEST_F(TwoPlayers, SecondClientSeesTheBoardAsLeftByTheFirst) {
    // A opens and leaves; B, joining afterwards, is sent the same board.
    const std::string a_dir = dir.path() + "/a";
    const std::string b_dir = dir.path() + "/b";
    start_client("a", a_dir, {"--host", "127.0.0.1", "--port", port});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("a", "0, 0"));
    tmux.keys("a", {"Space"});
    Screen a, b;
    ASSERT_TRUE(tmux.wait_screen(
        "a", [](const Screen& s) { return is_opened(s, CENTRE) && count_opened(s) >= 9; }, a))
        << a.dump();
    // Let the flood's remaining chunk updates arrive, then keep that board.
    ASSERT_TRUE(wait_until([&] {
        const Screen first = tmux.screen("a");
        std::this_thread::sleep_for(300ms);
        a = tmux.screen("a");
        return same_board(first, a);
    }));
    tmux.keys("a", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("a", a_dir, 0));

    start_client("b", b_dir, {"--host", "127.0.0.1", "--port", port});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("b", "0, 0"));
    ASSERT_TRUE(tmux.wait_screen("b", [&](const Screen& s) { return same_board(a, s); }, b))
        << "A saw:\n" << a.dump() << "B sees:\n" << b.dump();
    EXPECT_TRUE(listed_ids(b).empty()) << "A, who left, is still listed:\n" << b.dump();
    tmux.keys("b", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("b", b_dir, 0));
}

TEST_F(TwoPlayers, ThreePlayersListEachOtherAndOnlyTheOneLeavingIsDropped) {
    const std::vector<std::string> names = {"a", "b", "c"};
    // With two others listed the position line is below the 24th line, so
    // the last one to join is not asked for it.
    for (const std::string& n : names) {
        start_client(n, dir.path() + "/" + n, {"--host", "127.0.0.1", "--port", port});
        ASSERT_NO_FATAL_FAILURE(expect_game_screen(n, n == "c" ? "" : "0, 0"));
    }
    // Everyone lists the two others.
    std::map<std::string, std::vector<std::string>> lists;
    for (const std::string& n : names) {
        Screen s;
        ASSERT_TRUE(tmux.wait_screen(n, [](const Screen& sc) { return listed_ids(sc).size() == 2; }, s))
            << n << " does not list two players:\n" << s.dump();
        lists[n] = listed_ids(s);
        std::sort(lists[n].begin(), lists[n].end());
        EXPECT_NE(lists[n][0], lists[n][1]);
    }
    // Each id appears in exactly two lists: the players' own ids.
    std::map<std::string, int> seen;
    for (const auto& [n, ids] : lists)
        for (const std::string& id : ids) ++seen[id];
    EXPECT_EQ(seen.size(), 3u);
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 2) << id;

    // The id of b is the one a and c list that b does not.
    std::string id_b;
    for (const std::string& id : lists["a"])
        if (std::find(lists["b"].begin(), lists["b"].end(), id) == lists["b"].end()) id_b = id;
    ASSERT_FALSE(id_b.empty());

    tmux.keys("b", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("b", dir.path() + "/b", 0));
    for (const char* n : {"a", "c"}) {
        Screen s;
        ASSERT_TRUE(tmux.wait_screen(
            n,
            [&](const Screen& sc) {
                const std::vector<std::string> ids = listed_ids(sc);
                return ids.size() == 1 && ids[0] != id_b;
            },
            s))
            << n << " should list only the remaining player:\n" << s.dump();
    }
    tmux.keys("a", {"q"});
    tmux.keys("c", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("a", dir.path() + "/a", 0));
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("c", dir.path() + "/c", 0));
}

TEST_F(Play, ServerGoingAwayEndsTheClientWithOneAndSaysSo) {
    // Stopped (it closes every connection) or killed (the system does).
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        ASSERT_NO_FATAL_FAILURE(start_server());
        const std::string session = "s" + std::to_string(signal);
        const std::string work = dir.path() + "/" + session;
        start_client(session, work, {"--host", "127.0.0.1", "--port", port});
        ASSERT_NO_FATAL_FAILURE(expect_game_screen(session, "0, 0"));
        tmux.keys(session, {"Space"});
        Screen s;
        ASSERT_TRUE(tmux.wait_screen(session, [](const Screen& sc) { return is_opened(sc, CENTRE); }, s)) << s.dump();
        ASSERT_EQ(::kill(server->pid(), signal), 0);
        server->wait(10s);
        ASSERT_NO_FATAL_FAILURE(
            expect_ended_and_restored(session, work, 1, "gridlark-client: the server closed the connection"));
    }
}

// ------------------------------------------------------ embedded server

TEST_F(Play, EmbeddedServerWithoutOptions) {
    const std::string work = dir.path() + "/e";
    start_client("e", work, {});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("e", "0, 0"));
    Screen s = tmux.screen("e");
    EXPECT_EQ(sidebar_value(s, "Chn: "), "0, 0") << s.dump();
    EXPECT_GE(count_closed(s), VIEW_COLUMNS * VIEW_ROWS - 1) << s.dump();

    tmux.keys("e", {"Space"});
    ASSERT_TRUE(tmux.wait_screen(
        "e", [](const Screen& sc) { return is_opened(sc, CENTRE) && is_opened(sc, {CENTRE_X, CENTRE_Y - 1}); }, s))
        << "Space opened nothing:\n" << s.dump();

    // Chunk borders: the opened squares on x = 0 and y = 0 turn red on b,
    // and back on a second b.
    const ViewCell above{CENTRE_X, CENTRE_Y - 1};  // (0, -1)
    const ViewCell left{CENTRE_X - 1, CENTRE_Y};   // (-1, 0)
    const ViewCell diagonal{CENTRE_X + 1, CENTRE_Y + 1};  // (1, 1), not on a border
    EXPECT_EQ(middle_of(s, above).bg, -1) << s.dump();
    tmux.keys("e", {"b"});
    ASSERT_TRUE(tmux.wait_screen(
        "e", [&](const Screen& sc) { return middle_of(sc, above).bg == 1 && middle_of(sc, left).bg == 1; }, s))
        << "no chunk border shown:\n" << s.dump();
    EXPECT_NE(middle_of(s, diagonal).bg, 1) << "a square off the border is highlighted";
    tmux.keys("e", {"b"});
    ASSERT_TRUE(tmux.wait_screen("e", [&](const Screen& sc) { return middle_of(sc, above).bg == -1; }, s))
        << s.dump();

    // Up to the top line and one more: the view scrolls by 10.
    tmux.keys("e", std::vector<std::string>(13, "Up"));
    ASSERT_TRUE(tmux.wait_screen("e", [](const Screen& sc) { return sidebar_value(sc, "Pos: ") == "0, -22"; }, s))
        << s.dump();
    EXPECT_EQ(sidebar_value(s, "Chn: "), "0, -2");
    EXPECT_TRUE(brackets_at(s, {CENTRE_X, 0})) << s.dump();

    // 0 goes back to the origin, centred.
    tmux.keys("e", {"0"});
    ASSERT_TRUE(tmux.wait_screen(
        "e",
        [](const Screen& sc) {
            return sidebar_value(sc, "Pos: ") == "0, 0" && brackets_at(sc, CENTRE) && is_opened(sc, CENTRE);
        },
        s))
        << s.dump();

    // Right to the last column and one more, then c recentres there.
    tmux.keys("e", std::vector<std::string>(10, "Right"));
    ASSERT_TRUE(tmux.wait_screen("e", [](const Screen& sc) { return sidebar_value(sc, "Pos: ") == "19, 0"; }, s))
        << s.dump();
    EXPECT_EQ(sidebar_value(s, "Chn: "), "1, 0");
    EXPECT_TRUE(brackets_at(s, {VIEW_COLUMNS - 1, CENTRE_Y})) << s.dump();
    tmux.keys("e", {"c"});
    ASSERT_TRUE(tmux.wait_screen(
        "e",
        [](const Screen& sc) {
            return sidebar_value(sc, "Pos: ") == "19, 0" && brackets_at(sc, CENTRE) &&
                   !brackets_at(sc, {VIEW_COLUMNS - 1, CENTRE_Y});
        },
        s))
        << s.dump();

    // Capital Q does nothing; q quits.
    tmux.keys("e", {"Q"});
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(exit_status(work).has_value()) << "Q ended the game";
    EXPECT_TRUE(tmux.screen("e").contains("GRIDLARKSOMNIA"));
    tmux.keys("e", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("e", work, 0));
    // Without --world nothing but our own files is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "client.pid" || name == "stty.txt" || name == "exit.txt") << "left behind: " << name;
    }
}

TEST_F(Play, EmbeddedServerKeepsItsWorldFile) {
    // --world: the embedded server keeps the board in its world store, and
    // a later game on that world shows it again.
    const std::string first = dir.path() + "/first";
    const std::string second = dir.path() + "/second";
    const std::string world = dir.path() + "/world.db";
    start_client("w1", first, {"--world", world, "--density", "0.05", "--variation", "0"});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("w1", "0, 0"));
    tmux.keys("w1", {"Space"});
    Screen before, after;
    ASSERT_TRUE(tmux.wait_screen(
        "w1", [](const Screen& s) { return is_opened(s, CENTRE) && count_opened(s) >= 9; }, before))
        << before.dump();
    ASSERT_TRUE(wait_until([&] {
        const Screen again = tmux.screen("w1");
        std::this_thread::sleep_for(300ms);
        before = tmux.screen("w1");
        return same_board(again, before);
    }));
    tmux.keys("w1", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("w1", first, 0));
    ASSERT_TRUE(file_exists(world)) << "no world store made";

    start_client("w2", second, {"--world", world});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("w2", "0, 0"));
    ASSERT_TRUE(tmux.wait_screen("w2", [&](const Screen& s) { return same_board(before, s); }, after))
        << "before:\n" << before.dump() << "after:\n" << after.dump();
    tmux.keys("w2", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("w2", second, 0));
}

TEST_F(Play, AWorldThatCannotBeSavedEndsWithOneAndSaysWhy) {
    // The world store stops taking writes during the game (a file size
    // limit lowered under the client): the game goes on, and its end says
    // that the world could not be kept.
    const std::string work = dir.path() + "/u";
    const std::string world = dir.path() + "/world.db";
    start_client("u", work, {"--world", world});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("u", "0, 0"));
    const pid_t client = std::atoi(read_file(work + "/client.pid").c_str());
    ASSERT_GT(client, 1);
    // The limit holds for every write past it, not only for growing a file:
    // the write-ahead log is written again from its start after each
    // checkpoint, so a limit at the files' sizes would still take writes.
    rlimit full{};
    full.rlim_cur = 1024;
    full.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(::prlimit(client, RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
    tmux.keys("u", {"Space"});
    Screen s;
    ASSERT_TRUE(tmux.wait_screen("u", [](const Screen& sc) { return is_opened(sc, CENTRE); }, s)) << s.dump();
    tmux.keys("u", {"q"});
    ASSERT_TRUE(wait_until([&] { return exit_status(work).has_value(); }, 20s));
    const std::string farewell = last_words("u", "EXIT=1");
    EXPECT_EQ(farewell.rfind("gridlark-client: the world could not be saved to " + world + ": ", 0), 0u) << farewell;
    EXPECT_NE(farewell.find("changed chunks could not be written: "), std::string::npos) << farewell;
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("u", work, 1, farewell));
}

// The messages of a log file: "[time] [severity] text" as "severity|text".
std::vector<std::string> logged(const std::string& path) {
    std::vector<std::string> messages;
    std::istringstream in(read_file(path));
    static const std::regex record("^\\[[^\\]]*\\] \\[([a-z]+)\\] (.*)$");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, record)) messages.push_back(m[1].str() + "|" + m[2].str());
    return messages;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Play, PictureKeyLogsWhereThePictureWentOrWhyNot) {
    const std::string work = dir.path() + "/p";
    const std::string log = dir.path() + "/client.log";
    std::filesystem::create_directories(work + "/board.png");  // in the way
    start_client("p", work, {"--log", log});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("p", "0, 0"));

    tmux.keys("p", {"p"});
    const std::string refused = "error|Could not save the board picture: board.png: Is a directory";
    ASSERT_TRUE(wait_until([&] { return has(logged(log), refused); })) << read_file(log);

    std::filesystem::remove(work + "/board.png");
    tmux.keys("p", {"p"});
    const std::string saved =
        "info|Saved the board picture to " + std::filesystem::canonical(work).string() + "/board.png";
    ASSERT_TRUE(wait_until([&] { return has(logged(log), saved); })) << read_file(log);
    EXPECT_TRUE(inspect_png(work + "/board.png").decodes);

    tmux.keys("p", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("p", work, 0));
}

TEST_F(Play, ResizedTerminalKeepsThePositionCentred) {
    const std::string work = dir.path() + "/r";
    start_client("r", work, {});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("r", "0, 0"));
    tmux.keys("r", {"Right", "Right", "Right", "Down", "Down"});
    Screen s;
    ASSERT_TRUE(tmux.wait_screen("r", [](const Screen& sc) { return sidebar_value(sc, "Pos: ") == "3, 2"; }, s))
        << s.dump();

    // 100 by 30: the board view is 79 columns (26 squares) by 30 lines, the
    // cursor in its middle at view (13, 15), the sidebar from column 80. A
    // key (x does nothing) is sent on each poll, so that the new size is
    // taken up however late the resize signal arrives.
    tmux.resize("r", 100, 30);
    const auto resized = [](const Screen& sc) {
        return sc.text(0, 80, 20).find("GRIDLARKSOMNIA") != std::string::npos && sidebar_value(sc, "Pos: ") == "3, 2" &&
               sc.at(39, 15).ch == "[" && sc.at(41, 15).ch == "]";
    };
    ASSERT_TRUE(wait_until([&] {
        tmux.keys("r", {"x"});
        s = tmux.screen("r", 100, 30);
        return resized(s);
    })) << s.dump();
    EXPECT_EQ(sidebar_value(s, "Chn: "), "0, 0");
    // Closed squares reach the 26th square column (75-77), nothing beyond.
    EXPECT_EQ(s.at(76, 0).bg, 7) << s.dump();
    EXPECT_EQ(s.at(78, 0).bg, -1) << s.dump();

    // Back to 80 by 24: the cursor is centred again on the same square.
    tmux.resize("r", 80, 24);
    ASSERT_TRUE(tmux.wait_screen(
        "r",
        [&](const Screen& sc) {
            tmux.keys("r", {"x"});
            return sc.text(0, SIDEBAR_COLUMN, 20).find("GRIDLARKSOMNIA") != std::string::npos &&
                   sidebar_value(sc, "Pos: ") == "3, 2" && brackets_at(sc, CENTRE);
        },
        s))
        << s.dump();
    tmux.keys("r", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("r", work, 0));
}

TEST_F(Play, TerminationSignalEndsTheGameCleanly) {
    const std::string work = dir.path() + "/t";
    start_client("t", work, {});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("t", "0, 0"));
    const pid_t pid = std::atoi(read_file(work + "/client.pid").c_str());
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("t", work, 0));
}

TEST_F(Play, ResizeIsFollowedWithoutAKey) {
    const std::string work = dir.path() + "/s";
    start_client("s", work, {});
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("s", "0, 0"));
    tmux.keys("s", {"Left", "Left", "Up"});
    Screen s;
    ASSERT_TRUE(tmux.wait_screen("s", [](const Screen& sc) { return sidebar_value(sc, "Pos: ") == "-2, -1"; }, s))
        << s.dump();
    tmux.resize("s", 90, 30);
    // 90 by 30: board view 69 columns (23 squares), cursor at view (11, 15).
    ASSERT_TRUE(wait_until([&] {
        s = tmux.screen("s", 90, 30);
        return s.text(0, 70, 20).find("GRIDLARKSOMNIA") != std::string::npos &&
               sidebar_value(s, "Pos: ") == "-2, -1" && s.at(33, 15).ch == "[" && s.at(35, 15).ch == "]";
    })) << s.dump();
    EXPECT_EQ(sidebar_value(s, "Chn: "), "-1, -1");
    tmux.keys("s", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("s", work, 0));
}

// ------------------------------------------------------------ no server

TEST_F(Play, NoServerListeningExitsWithOneAndRestoresTheTerminal) {
    RefusingPort refusing;
    const std::string work = dir.path() + "/n";
    const std::string port_text = std::to_string(refusing.port());
    start_client("n", work, {"--host", "127.0.0.1", "--port", port_text});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored(
        "n", work, 1, "gridlark-client: could not connect to 127.0.0.1:" + port_text + ": Connection refused"));
}

TEST_F(Play, SomethingElseListeningIsNotTakenForAGameServer) {
    // Silent: the client waits its five seconds for a WELCOME. Redis-like:
    // an error line for the join frame, then the end of the connection.
    for (const std::string& reply : {std::string(), std::string("-ERR unknown command\r\n")}) {
        SCOPED_TRACE(reply.empty() ? "silent" : "answers an error");
        ForeignServer foreign(reply);
        const std::string session = reply.empty() ? "silent" : "error";
        const std::string work = dir.path() + "/" + session;
        const std::string port_text = std::to_string(foreign.port());
        start_client(session, work, {"--host", "127.0.0.1", "--port", port_text});
        ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored(
            session, work, 1, "gridlark-client: 127.0.0.1:" + port_text + " did not answer as a game server"));
    }
}

// ------------------------------------------------- names and scores

// Text of a status line (0 or 1) under the board view, trailing blanks
// removed.
std::string status_line(const Screen& s, int line) {
    std::string text = s.text(ROWS - 2 + line, 0, SIDEBAR_COLUMN - 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A world where every square holds a mine but the 3x3 block the first open
// clears: the first open at (0, 0) reveals that block (9 points), and (2, 0)
// is a mine.
TEST_F(Play, StatusLinesTellScoresNewsAndTheRanking) {
    const std::string work = dir.path() + "/named";
    const std::string world = work + "/world.db";
    const std::vector<std::string> args{"--name", "tester", "--density", "1", "--variation", "0", "--world", world};
    start_client("n", work, args, true);
    Screen s;
    // The two lines are drawn one after the other: wait for both.
    ASSERT_TRUE(tmux.wait_screen("n",
                                 [](const Screen& sc) {
                                     return status_line(sc, 1) == "Welcome, tester" &&
                                            status_line(sc, 0) == "tester  0 points  1 online  0 opened  0 mines  0 flags";
                                 },
                                 s))
        << s.dump();
    // The board view gave up two lines; the sidebar kept its place.
    EXPECT_TRUE(s.contains("GRIDLARKSOMNIA"));
    EXPECT_EQ(left_of(s, {CENTRE_X, 11}).ch, "[") << s.dump();

    tmux.keys("n", {"Space"});
    ASSERT_TRUE(tmux.wait_screen(
        "n", [](const Screen& sc) { return status_line(sc, 0) == "tester  9 points  1 online  9 opened  0 mines  0 flags"; },
        s))
        << s.dump();
    tmux.keys("n", {"Right", "Right", "Space"});
    ASSERT_TRUE(tmux.wait_screen("n",
                                 [](const Screen& sc) {
                                     return status_line(sc, 1) == "You opened a mine at (2, 0): -50" &&
                                            status_line(sc, 0) == "tester  -41 points  1 online  9 opened  1 mines  0 flags";
                                 },
                                 s))
        << s.dump();

    tmux.keys("n", {"p"});
    const std::string saved = "Saved the picture to " + std::filesystem::canonical(work).string() + "/board.png";
    ASSERT_TRUE(tmux.wait_screen("n", [&](const Screen& sc) { return status_line(sc, 1) == saved.substr(0, 59); }, s))
        << s.dump();

    tmux.keys("n", {"r"});
    ASSERT_TRUE(tmux.wait_screen("n", [](const Screen& sc) { return sc.contains("RANKING (r closes)"); }, s))
        << s.dump();
    EXPECT_TRUE(s.contains(" 1. tester ")) << s.dump();
    EXPECT_TRUE(s.contains("You: place 1 with -41 points")) << s.dump();
    tmux.keys("n", {"r"});
    ASSERT_TRUE(tmux.wait_screen("n", [](const Screen& sc) { return !sc.contains("RANKING"); }, s)) << s.dump();

    tmux.keys("n", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("n", work, 0));

    // Back on the same world with the same token: the same player, where
    // it left.
    std::filesystem::remove(work + "/exit.txt");
    start_client("back", work, args, true);
    ASSERT_TRUE(tmux.wait_screen("back",
                                 [](const Screen& sc) {
                                     return status_line(sc, 1) == "Welcome back, tester" &&
                                            status_line(sc, 0) == "tester  -41 points  1 online  9 opened  1 mines  0 flags";
                                 },
                                 s))
        << s.dump();
    ASSERT_TRUE(tmux.wait_screen("back", [](const Screen& sc) { return sidebar_value(sc, "Pos: ") == "2, 0"; }, s))
        << s.dump();
    tmux.keys("back", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("back", work, 0));
}

// Two named players side by side on a world of mines but the 3x3 block a
// first open clears: ben hears of amy's mine; ben's picture cannot be
// saved (a directory is in the way) and his status line says why; a client
// with amy's token takes over, and the first amy ends saying so.
TEST_F(Play, NeighboursHearOfAMineAndATokenTakesOver) {
    ASSERT_NO_FATAL_FAILURE(start_server("1"));
    const std::string amy = dir.path() + "/amy", ben = dir.path() + "/ben", amy_again = dir.path() + "/amy-again";
    const auto with_name = [&](const std::string& name) {
        return std::vector<std::string>{"--host", "127.0.0.1", "--port", port, "--name", name};
    };
    std::filesystem::create_directories(ben + "/board.png");
    start_client("amy", amy, with_name("amy"), true);
    start_client("ben", ben, with_name("ben"), true);
    Screen s;
    ASSERT_TRUE(tmux.wait_screen("amy", [](const Screen& sc) { return status_line(sc, 1) == "Welcome, amy"; }, s))
        << s.dump();
    ASSERT_TRUE(tmux.wait_screen("ben", [](const Screen& sc) { return status_line(sc, 1) == "Welcome, ben"; }, s))
        << s.dump();

    tmux.keys("amy", {"Space"});
    ASSERT_TRUE(tmux.wait_screen(
        "amy", [](const Screen& sc) { return status_line(sc, 0).rfind("amy  9 points  ", 0) == 0; }, s))
        << s.dump();
    tmux.keys("amy", {"Right", "Right", "Space"});
    ASSERT_TRUE(tmux.wait_screen(
        "ben", [](const Screen& sc) { return status_line(sc, 1) == "amy opened a mine at (2, 0): -50"; }, s))
        << s.dump();
    ASSERT_TRUE(tmux.wait_screen(
        "ben",
        [](const Screen& sc) { return status_line(sc, 0) == "ben  0 points  2 online  0 opened  0 mines  0 flags"; }, s))
        << s.dump();

    tmux.keys("ben", {"p"});
    ASSERT_TRUE(tmux.wait_screen(
        "ben",
        [](const Screen& sc) { return status_line(sc, 1) == "Could not save the picture: board.png: Is a directory"; },
        s))
        << s.dump();

    std::filesystem::create_directories(amy_again);
    std::filesystem::copy(amy + "/data", amy_again + "/data", std::filesystem::copy_options::recursive);
    start_client("amy-again", amy_again, with_name("amy"), true);
    // The two lines are drawn one after the other: wait for both.
    ASSERT_TRUE(tmux.wait_screen("amy-again",
                                 [](const Screen& sc) {
                                     return status_line(sc, 1) == "Welcome back, amy" &&
                                            status_line(sc, 0).rfind("amy  -41 points  ", 0) == 0;
                                 },
                                 s))
        << s.dump();
    ASSERT_NO_FATAL_FAILURE(
        expect_ended_and_restored("amy", amy, 1, "gridlark-client: another client joined as this player"));

    for (const auto& [session, work] : {std::pair{"ben", ben}, std::pair{"amy-again", amy_again}}) {
        tmux.keys(session, {"q"});
        ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored(session, work, 0));
    }
}

// Far more opens at once than the server's budget of actions: the status
// line says why the last ones were not taken.
TEST_F(Play, ActionsOverTheBudgetAreExplained) {
    const std::string work = dir.path() + "/fast";
    start_client("fast", work, {"--name", "quick"}, true);
    Screen s;
    ASSERT_TRUE(tmux.wait_screen("fast", [](const Screen& sc) { return status_line(sc, 1) == "Welcome, quick"; }, s))
        << s.dump();
    // The server takes 100 at once, then 50 a second; it drops the rest
    // (and closes a connection after 256 dropped).
    tmux.keys("fast", std::vector<std::string>(240, "Space"));
    ASSERT_TRUE(tmux.wait_screen(
        "fast",
        [](const Screen& sc) { return status_line(sc, 1) == "Your last action was not taken: too many actions at once"; },
        s))
        << s.dump();
    tmux.keys("fast", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("fast", work, 0));
}

// A server that does not know the extension skips the Hello: the client
// then plays the plain game, on the plain screen, and asks for nothing
// more (r is just a key it does not bind).
TEST_F(TwoPlayers, ANamedClientPlaysOnAServerWithoutTheExtension) {
    HelloStrippingRelay plain_server(std::stoi(port));
    const std::string work = dir.path() + "/named-on-plain";
    start_client("n", work, {"--host", "127.0.0.1", "--port", std::to_string(plain_server.port()), "--name", "x"},
                 true);
    ASSERT_NO_FATAL_FAILURE(expect_game_screen("n", "0, 0"));
    EXPECT_EQ(plain_server.stripped(), 1);
    tmux.keys("n", {"Space", "r"});
    Screen s;
    ASSERT_TRUE(tmux.wait_screen("n", [](const Screen& sc) { return is_opened(sc, CENTRE) && count_opened(sc) >= 9; }, s))
        << s.dump();
    // The board reaches the last line, and the cursor stayed in the middle
    // of all 24: no status lines.
    EXPECT_TRUE(brackets_at(s, CENTRE)) << s.dump();
    EXPECT_FALSE(s.contains("points")) << s.dump();
    EXPECT_FALSE(s.contains("Welcome")) << s.dump();
    EXPECT_FALSE(s.contains("RANKING")) << s.dump();
    tmux.keys("n", {"q"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_and_restored("n", work, 0));
}

// ----------------------------------------------------- the command line

class CommandLine : public ::testing::Test {
protected:
    int run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        const int status = run_program(argv, dir.path() + "/out", dir.path() + "/err");
        out = read_file(dir.path() + "/out");
        err = read_file(dir.path() + "/err");
        return status;
    }
    TempDir dir;
    std::string out;
    std::string err;
};

TEST_F(CommandLine, UnreadableWorldFileStopsTheStart) {
    const std::string world = dir.path() + "/world.json";
    std::ofstream(world) << "this is not a saved game";
    EXPECT_EQ(run({"--world", world}), 1);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(read_file(world), "this is not a saved game") << "the world file was overwritten";
}

TEST_F(CommandLine, BadNamesAreRefusedWithTheReason) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(25, 'n'), "the name is longer than 24 characters"},
        {"esc\x1b[2J", "the name holds a control character"},
        {"bad\xff", "the name is not valid UTF-8"},
    };
    for (const auto& [name, problem] : cases) {
        SCOPED_TRACE(problem);
        EXPECT_EQ(run({"--name", name}), 2);
        EXPECT_EQ(err, "gridlark-client: --name: " + problem + "\n(--help lists the options)\n");
    }
}

TEST_F(CommandLine, AWorldInAMissingDirectoryStopsTheStart) {
    const std::string world = dir.path() + "/missing/world.db";
    EXPECT_EQ(run({"--world", world}), 1);
    EXPECT_EQ(err, "gridlark-client: cannot start the game server: cannot open world '" + world +
                       "': No such file or directory\n");
}

}  // namespace
