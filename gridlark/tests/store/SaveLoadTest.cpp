/*
 * Checks how gk::Saver and gk::Loader turn a Game into a JSON save file and back, down to exact
 * bytes, log lines and exception kinds, using real files, pipes and devices. Chunks are built from
 * a few leading bytes and compared as whole byte forms, so a test states just the bytes it cares
 * about. Tests that read saves compare the loader with the fast reader and the JSON library path
 * run separately, and expect one answer. Tests that save over something look at inodes, modes,
 * owners and directory listings to tell a replaced file from one written in place. Conditions that
 * would harm the test process, such as lost rights, size limits, mounts and held locks, are set up
 * in forked children that report through pipes.
 */
#include <gk/SaveLoad.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gk/savefile/SaveFileReader.h>

#include <gk/testing/LogCapture.h>

namespace {

using namespace std::string_literals;
using gk::test::LogCapture;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A chunk whose byte form starts with head, the rest zero.
gk::Chunk chunk_from(const std::string& head) {
    // The buffer has the full BYTE_SIZE because deserialize gets a bare pointer with no length.
    // The replace below keeps that size as long as head is no longer than the chunk. A head given
    // as a plain literal ends at its first NUL, so one with zero bytes inside must be passed as a
    // std::string.
    std::string bytes(gk::Chunk::BYTE_SIZE, '\0');
    bytes.replace(0, head.size(), head);
    gk::Chunk chunk;
    chunk.deserialize(bytes.data());
    return chunk;
}

std::string bytes_of(const gk::Chunk& chunk) {
    // The caller owns the array that serialize hands back, so the unique_ptr frees it. The length
    // is given explicitly on the next line because the bytes are mostly zeros and a plain char*
    // conversion would stop at the first one.
    std::unique_ptr<char[]> data(chunk.serialize());
    return std::string(data.get(), gk::Chunk::BYTE_SIZE);
}

gk::Game game_with(const std::vector<std::pair<gk::Coordinates, gk::Chunk>>& chunks) {
    gk::Board board;
    for (const auto& [c, chunk] : chunks) board.add_chunk(c, chunk);
    return gk::Game(std::move(board));
}

using Contents = std::map<std::pair<int, int>, std::string>;

// Chunk coordinates to byte form, for comparing whole boards.
Contents contents(const gk::Board& board) {
    // The map sorts by coordinates, so two boards compare equal whatever order their chunk
    // containers iterate in.
    Contents out;
    for (const auto& [c, chunk] : board.get_chunks()) out[{c.x(), c.y()}] = bytes_of(chunk);
    return out;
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

// The writer's text of a chunk whose byte form starts with head.
std::string chunk_text(const std::string& head) {
    std::string text;
    for (char b : bytes_of(chunk_from(head))) text += escaped(static_cast<unsigned char>(b));
    return text;
}

// Gives each test a fresh directory, so tests can reuse plain names like save.json, and a listing
// of the directory shows whether a save left a temporary file behind.
class SaveLoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "gk-saveload-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so pattern must be writable and is
        // read only afterwards. The directory it makes has mode 0700, which tests that switch to
        // another user have to widen.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Deleting an entry needs write permission on the directory holding it, so the rights are
    // restored before remove_all. The check uses symlink_status so that links, among them the loop
    // one test makes, are not followed.
    void TearDown() override {
        // A test may have left a directory without write permission.
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.symlink_status().type() == fs::file_type::directory)
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A file that cannot be opened reads as an empty string, so a missing save shows up as a
    // failed comparison and not as an error here.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the caller goes on. Existing content is cut off first.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order. Expected lists in the tests must therefore be
        // in byte order too.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> entries() const { return entries(dir_); }

    fs::path dir_;
};

// Runs fn in a child process and hands back the text it returns, or
// nullopt-like "" with *skipped set when the child could not be set up.
// With as_nobody the child first gives up root's rights (uid and gid
// 65534), so that file permissions bind it as they bind any user.
std::string in_child(const std::function<std::string()>& fn, bool as_nobody, std::string* skipped) {
    // The result comes back through a pipe because the child works on a copy of memory: variables
    // fn changes, and gtest failures recorded inside it, stay in the child. What a test wants to
    // check must therefore be in the returned text or on disk.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        *skipped = "no pipe";
        return "";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        *skipped = "no fork";
        return "";
    }
    // The child leaves through _exit further down, so it neither returns into the test runner nor
    // runs the exit handlers and stream flushes it copied from the parent.
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string result;
        // The user id goes last, since a process that has given up root can no longer change its
        // groups. When the tests do not run as root the condition is false, and fn runs as the
        // current user.
        if (as_nobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            result = "SKIP:cannot drop root's rights in the child";
        } else {
            result = fn();
        }
        (void)!::write(pipe_fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    // Reading ends when the last write end is closed, which is why the parent closed its own copy
    // first; otherwise this loop would wait forever. Reading comes before waitpid so that a child
    // with a long result cannot block on a full pipe while the parent waits for it to exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crash or a non-zero exit is a test failure and not a reason to skip, so the skip text is
    // left empty here. On plain success *skipped is not written at all, so callers must pass in an
    // empty string.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *skipped = "";
        ADD_FAILURE() << "the child process failed";
        return "";
    }
    // Matches the marker at position 0 only. Text such as "SKIP:no fork" is cut after its five
    // marker characters, leaving "no fork" as the reason.
    if (text.rfind("SKIP:", 0) == 0) {
        *skipped = text.substr(5);
        return "";
    }
    return text;
}

// --- the writer's exact bytes ----------------------------------------------

const std::string ZEROS = repeat("\\u0000", 256);

// Compares the saved file with literal text, which pins the absence of whitespace, the order of
// members, and the missing "chunks" member for an empty board.
TEST_F(SaveLoad, WritesTheExactCompactLayout) {
    struct Case {
        const char* name;
        std::vector<std::pair<gk::Coordinates, gk::Chunk>> chunks;
        std::string expected;
    };
    // Keys sort as strings, not as numbers: "10:0" comes before "1:0" because at the second
    // character '0' (0x30) is less than ':' (0x3a), and '-' (0x2d) puts "-1:0" ahead of both.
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
        // The cases share one file name, so each save after the first goes over an earlier one.
        // Where a one-chunk case follows a longer one, leftover old text at the end would break
        // the comparison.
        ASSERT_TRUE(gk::Saver::saveGame(game_with(c.chunks), path("save.json")));
        EXPECT_EQ(read("save.json"), c.expected);
    }
}

