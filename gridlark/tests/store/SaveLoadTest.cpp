#include <gk/SaveLoad.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogCapture.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A chunk whose byte form starts with head, the rest zero.
gk::Chunk chunk_from(const std::string& head) {
    std::string bytes(gk::Chunk::BYTE_SIZE, '\0');
    bytes.replace(0, head.size(), head);
    gk::Chunk chunk;
    chunk.deserialize(bytes.data());
    return chunk;
}

std::string bytes_of(const gk::Chunk& chunk) {
    std::unique_ptr<char[]> data(chunk.serialize());
    return std::string(data.get(), gk::Chunk::BYTE_SIZE);
}

gk::Game game_with(const std::vector<std::pair<gk::Coordinates, gk::Chunk>>& chunks) {
    gk::Board board;
    for (const auto& [c, chunk] : chunks) board.add_chunk(c, chunk);
    return gk::Game(std::move(board));
}

// Chunk coordinates to byte form, for comparing whole boards.
std::map<std::pair<int, int>, std::string> contents(const gk::Board& board) {
    std::map<std::pair<int, int>, std::string> out;
    for (const auto& [c, chunk] : board.get_chunks()) out[{c.x(), c.y()}] = bytes_of(chunk);
    return out;
}

class SaveLoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "gk-saveload-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// --- the writer's exact bytes ----------------------------------------------

const std::string ZEROS = repeat("\\u0000", 256);

TEST_F(SaveLoad, WritesTheExactCompactLayout) {
    struct Case {
        const char* name;
        std::vector<std::pair<gk::Coordinates, gk::Chunk>> chunks;
        std::string expected;
    };
    const Case cases[] = {
        {"no chunks", {}, R"({"version":1})"},
        {"two empty chunks",
         {{{0, 0}, gk::Chunk::CHUNK_EMPTY}, {{-1, 0}, gk::Chunk::CHUNK_EMPTY}},
         R"({"chunks":{"-1:0":")" + ZEROS + R"(","0:0":")" + ZEROS + R"("},"version":1})"},
        {"quote, tab, number 8 and control byte",
         {{{2, -7}, chunk_from("\x22\x09\x81\x1a")}},
         R"({"chunks":{"2:-7":"\"\t)" "\x81" R"(\u001a)" + repeat("\\u0000", 252) + R"("},"version":1})"},
        {"keys in byte order",
         {{{1, 0}, gk::Chunk::CHUNK_EMPTY},
          {{10, 0}, gk::Chunk::CHUNK_EMPTY},
          {{-1, 0}, gk::Chunk::CHUNK_EMPTY},
          {{0, 0}, gk::Chunk::CHUNK_EMPTY}},
         R"({"chunks":{"-1:0":")" + ZEROS + R"(","0:0":")" + ZEROS + R"(","10:0":")" + ZEROS + R"(","1:0":")" +
             ZEROS + R"("},"version":1})"},
        {"extreme keys",
         {{{INT_MIN, INT_MAX}, gk::Chunk::CHUNK_EMPTY}},
         R"({"chunks":{"-2147483648:2147483647":")" + ZEROS + R"("},"version":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gk::Saver::saveGame(game_with(c.chunks), path("save.json")));
        EXPECT_EQ(read("save.json"), c.expected);
    }
}

// The escape of every byte value, as the file format defines it.
std::string escaped(unsigned char b) {
    switch (b) {
    case 0x22: return "\\\"";
    case 0x5c: return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0a: return "\\n";
    case 0x0c: return "\\f";
    case 0x0d: return "\\r";
    default: break;
    }
    if (b < 0x20) {
        const char* hex = "0123456789abcdef";
        return "\\u00"s + hex[b >> 4] + hex[b & 15];
    }
    return std::string(1, static_cast<char>(b));
}