TEST_F(SaveLoad, EscapesEveryByteValueAsTheFormatSays) {
    std::string bytes;
    std::string expected_string;
    // The 256 values fill one chunk exactly, with the byte at index b equal to b. The same string
    // then serves to check the written text and, after loading, the bytes read back.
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

// --- reading -----------------------------------------------------------------

// The two readers on their own.
boost::optional<Contents> read_fast(const std::string& file) {
    // An empty optional means the fast reader declined the text. It is distinct from an empty
    // Contents, which is what a board without chunks gives.
    gk::save_file::InputFile in(file);
    auto board = gk::save_file::read_writer_layout(in);
    if (!board) return boost::none;
    return contents(*board);
}

// The library path alone: the loader on the same text after a blank, which
// the fast path declines.
Contents read_with_library(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // The copy lies beside the original and stays until the fixture removes its directory. A
    // leading blank is legal JSON whitespace, so the document keeps its meaning while its first
    // byte no longer fits the writer's layout.
    const std::string copy = file + ".blank-first";
    std::ofstream(copy, std::ios::binary) << ' ' << in.rdbuf();
    // Exceptions pass through to the caller, which lets the table test compare how this path
    // refuses a text with how the normal one does.
    const auto loaded = gk::Loader::loadGame(copy);
    EXPECT_TRUE(loaded);
    return loaded ? contents(loaded->board) : Contents{};
}

TEST_F(SaveLoad, RoundTripsBoardsByteForByteOnTheFastPath) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(255 - b));
    std::vector<std::pair<gk::Coordinates, gk::Chunk>> many;
    // A fixed seed makes the pseudo-random boards identical on each run, so a failure can be
    // repeated.
    unsigned seed = 7;
    for (int i = 0; i < 3000; ++i) {
        std::string bytes(gk::Chunk::BYTE_SIZE, '\0');
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. The shift by 23 leaves
        // nine bits and the cast keeps the lower eight, so each byte comes from bits 23 to 30 and
        // not from the weakly mixed low bits of such a generator.
        for (char& b : bytes) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
        // x runs from -30 to 30, and y is the row i / 61 with its sign flipped for odd i: 0 gives
        // (-30, 0), 61 gives (-30, -1) and 122 gives (-30, 2). No two values of i share a
        // position, so the board really holds 3000 chunks, with y reaching from -49 to 49.
        many.push_back({{i % 61 - 30, i / 61 * (i % 2 ? -1 : 1)}, chunk_from(bytes)});
    }
    const std::vector<std::vector<std::pair<gk::Coordinates, gk::Chunk>>> boards = {
        {},
        {{{-1, 0}, chunk_from("\x01\x11\x21")}, {{0, 0}, chunk_from(every_byte)}, {{10, -3}, chunk_from("\x81\x91\xff")}},
        {{{INT_MIN, INT_MIN}, chunk_from("\x02")}, {{INT_MAX, -1}, chunk_from("\x22\x22")}, {{0, INT_MIN}, {}}},
        many,
    };
    // Each board is saved once and read three ways, and the three results are compared with the
    // board in memory. Without the separate fast read, a fast path that declined its own writer's
    // files would go unnoticed, since the loader would still give the right answer.
    for (const auto& chunks : boards) {
        SCOPED_TRACE(chunks.size());
        const gk::Game game = game_with(chunks);
        ASSERT_TRUE(gk::Saver::saveGame(game, path("round.json")));
        auto loaded = gk::Loader::loadGame(path("round.json"));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(contents(loaded->board), contents(game.board));
        // What the writer wrote takes the fast path, and the library reads it alike.
        const auto fast = read_fast(path("round.json"));
        ASSERT_TRUE(fast) << "the fast path declined the writer's own file";
        EXPECT_EQ(*fast, contents(game.board));
        EXPECT_EQ(read_with_library(path("round.json")), contents(game.board));
    }
}

// How a load ends: with chunks, or with an exception of one kind whose
// message holds a fragment.
enum class Thrown { nothing, parse_error, type_error, json_out_of_range, invalid_argument, out_of_range, runtime_error };

// Failures print these names in place of bare enum numbers. The return after the switch serves a
// value outside the enum.
const char* name_of(Thrown t) {
    switch (t) {
    case Thrown::nothing: return "nothing";
    case Thrown::parse_error: return "json::parse_error";
    case Thrown::type_error: return "json::type_error";
    case Thrown::json_out_of_range: return "json::out_of_range";
    case Thrown::invalid_argument: return "std::invalid_argument";
    case Thrown::out_of_range: return "std::out_of_range";
    case Thrown::runtime_error: return "std::runtime_error";
    }
    return "?";
}

// Runs fn, telling what it threw and the message.
template <class Fn>
std::pair<Thrown, std::string> outcome_of(Fn fn) {
    // The library's exceptions derive from std::exception through json::exception, so
    // json::out_of_range is not a std::out_of_range, and the two need separate handlers. None of
    // the types listed is a base of another, so no handler hides a later one. Exceptions of other
    // kinds pass on to the test runner.
    try {
        fn();
        return {Thrown::nothing, ""};
    } catch (const json::parse_error& e) {
        return {Thrown::parse_error, e.what()};
    } catch (const json::type_error& e) {
        return {Thrown::type_error, e.what()};
    } catch (const json::out_of_range& e) {
        return {Thrown::json_out_of_range, e.what()};
    } catch (const std::invalid_argument& e) {
        return {Thrown::invalid_argument, e.what()};
    } catch (const std::out_of_range& e) {
        return {Thrown::out_of_range, e.what()};
    } catch (const std::runtime_error& e) {
        return {Thrown::runtime_error, e.what()};
    }
}