TEST_F(SaveLoad, EscapesEveryByteValueAsTheFormatSays) {
    std::string bytes;
    std::string expected_string;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
        expected_string += escaped(static_cast<unsigned char>(b));
    }
    ASSERT_TRUE(gk::Saver::saveGame(game_with({{{0, 0}, chunk_from(bytes)}}), path("all.json")));
    EXPECT_EQ(read("all.json"), R"({"chunks":{"0:0":")" + expected_string + R"("},"version":1})");

    auto loaded = gk::Loader::loadGame(path("all.json"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(bytes_of(loaded->board.get_chunks().at({0, 0})), bytes);
}

// --- round trips -------------------------------------------------------------

TEST_F(SaveLoad, RoundTripsBoardsByteForByte) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(255 - b));
    const std::vector<std::vector<std::pair<gk::Coordinates, gk::Chunk>>> boards = {
        {},
        {{{-1, 0}, chunk_from("\x01\x11\x21")}, {{0, 0}, chunk_from(every_byte)}, {{10, -3}, chunk_from("\x81\x91\xff")}},
        {{{INT_MIN, INT_MIN}, chunk_from("\x02")}, {{INT_MAX, -1}, chunk_from("\x22\x22")}},
    };
    for (const auto& chunks : boards) {
        const gk::Game game = game_with(chunks);
        ASSERT_TRUE(gk::Saver::saveGame(game, path("round.json")));
        auto loaded = gk::Loader::loadGame(path("round.json"));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(contents(loaded->board), contents(game.board));
    }
}

// --- the reader on other layouts -------------------------------------------

TEST_F(SaveLoad, ReadsEveryJsonLayout) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::pair<int, int>, std::string> expected;  // chunk -> its first bytes, rest zero
    };
        const Case cases[] = {
        {"empty board", R"({"version":1})", {}},
        {"null chunks", R"({"chunks":null,"version":1})", {}},
        {"empty chunks", R"({"chunks":{},"version":1})", {}},
        {"whitespace and reversed members",
         " \n\t{ \"version\" : 1 ,\r\n \"chunks\" : { \"3:-2\" : \"\\u0001" + repeat("\\u0000", 255) + "\" } }\n ",
         {{{3, -2}, "\x01"}}},
        {"every short escape",
         R"({"version":1,"chunks":{"0:0":"\"\\\/\b\f\n\r\t)" + repeat("\\u0000", 248) + R"("}})",
         {{{0, 0}, "\"\\/\b\f\n\r\t"}}},
        {"hex escapes of either case",
         R"({"version":1,"chunks":{"0:0":"\u001A\u001a\u0041\u007F)" + repeat("\\u0000", 252) + R"("}})",
         {{{0, 0}, "\x1a\x1a\x41\x7f"}}},
        {"higher code points as UTF-8, surrogate pairs joined",
         R"({"version":1,"chunks":{"0:0":"\u20AC\ud83d\ude00)" + repeat("\\u0000", 249) + R"("}})",
         {{{0, 0}, "\xe2\x82\xac\xf0\x9f\x98\x80"}}},
        {"raw high bytes", "{\"version\":1,\"chunks\":{\"0:0\":\"\x81\xff\xc3\xa9" + repeat("\\u0000", 252) + "\"}}",
         {{{0, 0}, "\x81\xff\xc3\xa9"}}},
        {"fractional version truncated", R"({"version":1.5,"chunks":{"1:1":")" + ZEROS + R"("}})", {{{1, 1}, ""}}},
        {"exponent version", R"({"version":1e0})", {}},
        {"keys with blanks and signs",
         R"({"version":1,"chunks":{" 7:8":")" + ZEROS + R"(","+4: -5":")" + ZEROS + R"(","6:9x":")" + ZEROS +
             R"("}})",
         {{{7, 8}, ""}, {{4, -5}, ""}, {{6, 9}, ""}}},
        {"longer chunk string keeps its first 256 bytes",
         R"({"version":1,"chunks":{"0:0":"\t)" + ZEROS + R"(\"\"\""}})", {{{0, 0}, "\t"}}},
        // Both keys name (0, 0); members are taken in key order, so "0:0" replaces "00:0".
        {"later key in byte order wins",
         R"({"version":1,"chunks":{"0:0":"\u0002)" + repeat("\\u0000", 255) + R"(","00:0":"\u0001)" +
             repeat("\\u0000", 255) + R"("}})",
         {{{0, 0}, "\x02"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("in.json", c.text);
        auto loaded = gk::Loader::loadGame(path("in.json"));
        ASSERT_TRUE(loaded);
        std::map<std::pair<int, int>, std::string> expected;
        for (const auto& [key, head] : c.expected) expected[key] = bytes_of(chunk_from(head));
        EXPECT_EQ(contents(loaded->board), expected);
    }
}