// Runs each text through the normal loader, the fast reader and the library path, and requires the
// same chunks or the same kind of exception from the loader and the library. A new case needs to
// say whether the fast reader takes it, since that is checked as well.
TEST_F(SaveLoad, LoadsOrRefusesEachTextAsItShould) {
    struct Case {
        const char* name;
        std::string text;
        // Where two spellings name one chunk, the library hands out members sorted by key bytes,
        // not in text order. " 1:2" begins with 0x20 and sorts before "1:2" (0x31), so the latter
        // is stored last and its byte 01 remains, although it came first in the text. In the same
        // way "0:+0" (0x2b) is followed by "0:-0" (0x2d), which wins.
        Contents expected;  // chunk -> its first bytes, rest zero; when nothing is thrown
        Thrown thrown = Thrown::nothing;
        std::string message = "";  // a fragment of what()
        // False demands that the fast reader decline the text, even one that loads well, such as a
        // text with keys out of order. Whatever it declines is left to the library, which defines
        // the outcome.
        bool fast = false;         // taken by the fast path
    };
    // Unlike ZEROS this includes the quotes, so it can stand as a complete member value after a
    // key.
    const std::string zeros = "\"" + ZEROS + "\"";
    // Fixes fast to false: a faulty text must be declined quietly by the fast reader, so that the
    // exception and its message come from the other path.
    auto refused = [](const char* name, std::string text, Thrown thrown, std::string message) {
        return Case{name, std::move(text), {}, thrown, std::move(message), false};
    };
    // Members in the writer's layout, so that the fast path meets each fault too.
    auto chunks = [&](const std::string& members) { return R"({"chunks":{)" + members + R"(},"version":1})"; };
    const Case cases[] = {
        // The writer's own layout, read on the fast path.
        {"empty board", R"({"version":1})", {}, Thrown::nothing, "", true},
        {"writer layout", R"({"chunks":{"-1:0":")" + chunk_text("\x22\x09\x81") + R"(","0:0":")" + ZEROS +
             R"(","10:0":")" + chunk_text("\xff\x5c\x0d") + R"("},"version":1})",
         {{{-1, 0}, "\x22\x09\x81"}, {{0, 0}, ""}, {{10, 0}, "\xff\x5c\x0d"}}, Thrown::nothing, "", true},
        {"writer layout with other escapes of the same bytes",
         R"({"chunks":{"0:0":"\/\u001A\u0041\u007f)" + repeat("\\u0000", 252) + R"("},"version":1})",
         {{{0, 0}, "/\x1a\x41\x7f"}}, Thrown::nothing, "", true},
        // Any other JSON layout, read by the library.
        {"null chunks", R"({"chunks":null,"version":1})", {}},
        {"empty chunks", R"({"chunks":{},"version":1})", {}},
        {"whitespace and reversed members",
         " \n\t{ \"version\" : 1 ,\r\n \"chunks\" : { \"3:-2\" : \"\\u0001" + repeat("\\u0000", 255) + "\" } }\n ",
         {{{3, -2}, "\x01"}}},
        {"trailing newline", R"({"chunks":{"0:0":")" + ZEROS + R"("},"version":1})" "\n", {{{0, 0}, ""}}},
        {"every short escape", chunks(R"("0:0":"\"\\\/\b\f\n\r\t)" + repeat("\\u0000", 248) + "\""),
         {{{0, 0}, "\"\\/\b\f\n\r\t"}}, Thrown::nothing, "", true},
        {"hex escapes of either case", chunks(R"("0:0":"\u001A\u001a\u0041\u007F)" + repeat("\\u0000", 252) + "\""),
         {{{0, 0}, "\x1a\x1a\x41\x7f"}}, Thrown::nothing, "", true},
        // An escape above U+007F gives its UTF-8 bytes, the first 256 bytes load.
        {"an escape of U+00E9 gives its two UTF-8 bytes",
         chunks(R"("0:0":"\u00e9)" + repeat("\\u0000", 255) + "\""), {{{0, 0}, "\xc3\xa9"}}},
        {"escapes of U+0081 and U+00FF in either case",
         chunks(R"("0:0":"\u0081\u00fF)" + repeat("\\u0000", 254) + "\""), {{{0, 0}, "\xc2\x81\xc3\xbf"}}},
        {"U+0100 escaped", chunks(R"("3:4":"\u0100)" + repeat("\\u0000", 255) + "\""), {{{3, 4}, "\xc4\x80"}}},
        {"the euro sign escaped", chunks(R"("3:4":"\u20AC)" + repeat("\\u0000", 255) + "\""),
         {{{3, 4}, "\xe2\x82\xac"}}},
        {"a surrogate pair joined", chunks(R"("3:4":"\ud83d\ude00)" + repeat("\\u0000", 252) + "\""),
         {{{3, 4}, "\xf0\x9f\x98\x80"}}},
        {"escaped and raw high bytes side by side",
         chunks("\"0:0\":\"\xe9\\u00e9\xe9" + repeat("\\u0000", 252) + "\""), {{{0, 0}, "\xe9\xc3\xa9\xe9"}}},
        {"an escape in a key gives its UTF-8 bytes too, after the digits",
         chunks(R"("1:2\u00e9":)" + zeros), {{{1, 2}, ""}}},
        {"raw high bytes stay single bytes, even where they look like UTF-8",
         chunks("\"0:0\":\"\x81\xff\xc3\xa9\xc4\x80" + repeat("\\u0000", 250) + "\""),
         {{{0, 0}, "\x81\xff\xc3\xa9\xc4\x80"}}, Thrown::nothing, "", true},
        {"fractional version truncated", R"({"version":1.5,"chunks":{"1:1":)" + zeros + "}}", {{{1, 1}, ""}}},
        {"exponent version", R"({"version":1e0})", {}},
        {"keys with blanks, signs and leading zeros",
         chunks(R"(" 7:8":)" + zeros + R"(,"+4: -5":)" + zeros + R"(,"\t007:\n-08":)" + zeros),
         {{{7, 8}, ""}, {{4, -5}, ""}, {{7, -8}, ""}}},
        {"keys out of order", R"({"chunks":{"1:0":)" + zeros + R"(,"0:0":)" + zeros + R"(},"version":1})",
         {{{1, 0}, ""}, {{0, 0}, ""}}},
        {"a later \"chunks\" replaces an earlier one, faults and all",
         R"({"chunks":{"a:b":5},"chunks":{"2:2":)" + zeros + R"(},"version":1})", {{{2, 2}, ""}}},
        {"a later \"version\" replaces an earlier one", R"({"version":2,"version":1})", {}},
        {"other members are ignored",
         R"({"x":{"chunks":[1],"version":"v"},"version":1,"chunks":{"0:0":)" + zeros + R"(},"y":[{}]})",
         {{{0, 0}, ""}}},

        // Text that is no JSON, or JSON of the wrong shape: the library's exceptions.
        refused("empty file", "", Thrown::parse_error, "unexpected end of input"),
        refused("not JSON", "version 1", Thrown::parse_error, "syntax error"),
        refused("truncated", R"({"version":1,"chunks":{"0:0":"\u00)", Thrown::parse_error, "syntax error"),
        refused("raw control byte in a string", "{\"version\":1,\"chunks\":{\"0:0\":\"\x01\"}}", Thrown::parse_error,
                "control character"),
        refused("raw high byte outside strings", "{\"version\":1\x81}", Thrown::parse_error, "syntax error"),
        refused("trailing text", R"({"version":1} {})", Thrown::parse_error, "expected end of input"),
        refused("a number too large for a double", R"({"version":1e400})", Thrown::json_out_of_range,
                "number overflow"),
        refused("top level is an array", "[1]", Thrown::type_error, "cannot use at() with array"),
        refused("top level is a string", R"("x")", Thrown::type_error, "cannot use at() with string"),
        refused("version missing", R"({"chunks":{}})", Thrown::json_out_of_range, "key 'version' not found"),
        refused("version is a string", R"({"version":"1"})", Thrown::type_error, "must be number, but is string"),
        refused("version is a boolean", R"({"version":true})", Thrown::type_error, "must be number, but is boolean"),
        refused("version is an object", R"({"version":{"a":1}})", Thrown::type_error, "must be number, but is object"),
        refused("chunks is an array", R"({"version":1,"chunks":[]})", Thrown::type_error, "actual type is array"),
        refused("chunk is a number", chunks(R"("0:0":5)"), Thrown::type_error, "actual type is number"),
        refused("chunk is an object", chunks(R"("0:0":{"a":"b"})"), Thrown::type_error, "actual type is object"),
        refused("a surrogate escape alone", chunks(R"("0:0":"\ud83d")"), Thrown::parse_error, "surrogate"),

        // Chunk keys that are not two ints.
        refused("key without x digits", chunks(R"("a:1":)" + zeros), Thrown::invalid_argument,
                "chunk key 'a:1' lacks a number before or after its ':'"),
        refused("key without y digits", chunks(R"("1:":)" + zeros), Thrown::invalid_argument,
                "chunk key '1:' lacks a number"),
        refused("key of a colon alone", chunks(R"(":":)" + zeros), Thrown::invalid_argument,
                "chunk key ':' lacks a number"),
        refused("key without colon", chunks(R"("12":)" + zeros), Thrown::invalid_argument,
                "chunk key '12' has no ':'"),
        refused("empty key", chunks(R"("":)" + zeros), Thrown::invalid_argument, "chunk key '' has no ':'"),
        // What follows the digits of a number is ignored.
        {"three numbers", chunks(R"("1:2:3":)" + zeros), {{{1, 2}, ""}}},
        {"letters after the digits", chunks(R"("1x:2y":)" + zeros), {{{1, 2}, ""}}},
        {"a blank after y", chunks(R"("3:-2 ":)" + zeros), {{{3, -2}, ""}}},
        {"a NUL after the digits", chunks(R"("1\u0000:2":)" + zeros), {{{1, 2}, ""}}},
        refused("a NUL before the digits, shown escaped", chunks(R"("\u00001:2":)" + zeros), Thrown::invalid_argument,
                R"(chunk key '\u00001:2' lacks a number)"),
        refused("sign alone", chunks(R"("-:2":)" + zeros), Thrown::invalid_argument,
                "chunk key '-:2' lacks a number"),
        refused("x beyond int", chunks(R"("99999999999:0":)" + zeros), Thrown::out_of_range,
                "chunk key '99999999999:0' has a number out of int range"),
        refused("x just beyond int", chunks(R"("2147483648:0":)" + zeros), Thrown::out_of_range, "'2147483648:0'"),
        refused("y just below int", chunks(R"("0:-2147483649":)" + zeros), Thrown::out_of_range, "'0:-2147483649'"),
        {"the ends of int", chunks(R"("-2147483648:2147483647":)" + zeros), {{{INT_MIN, INT_MAX}, ""}}, Thrown::nothing,
         "", true},
        {"minus zero", chunks(R"("-0:0":)" + zeros), {{{0, 0}, ""}}},
        {"version 1.0", R"({"chunks":{"0:0":)" + zeros + R"(},"version":1.0})", {{{0, 0}, ""}}},

        // Two keys for one chunk: the later member in key order replaces.
        {"a key twice", chunks(R"("1:2":")" + chunk_text("\x01") + R"(","1:2":")" + chunk_text("\x02") + "\""),
         {{{1, 2}, "\x02"}}},
        {"a key twice, first with no string", chunks(R"("1:2":5,"1:2":)" + zeros), {{{1, 2}, ""}}},
        {"a blank before one key",
         chunks(R"("1:2":")" + chunk_text("\x01") + R"("," 1:2":")" + chunk_text("\x02") + "\""),
         {{{1, 2}, "\x01"}}},
        {"a leading zero in one key",
         chunks(R"("1:2":")" + chunk_text("\x01") + R"(","01:2":")" + chunk_text("\x02") + "\""),
         {{{1, 2}, "\x01"}}},
        {"plus and minus zero",
         chunks(R"("0:-0":")" + chunk_text("\x01") + R"(","0:+0":")" + chunk_text("\x02") + "\""),
         {{{0, 0}, "\x01"}}},

        // Chunk strings of other lengths: too short is refused, longer loads its first 256 bytes.
        refused("empty chunk", chunks(R"("0:0":"")"), Thrown::runtime_error, "chunk '0:0' holds 0 bytes, 256 needed"),
        refused("255 bytes", chunks(R"("-3:12":")" + repeat("\\u0000", 255) + "\""), Thrown::runtime_error,
                "chunk '-3:12' holds 255 bytes, 256 needed"),
        refused("255 raw high bytes", chunks("\"5:5\":\"" + repeat("\x81", 255) + "\""), Thrown::runtime_error,
                "chunk '5:5' holds 255 bytes, 256 needed"),
        {"257 bytes", chunks(R"("0:0":"\u0003)" + ZEROS + "\""), {{{0, 0}, "\x03"}}},
        {"300 bytes", chunks(R"("3:4":")" + chunk_text("\x04") + repeat("a", 44) + "\""), {{{3, 4}, "\x04"}}},

        // The first fault in key order is the one reported.
        refused("bad key sorts before a bad value", chunks(R"("1:0":5,"0:x":)" + zeros), Thrown::invalid_argument,
                "'0:x'"),
        refused("short chunk sorts before a bad key", chunks(R"("0:0":"","a:1":)" + zeros), Thrown::runtime_error,
                "chunk '0:0' holds 0 bytes"),
        // A good chunk sorts first, so a half-built board would exist.
        refused("good chunk then a bad one", chunks(R"("-0:0":)" + zeros + R"(,"5:5":"")"), Thrown::runtime_error,
                "chunk '5:5'"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("in.json", c.text);
        // Made anew for each text, before the load, and read only after the three readers have
        // run, so the empty log expected of a refusal covers them all.
        LogCapture log;
        boost::optional<gk::Game> loaded;
        const auto [thrown, message] = outcome_of([&] { loaded = gk::Loader::loadGame(path("in.json")); });
        EXPECT_EQ(name_of(thrown), std::string(name_of(c.thrown))) << message;
        // Cases that throw nothing have an empty fragment, which find locates at position 0 of any
        // string, so the check holds for them too.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;

        // Either reader alone agrees; the fast one only reads the writer's layout.
        const auto fast = read_fast(path("in.json"));
        EXPECT_EQ(fast.has_value(), c.fast);
        Contents library;
        const auto [library_thrown, library_message] =
            outcome_of([&] { library = read_with_library(path("in.json")); });
        // The same exception; a parse error's position moves with the blank.
        EXPECT_EQ(library_thrown, thrown);
        EXPECT_NE(library_message.find(c.message), std::string::npos) << library_message;

        if (c.thrown != Thrown::nothing) {
            EXPECT_EQ(log.text(), "");
            // A refused text has no board to compare, so the checks below are for accepted texts
            // alone.
            continue;
        }
        ASSERT_TRUE(loaded);
        Contents expected;
        // Turns the short heads of the table into full chunks, so that the zero bytes after them
        // are compared as well.
        for (const auto& [key, head] : c.expected) expected[key] = bytes_of(chunk_from(head));
        EXPECT_EQ(contents(loaded->board), expected);
        EXPECT_EQ(library, expected);
        if (fast) {
            EXPECT_EQ(*fast, expected);
        }
    }
}

// Paths that are no regular file are opened and read like any other: a FIFO
// nobody writes to, a directory and an empty device read as empty text (the
// parser's error), without waiting; a pipe with a writer, /dev/stdin and a
// process substitution (/dev/fd/N) are read to their end.
TEST_F(SaveLoad, ReadsWhatIsNoRegularFileAsAPath) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    for (const std::string& p : {path("fifo"), path("dir"), "/dev/null"s}) {
        SCOPED_TRACE(p);
        LogCapture log;
        // A plain blocking open of a FIFO without a writer would hang here, so finishing at all is
        // part of what is tested.
        const auto [thrown, message] = outcome_of([&] { gk::Loader::loadGame(p); });
        EXPECT_EQ(name_of(thrown), std::string(name_of(Thrown::parse_error))) << message;
        EXPECT_NE(message.find("unexpected end of input"), std::string::npos) << message;
        EXPECT_EQ(log.text(), "");
    }
    struct stat st {};
    // The FIFO must still be a FIFO after being read as a save, and it is used again at the end of
    // this test.
    ASSERT_EQ(::stat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The text waits in a pipe whose writer has closed it (it fits in the
    // pipe's buffer), and is read through each path to the pipe.
    const std::string text = R"({"chunks":{"2:3":")" + chunk_text("\x05\x81") + R"("},"version":1})";
    const Contents expected = {{{2, 3}, bytes_of(chunk_from("\x05\x81"))}};
    const auto through_pipe = [&](const std::function<std::string(int read_end)>& path_of, bool as_stdin) {
        int fds[2];
        // If no pipe can be had, the empty result differs from the one expected chunk, so the
        // check fails and does not pass unnoticed.
        if (::pipe(fds) != 0) return Contents{};
        (void)!::write(fds[1], text.data(), text.size());
        ::close(fds[1]);
        // Descriptor 0 belongs to the whole process. It is duplicated before the pipe takes its
        // place and put back after the load; otherwise later tests would be left with a drained
        // pipe as their standard input.
        const int saved_stdin = as_stdin ? ::dup(0) : -1;
        if (as_stdin) ::dup2(fds[0], 0);
        const auto loaded = gk::Loader::loadGame(path_of(fds[0]));
        if (as_stdin) {
            ::dup2(saved_stdin, 0);
            ::close(saved_stdin);
        }
        ::close(fds[0]);
        return loaded ? contents(loaded->board) : Contents{};
    };
    {
        SCOPED_TRACE("a process substitution");
        EXPECT_EQ(through_pipe([](int fd) { return "/dev/fd/" + std::to_string(fd); }, false), expected);
    }
    {
        SCOPED_TRACE("/dev/stdin");
        EXPECT_EQ(through_pipe([](int) { return "/dev/stdin"s; }, true), expected);
    }

    // A named FIFO that was written to: the reader held open here keeps the
    // text in it after its writer has gone.
    const int holder = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    {
        // Opening a FIFO for writing waits for a reader, and the one held open above lets it
        // return at once. The block ends the stream, so the loader finds the text followed by an
        // end and does not wait for more.
        std::ofstream writer(path("fifo"), std::ios::binary);
        writer << text;
    }
    const auto loaded = gk::Loader::loadGame(path("fifo"));
    ::close(holder);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(contents(loaded->board), expected);
}

// --- logged outcomes ----------------------------------------------------------

TEST_F(SaveLoad, RefusesOtherVersionsWithTheirLogLine) {
    struct Case {
        std::string version;
        std::string logged;
    };
    // Fractions are cut toward zero, so 0.9 is reported as 0 and -1.5 as -1. The two large whole
    // numbers are 2^32 + 1 and 1 - 2^32: both would become 1, the accepted version, if merely
    // narrowed to 32 bits, and so they show that the range is checked first.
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
        // The chunks of another version are not looked at.
        write("v.json", R"({"chunks":{"a:b":5},"version":)" + c.version + "}");
        LogCapture log;
        // A different version gives an empty result and a log line, not an exception. The chunk
        // entry in the text has a bad key and a bad value, so reading it before the version check
        // would throw.
        EXPECT_FALSE(gk::Loader::loadGame(path("v.json")));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error|[Loader] Save game uses GK_FORMAT_VERSION " +
                                                        c.logged + ", instead of required 1"});
    }
}