TEST_F(SaveLoad, EscapesOfLatin1CodePointsReadAsSingleBytes) {
    // The writer never escapes bytes 0x80 to 0xFF; an escaped one is taken
    // as the byte of that value, the same as the raw byte.
    write("in.json", R"({"version":1,"chunks":{"0:0":"\u0081\u00FF)" + repeat("\\u0000", 254) + R"("}})");
    auto loaded = gk::Loader::loadGame(path("in.json"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(bytes_of(loaded->board.get_chunks().at({0, 0})), bytes_of(chunk_from("\x81\xff")));
}

// --- files that are no save file --------------------------------------------

template <class Expected>
void expect_load_throws(const std::string& file, const char* name) {
    SCOPED_TRACE(name);
    LogCapture log;
    EXPECT_THROW(gk::Loader::loadGame(file), Expected);
    EXPECT_EQ(log.text(), "");
}

TEST_F(SaveLoad, RejectsTextThatIsNoSaveFile) {
    struct Case {
        const char* name;
        std::string text;
        void (*check)(const std::string&, const char*);
    };
    const std::string chunk = "\"" + ZEROS + "\"";
    const Case cases[] = {
        {"empty file", "", expect_load_throws<json::parse_error>},
        {"not JSON", "version 1", expect_load_throws<json::parse_error>},
        {"truncated", R"({"version":1,"chunks":{"0:0":"\u00)", expect_load_throws<json::parse_error>},
        {"raw control byte in a string", "{\"version\":1,\"chunks\":{\"0:0\":\"\x01\"}}",
         expect_load_throws<json::parse_error>},
        {"raw high byte outside strings", "{\"version\":1\x81}", expect_load_throws<json::parse_error>},
        {"trailing text", R"({"version":1} {})", expect_load_throws<json::parse_error>},
        {"top level is an array", "[1]", expect_load_throws<json::type_error>},
        {"version missing", R"({"chunks":{}})", expect_load_throws<json::out_of_range>},
        {"version is a string", R"({"version":"1"})", expect_load_throws<json::type_error>},
        {"version is a boolean", R"({"version":true})", expect_load_throws<json::type_error>},
        {"chunks is an array", R"({"version":1,"chunks":[]})", expect_load_throws<json::type_error>},
        {"chunk is a number", R"({"version":1,"chunks":{"0:0":5}})", expect_load_throws<json::type_error>},
        {"key without x digits", R"({"version":1,"chunks":{"a:1":)" + chunk + "}}",
         expect_load_throws<std::invalid_argument>},
        {"key without y digits", R"({"version":1,"chunks":{"1:":)" + chunk + "}}",
         expect_load_throws<std::invalid_argument>},
        {"key without colon", R"({"version":1,"chunks":{"12":)" + chunk + "}}",
         expect_load_throws<std::invalid_argument>},
        {"key beyond int", R"({"version":1,"chunks":{"2147483648:0":)" + chunk + "}}",
         expect_load_throws<std::out_of_range>},
    };
    for (const Case& c : cases) {
        write("bad.json", c.text);
        c.check(path("bad.json"), c.name);
    }
}

TEST_F(SaveLoad, RefusesAChunkShorterThan256BytesNamingItsKey) {
    struct Case {
        std::string key;
        std::string value;
    };
    const Case cases[] = {
        {"0:0", ""},
        {"-3:12", repeat("\\u0000", 255)},
        // 255 characters that widen to more than 256 bytes in the parser's
        // hands must still count as 255 bytes.
        {"5:5", repeat("\x81", 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A good chunk sorts first, so a half-built list would exist.
        write("short.json", R"({"version":1,"chunks":{"-0:0":")" + ZEROS + R"(",")" + c.key + R"(":")" +
                                c.value + R"("}})");
        try {
            gk::Loader::loadGame(path("short.json"));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("'" + c.key + "'"), std::string::npos) << e.what();
        } catch (const std::invalid_argument& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// --- logged outcomes ----------------------------------------------------------

TEST_F(SaveLoad, RefusesOtherVersionsWithTheirLogLine) {
    struct Case {
        std::string version;
        std::string logged;
    };
    const Case cases[] = {
        {"2", "2"},
        {"0", "0"},
        {"-1", "-1"},
        {"0.9", "0"},
        {"2.99", "2"},
        {"-1.5", "-1"},
        // Beyond int: refused, the version clamped, never wrapped round to 1.
        {"4294967297", "2147483647"},
        {"-4294967295", "-2147483648"},
        {"1e300", "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        write("v.json", R"({"chunks":{},"version":)" + c.version + "}");
        LogCapture log;
        EXPECT_FALSE(gk::Loader::loadGame(path("v.json")));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error|[Loader] Save game uses GK_FORMAT_VERSION " +
                                                        c.logged + ", instead of required 1"});
    }
}

TEST_F(SaveLoad, LogsEachChunkWrittenAndTheLoad) {
    const gk::Game game = game_with({{{-1, 0}, gk::Chunk::CHUNK_EMPTY}, {{4, 5}, gk::Chunk::CHUNK_EMPTY}});
    LogCapture log;
    ASSERT_TRUE(gk::Saver::saveGame(game, path("log.json")));
    ASSERT_TRUE(gk::Loader::loadGame(path("log.json")));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    // Chunks are logged in the list's own order, which is unspecified.
    std::sort(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "info|[Saver] Writing chunk -1:0 to save file.",
                         "info|[Saver] Writing chunk 4:5 to save file.",
                         "info|[Saver] Game saved.",
                         "info|[Loader] Successfully loaded savegame '" + path("log.json") + "'!",
                     }));
}