TEST_F(SaveLoad, LogsEachChunkWrittenAndTheLoad) {
    const gk::Game game = game_with({{{4, 5}, gk::Chunk::CHUNK_EMPTY}, {{-1, 0}, gk::Chunk::CHUNK_EMPTY}});
    LogCapture log;
    ASSERT_TRUE(gk::Saver::saveGame(game, path("log.json")));
    ASSERT_TRUE(gk::Loader::loadGame(path("log.json")));
    // Chunks are logged in the order of the board's list, then the save and the load.
    std::vector<std::string> expected;
    // The expected lines come from the very board that was saved, since the order of its container
    // is not fixed by the order in which the chunks were added.
    for (const auto& entry : game.board.get_chunks())
        expected.push_back("info|[Saver] Writing chunk " + std::to_string(entry.first.x()) + ":" +
                           std::to_string(entry.first.y()) + " to save file.");
    expected.push_back("info|[Saver] Game saved.");
    expected.push_back("info|[Loader] Successfully loaded savegame '" + path("log.json") + "'!");
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(SaveLoad, MissingFileIsLoggedAndGivesNoGame) {
    LogCapture log;
    // A file that is not there is an ordinary outcome, an empty result with one log line, whereas
    // unreadable text ends in an exception.
    EXPECT_FALSE(gk::Loader::loadGame(path("absent.json")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error|[Loader] Unable to open savegame, does '" +
                                                    path("absent.json") + "' exist?"});
}

// --- saving over what is there ------------------------------------------------

TEST_F(SaveLoad, UnopenableTargetsAreLoggedAndWriteNothing) {
    fs::create_directory(dir_ / "subdir");
    // The two links point at each other, so resolving either one never reaches a file and opening
    // it fails.
    fs::create_symlink("loop-b", dir_ / "loop-a");
    fs::create_symlink("loop-a", dir_ / "loop-b");
    // A missing parent, a directory with and without a trailing slash, an empty name and a link
    // loop must all end in the same message, which quotes the path just as the caller gave it.
    const std::string targets[] = {path("no/such/dir/save.json"), path("subdir"), path("subdir") + "/", "",
                                   path("loop-a")};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        LogCapture log;
        EXPECT_FALSE(gk::Saver::saveGame(game_with({}), target));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "error|[Saver] Unable to open game for saving, do you have permissions to open '" + target +
                      "'?"});
    }
    // Neither a temporary file nor a half-made target may remain, and the links must not have been
    // replaced.
    EXPECT_EQ(entries(), (std::vector<std::string>{"loop-a", "loop-b", "subdir"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "subdir"));
}

TEST_F(SaveLoad, AFailingWriteIsReportedAndKeepsTheEarlierSave) {
    // Only the size limit of a child process makes the write itself fail
    // whoever runs the test; a big board needs far more than the limit.
    const gk::Game small = game_with({{{0, 0}, gk::Chunk::CHUNK_EMPTY}});
    ASSERT_TRUE(gk::Saver::saveGame(small, path("save.json")));
    const std::string before = read("save.json");
    // The earlier save has to fit below the limit set in the child, so that the size of the new
    // board alone causes the failure.
    ASSERT_LT(before.size(), 4096u);

    std::vector<std::pair<gk::Coordinates, gk::Chunk>> chunks;
    // Every zero byte is written as six characters, so 64 chunks of 256 bytes need 98304
    // characters before keys and quotes, against a limit of 4096.
    for (int i = 0; i < 64; ++i) chunks.push_back({{i, i}, gk::Chunk::CHUNK_EMPTY});
    const gk::Game big = game_with(chunks);

    std::string skipped;
    const std::string result = in_child(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            // Going over the limit raises SIGXFSZ, which by default ends the process. With the
            // signal ignored, as done just above, the write fails with EFBIG instead, and that
            // error's text is the "File too large" expected below. The limit cannot be raised
            // again by an ordinary process, hence the child.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            LogCapture log;
            const bool saved = gk::Saver::saveGame(big, path("save.json"));
            // Only the last log line is returned, since the lines for the chunks may come before
            // the error.
            return (saved ? "saved|"s : "failed|"s) + (log.lines().empty() ? "" : log.lines().back());
        },
        false, &skipped);
    // This child needs no special rights, so being unable to set it up counts as a failure and not
    // as a skip.
    ASSERT_EQ(skipped, "");
    EXPECT_EQ(result, "failed|error|[Saver] Unable to write save file '" + path("save.json") + "': File too large");
    EXPECT_EQ(read("save.json"), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"save.json"});  // no temporary file left
}

TEST_F(SaveLoad, AFullDeviceIsAWriteFailure) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    LogCapture log;
    // /dev/full accepts being opened but refuses written data with ENOSPC. The board is empty, so
    // no chunk lines are logged and the error stands alone.
    EXPECT_FALSE(gk::Saver::saveGame(game_with({}), "/dev/full"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "error|[Saver] Unable to write save file '/dev/full': No space left on device"});
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    // A save that renames a temporary over its target would, when run as root, put a regular file
    // in place of the device node.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
}

// Tells the two ways of saving apart: writing in place keeps the inode number, while renaming a
// temporary over the file brings a new one. The old file still exists while the temporary is made,
// so its number cannot be reused by chance. stat follows links, so a link gives the number of the
// file it leads to.
ino_t inode_of(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
}