TEST_F(SaveLoad, MissingFileIsLoggedAndGivesNoGame) {
    LogCapture log;
    EXPECT_FALSE(gk::Loader::loadGame(path("absent.json")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error|[Loader] Unable to open savegame, does '" +
                                                    path("absent.json") + "' exist?"});
}

TEST_F(SaveLoad, UnopenableTargetsAreLoggedAndWriteNothing) {
    fs::create_directory(dir_ / "subdir");
    const std::string targets[] = {path("no/such/dir/save.json"), path("subdir"), path("subdir") + "/", ""};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        LogCapture log;
        EXPECT_FALSE(gk::Saver::saveGame(game_with({}), target));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "error|[Saver] Unable to open game for saving, do you have permissions to open '" + target +
                      "'?"});
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"subdir"});
    EXPECT_TRUE(fs::is_empty(dir_ / "subdir"));
}

TEST_F(SaveLoad, AFailingWriteIsReportedAndKeepsTheEarlierSave) {
    // Only the size limit of a child process makes the write itself fail
    // whoever runs the test; a big board needs far more than the limit.
    const gk::Game small = game_with({{{0, 0}, gk::Chunk::CHUNK_EMPTY}});
    ASSERT_TRUE(gk::Saver::saveGame(small, path("save.json")));
    const std::string before = read("save.json");
    ASSERT_LT(before.size(), 4096u);

    std::vector<std::pair<gk::Coordinates, gk::Chunk>> chunks;
    for (int i = 0; i < 64; ++i) chunks.push_back({{i, i}, gk::Chunk::CHUNK_EMPTY});
    const gk::Game big = game_with(chunks);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string logged;
        bool saved;
        {
            LogCapture log;
            saved = gk::Saver::saveGame(big, path("save.json"));
            logged = log.lines().empty() ? "" : log.lines().back();
        }
        (void)!::write(pipe_fds[1], logged.data(), logged.size());
        ::_exit(saved ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string logged;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) logged.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "saveGame reported success";
    EXPECT_EQ(logged, "error|[Saver] Unable to write save file '" + path("save.json") + "': File too large");
    EXPECT_EQ(read("save.json"), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"save.json"});  // no temporary file left
}

TEST_F(SaveLoad, AFullDeviceIsAWriteFailure) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    LogCapture log;
    EXPECT_FALSE(gk::Saver::saveGame(game_with({}), "/dev/full"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "error|[Saver] Unable to write save file '/dev/full': No space left on device"});
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
}

TEST_F(SaveLoad, ReplacingASaveKeepsItsModeAndLinks) {
    ASSERT_TRUE(gk::Saver::saveGame(game_with({{{0, 0}, gk::Chunk::CHUNK_EMPTY}}), path("real.json")));
    ASSERT_EQ(::chmod(path("real.json").c_str(), 0640), 0);
    fs::create_symlink("real.json", dir_ / "link.json");

    ASSERT_TRUE(gk::Saver::saveGame(game_with({}), path("link.json")));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read("real.json"), R"({"version":1})");
    struct stat st {};
    ASSERT_EQ(::stat(path("real.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

}  // namespace