TEST_F(SaveLoad, ReplacingASaveKeepsItsModeAndLinks) {
    ASSERT_TRUE(gk::Saver::saveGame(game_with({{{0, 0}, gk::Chunk::CHUNK_EMPTY}}), path("real.json")));
    // With the common umask of 022 a new file would get 0644, so 0640 shows whether the mode was
    // carried over to the replacement.
    ASSERT_EQ(::chmod(path("real.json").c_str(), 0640), 0);
    fs::create_symlink("real.json", dir_ / "link.json");
    const ino_t before = inode_of(path("real.json"));

    // The save goes through the link. The link must survive, and the file it points to must be the
    // one replaced, with its temporary leaving no trace.
    ASSERT_TRUE(gk::Saver::saveGame(game_with({}), path("link.json")));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read("real.json"), R"({"version":1})");
    EXPECT_NE(inode_of(path("real.json")), before) << "not replaced through a temporary file";
    struct stat st {};
    ASSERT_EQ(::stat(path("real.json").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST_F(SaveLoad, ADanglingLinkGetsItsFileMade) {
    fs::create_directory(dir_ / "saves");
    // A relative link target counts from the directory of the link, not from the working
    // directory. The file at its end does not exist yet, and the detour through ".." has to be
    // followed as well.
    fs::create_symlink("saves/../saves/game.json", dir_ / "link.json");
    ASSERT_TRUE(gk::Saver::saveGame(game_with({}), path("link.json")));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read("saves/game.json"), R"({"version":1})");
    EXPECT_EQ(entries(dir_ / "saves"), std::vector<std::string>{"game.json"});
}

TEST_F(SaveLoad, AFileWithSeveralHardLinksStaysOneFile) {
    write("save.json", "old");
    // A rename would give save.json a new inode and leave alias.json with the text "old". Both
    // names must show the new text, so a file with more than one link has to be written in place.
    fs::create_hard_link(dir_ / "save.json", dir_ / "alias.json");
    const ino_t before = inode_of(path("save.json"));

    ASSERT_TRUE(gk::Saver::saveGame(game_with({}), path("save.json")));
    EXPECT_EQ(inode_of(path("save.json")), before);
    EXPECT_EQ(inode_of(path("alias.json")), before);
    EXPECT_EQ(read("alias.json"), R"({"version":1})");
    EXPECT_EQ(fs::hard_link_count(dir_ / "save.json"), 2u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"alias.json", "save.json"}));
}

TEST_F(SaveLoad, KeepsTheOwnerAndGroupOfTheFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file another owner to keep";
    write("save.json", "old");
    // A file made by root would belong to uid 0, so finding 65534 on a new inode shows that the
    // owner and group were copied to the replacement.
    ASSERT_EQ(::chown(path("save.json").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path("save.json").c_str(), 0604), 0);
    const ino_t before = inode_of(path("save.json"));

    ASSERT_TRUE(gk::Saver::saveGame(game_with({}), path("save.json")));
    struct stat st {};
    ASSERT_EQ(::stat(path("save.json").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before) << "not replaced through a temporary file";
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(read("save.json"), R"({"version":1})");
}

TEST_F(SaveLoad, WritesInPlaceWhenTheDirectoryTakesNoNewFile) {
    // Root may create files in any directory; the save runs in a child that
    // gives up root's rights, so the directory binds it.
    fs::create_directory(dir_ / "locked");
    // Writing to an existing file needs permission on the file, whereas making or renaming one
    // needs it on the directory. Mode 0666 on the file and 0555 on its directory leave writing in
    // place as the one way to save.
    const std::string target = (dir_ / "locked" / "save.json").string();
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0666));
    // The fixture's directory starts as 0700, and the child could not pass through it to the
    // target after switching to uid 65534.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ / "locked", fs::perms(0555));
    const ino_t before = inode_of(target);

    std::string skipped;
    const std::string result = in_child(
        [&] {
            // Some environments let a process create files despite the directory's mode. The probe
            // detects this and skips the test, because the save could then replace the file in the
            // usual way.
            const std::string probe = (dir_ / "locked" / "probe").string();
            if (std::ofstream(probe)) {
                ::unlink(probe.c_str());
                return "SKIP:this process may create files in a read-only directory"s;
            }
            return gk::Saver::saveGame(game_with({{{1, 2}, gk::Chunk::CHUNK_EMPTY}}), target) ? "saved"s
                                                                                              : "failed"s;
        },
        true, &skipped);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(result, "saved");
    // The unchanged inode shows that the old file itself was written to.
    EXPECT_EQ(inode_of(target), before);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"chunks":{"1:2":")" + ZEROS + R"("},"version":1})");
    EXPECT_EQ(entries(dir_ / "locked"), std::vector<std::string>{"save.json"});
}

// Where no temporary file can be made beside the target, or renamed over
// it, the save goes into the target in place, as opening it would. Each
// save runs in a child: as another user where the case needs one, in a
// mount namespace of its own for the bind mount, which ends with it.
TEST_F(SaveLoad, WritesInPlaceWhereNoTemporaryCanReplaceTheTarget) {
    struct Case {
        const char* name;
        std::string target;
        // When false the target is not made beforehand, so there is no earlier inode to compare
        // with.
        bool existed;
        bool as_nobody;
        std::string bind_from;  // mounted over target in the child when set
    };
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directory(dir_ / "sticky");
    // With the sticky bit set, an entry can be renamed over only by its owner, the directory's
    // owner or root. A child running as uid 65534 can thus create a temporary here but cannot move
    // it over a file of root's.
    fs::permissions(dir_ / "sticky", fs::perms(01777));
    for (const char* sub : {"bound", "new", "old"}) fs::create_directory(dir_ / sub);
    // A file name may hold 255 bytes on common Linux file systems. The saver's temporaries append
    // ".tmp-", a process id, "-" and a number, so 250 characters grow to at least 258 and the
    // temporary cannot be created, although the target can.
    const Case cases[] = {
        // rename() over a mount point: "Device or resource busy".
        {"a bind-mounted file", path("bound/save.json"), true, false, path("bound/mounted.json")},
        // Another user's writable file in a sticky directory: "Operation not permitted".
        {"another owner's file in a sticky directory", path("sticky/save.json"), true, true, ""},
        // The temporary's name would be longer than a name may be.
        {"a new file with a 250-character name", path("new/" + std::string(250, 'n')), false, false, ""},
        {"a file with a 250-character name", path("old/" + std::string(250, 'o')), true, false, ""},
    };
    const std::string saved_text = R"({"chunks":{"1:2":")" + ZEROS + R"("},"version":1})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existed) {
            std::ofstream(c.target) << "old";
            fs::permissions(c.target, fs::perms(0666));
        }
        if (!c.bind_from.empty()) std::ofstream(c.bind_from) << "mounted";
        const fs::path dir = fs::path(c.target).parent_path();

        std::string skipped;
        const std::string result = in_child(
            [&] {
                // The steps depend on their order: the child first gets its own mount namespace,
                // then makes its mounts private so that nothing spreads back to the parent, and
                // then binds the file over the target. If one fails, the case is skipped with the
                // system's reason.
                if (!c.bind_from.empty() &&
                    (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     ::mount(c.bind_from.c_str(), c.target.c_str(), nullptr, MS_BIND, nullptr) != 0))
                    return "SKIP:cannot bind-mount a file here: "s + std::strerror(errno);
                // Taken after the mount, so for the bind-mounted case it is the inode of the
                // mounted file and not of the one hidden beneath it.
                const ino_t before = c.existed ? inode_of(c.target) : 0;
                LogCapture log;
                const bool saved = gk::Saver::saveGame(game_with({{{1, 2}, gk::Chunk::CHUNK_EMPTY}}), c.target);
                // Read back inside the child, because the mount is visible only in its namespace.
                // Each departure from a plain save is added to the outcome text, so the parent's
                // comparison shows what went wrong.
                std::ifstream in(c.target, std::ios::binary);
                const std::string text(std::istreambuf_iterator<char>(in), {});
                std::string outcome = saved ? "saved" : "failed: " + log.text();
                if (text != saved_text) outcome += "; the target holds '" + text + "'";
                if (c.existed && inode_of(c.target) != before) outcome += "; the target was replaced";
                return outcome;
            },
            c.as_nobody, &skipped);
        // Passes over this case alone. GTEST_SKIP would leave the whole test and drop the cases
        // after it.
        if (!skipped.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << skipped << "\n";
            continue;
        }
        EXPECT_EQ(result, "saved");
        // No temporary file is left behind.
        std::vector<std::string> expected = {fs::path(c.target).filename().string()};
        if (!c.bind_from.empty()) expected.push_back(fs::path(c.bind_from).filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(dir), expected);
        // The mount vanished with the child, so in the parent the target shows its own old content
        // again, and the new text must be looked for in the file that was mounted.
        if (!c.bind_from.empty()) {
            // The save went through the mount into the mounted file.
            std::ifstream in(c.bind_from, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved_text);
        }
        // The target was made by the test process, so its owner must still be that user even
        // though another one saved over it.
        if (c.as_nobody) {
            struct stat st {};
            ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid()) << "the file keeps its owner";
        }
    }
}

// Holds an exclusive flock on a file in a child process, as a save under way
// does, until release() or destruction.
class LockHolder {
public:
    // Returns only once the child has reported on its lock attempt through the ready pipe, so
    // locked() is final afterwards. If a pipe or the fork fails, locked() stays false and callers
    // should check it before relying on the lock.
    explicit LockHolder(const std::string& file) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold_[1]);
            const int fd = ::open(file.c_str(), O_RDONLY);
            // The lock belongs to the child's open file and lasts until the child exits. It must
            // be taken in another process that stays alive, which is what the read below is for.
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(hold_[0], &c, 1);  // returns once the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        // Starts as 'n', so a child that dies before answering, which makes the read return
        // nothing, counts as not locked.
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        locked_ = ok == 'y';
    }
    // Frees the child when a test leaves early, for instance through a failed ASSERT.
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    pid_t pid() const { return child_; }
    // Closing the last write end of the hold pipe ends the child's read and so the child. Waiting
    // for it means the lock is gone when this returns. Setting child_ to -1 makes a second call,
    // such as the destructor's, do nothing.
    void release() {
        if (child_ <= 0) return;
        ::close(hold_[1]);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    // The parent keeps only the write end, index 1. Nothing is ever written to it: its closing is
    // the signal.
    int hold_[2] = {-1, -1};
    pid_t child_ = -1;
    bool locked_ = false;
};

// A temporary is removed when nobody holds its lock, whatever the process
// id in its name says: a save under way on another host or in another
// container has an id that means nothing here, and an id alive here may
// belong to an unrelated process.
TEST_F(SaveLoad, RemovesOnlyTemporariesNobodyHoldsALockOn) {
    // A child that has exited and been waited for leaves an id that no longer belongs to a
    // process, which stands for a writer that crashed.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string d = std::to_string(dead);
    const std::string self = std::to_string(::getpid());

    const std::string held = "save.json.tmp-" + d + "-0";  // a writer elsewhere, its id dead here
    // These must outlive the save: one because its lock is held, the others because their names
    // are not exactly the target's name, ".tmp-", digits, "-" and digits.
    const std::vector<std::string> kept = {
        held,
        "other.json.tmp-" + d + "-0",  // another target's
        "save.json.tmp-" + d,          // not a name the saver makes
        "save.json.tmp-" + d + "-1x",  // nor this
        "save.json.tmp-" + d + "-1-2", // nor this
        "xsave.json.tmp-" + d + "-0",
    };
    // None of these is locked, so they go whether their id is dead, that of this very process, or
    // 1, which is normally alive. A check of process ids would wrongly keep the last two.
    const std::vector<std::string> removed = {"save.json.tmp-" + d + "-17", "save.json.tmp-" + self + "-3",
                                              "save.json.tmp-1-0"};
    for (const auto& name : kept) write(name, "x");
    for (const auto& name : removed) write(name, "x");
    // The lock has to be in place before the save starts, and it is released only after it, so
    // that the cleanup meets it held.
    LockHolder writer(path(held));
    ASSERT_TRUE(writer.locked());

    const bool saved = gk::Saver::saveGame(game_with({}), path("save.json"));
    writer.release();

    ASSERT_TRUE(saved);
    // Listing the whole directory checks both sides at once: the kept names are there, the removed
    // ones are gone, and the save's own temporary has not stayed.
    std::vector<std::string> expected = kept;
    expected.push_back("save.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
}

}  // namespace
