/*
 * Keeps the player's secret token on disk and turns messages of the players extension into text
 * for the screen and the log. The token is raw bytes in memory and lowercase hex in its file;
 * token_path chooses the place, and load_or_make_token reads the file or creates it. The text
 * functions keep no state and leave names as they came, so their results have to pass through
 * printable before they are drawn. hide_token works on finished log lines, separately from the
 * rest.
 */
#include "PlayerExtension.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include <sodium.h>

#include <gk/world/PlayerNames.h>

namespace gk::client {

using gk::message::News;

namespace {

// Reads errno, so it must be called before any other call that could change it.
std::string system_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Accepts lowercase digits only, which is the form sodium_bin2hex writes; the same token in
// capitals is refused.
bool is_hex_token(const std::string& text) {
    if (text.size() != 2 * gk::server::TOKEN_BYTES) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Expects text that passed is_hex_token, since std::stoi throws on a pair that is no number. Each
// two digits make one byte: "1f" becomes 31.
std::string token_from_hex(const std::string& hex) {
    std::string token(gk::server::TOKEN_BYTES, '\0');
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return token;
}

// Makes `dir` and its missing parents; the last one private to the user.
void make_directory(const std::string& dir) {
    // Starting at 1 skips the leading slash: /a/b/c makes /a, then /a/b, and the last part follows
    // after the loop. Directories that exist are accepted and keep their mode.
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        const std::string parent = dir.substr(0, at);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(system_error("cannot make", parent));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(system_error("cannot make", dir));
}

}  // namespace

std::string token_path() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative path is passed over, as it would name a different token file for each working
    // directory.
    if (data_home && data_home[0] == '/') return std::string(data_home) + "/gridlark/token";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share/gridlark/token";
    return "";
}

// Makes a new token only when the file does not exist. An unreadable or malformed file is an error
// and stays untouched, because a fresh token would make the user a different player. The path must
// contain a slash, as its directory is cut off at the last one.
std::string load_or_make_token(const std::string& path) {
    if (path.empty()) throw std::runtime_error("neither XDG_DATA_HOME nor HOME names a directory");
    const int existing = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (existing >= 0) {
        // Room for 64 digits, a newline and a closing zero. Reading up to 65 bytes lets a 65th
        // digit show up and fail the length check.
        char text[2 * gk::server::TOKEN_BYTES + 2] = {};
        const ssize_t got = ::read(existing, text, sizeof text - 1);
        ::close(existing);
        std::string hex(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        if (!hex.empty() && hex.back() == '\n') hex.pop_back();
        if (!is_hex_token(hex)) throw std::runtime_error(path + " does not hold a token (64 hex digits)");
        return token_from_hex(hex);
    }
    if (errno != ENOENT) throw std::runtime_error(system_error("cannot read", path));

    make_directory(path.substr(0, path.rfind('/')));
    // A return of 1 means the library was already initialised, so only negative values are
    // failures.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    std::string token(gk::server::TOKEN_BYTES, '\0');
    randombytes_buf(token.data(), token.size());
    char hex[2 * gk::server::TOKEN_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    const std::string text = std::string(hex) + "\n";
    // Written aside and moved in place: a token file is whole or absent.
    const std::string aside = path + ".new";
    // O_TRUNC clears what an interrupted run may have left under this name.
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(system_error("cannot write", aside));
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty file.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close and unlink may overwrite errno, which the message below still needs.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(aside.c_str());
        errno = saved;
        throw std::runtime_error(system_error("cannot write", aside));
    }
    if (::rename(aside.c_str(), path.c_str()) != 0) throw std::runtime_error(system_error("cannot write", path));
    return token;
}

// Asks the user database first and USER second. The result has passed name_problem or is the fixed
// fallback.
std::string login_name() {
    std::string name;
    if (const passwd* entry = ::getpwuid(::geteuid())) name = entry->pw_name;
    if (name.empty())
        if (const char* user = std::getenv("USER")) name = user;
    if (name.empty() || !gk::server::name_problem(name).empty()) return "player";
    return name;
}

std::string stats_text(const gk::message::PlayerState& s) {
    return s.name() + "  " + std::to_string(s.score()) + " points  " + std::to_string(s.online()) + " online  " +
           std::to_string(s.opens()) + " opened  " + std::to_string(s.mines()) + " mines  " +
           std::to_string(s.flags()) + " flags";
}

// A penalty of zero leaves the cost out. An own mine at 3, -2 with penalty 10 reads "You opened a
// mine at (3, -2): -10".
std::string news_text(const News& news) {
    const std::string at = "(" + std::to_string(news.x()) + ", " + std::to_string(news.y()) + ")";
    const std::string cost = news.penalty() ? ": -" + std::to_string(news.penalty()) : "";
    switch (news.kind()) {
        case News::MINE:
            return (news.own() ? "You" : news.name()) + " opened a mine at " + at + cost;
        case News::DROPPED: {
            std::string why;
            switch (news.reason()) {
                case News::WORLD_UNAVAILABLE: why = "the world is unavailable"; break;
                case News::TOO_FAR: why = "it was too far from your cursor"; break;
                case News::TOO_FAST: why = "too many actions at once"; break;
                case News::WORLD_FULL: why = "the world is full there"; break;
            }
            return "Your last action was not taken: " + why;
        }
        default:
            return "";
    }
}

std::vector<std::string> ranking_lines(const gk::message::Ranking& ranking) {
    std::vector<std::string> lines{"RANKING (r closes)", ""};
    std::size_t widest = 0;
    for (const auto& entry : ranking.top()) widest = std::max(widest, std::to_string(entry.score()).size());
    for (int i = 0; i < ranking.top_size(); ++i) {
        const auto& entry = ranking.top(i);
        std::string place = std::to_string(i + 1) + ".";
        // Right-aligns places up to 99: " 7." and "12.". The min keeps the unsigned subtraction
        // from wrapping at "100.", which is four long.
        place.insert(0, 3 - std::min<std::size_t>(3, place.size()), ' ');
        std::string score = std::to_string(entry.score());
        score.insert(0, widest - score.size(), ' ');
        std::string name = entry.name();
        // Names are at most 24 characters; pad by characters, not bytes.
        std::size_t characters = 0;
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx; skipping them
        // counts a two-byte letter once.
        for (unsigned char c : name)
            if ((c & 0xC0) != 0x80) ++characters;
        name.append(characters < gk::server::MAX_NAME_CHARACTERS ? gk::server::MAX_NAME_CHARACTERS - characters : 0,
                    ' ');
        lines.push_back(place + " " + name + " " + score);
    }
    if (ranking.top_size() == 0) lines.push_back("nobody has a score yet");
    lines.push_back("");
    lines.push_back(ranking.own_rank() > 0 ? "You: place " + std::to_string(ranking.own_rank()) + " with " +
                                                 std::to_string(ranking.own_score()) + " points"
                                           : "You: no score yet");
    return lines;
}

// Decodes by the current locale, so that must be set before the call. A bad or cut-off sequence
// costs one '?' and one byte, then decoding starts afresh at the next byte.
std::wstring printable(const std::string& text) {
    std::wstring out;
    std::mbstate_t state{};
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        wchar_t c = 0;
        const std::size_t used = std::mbrtowc(&c, at, static_cast<std::size_t>(end - at), &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            out += L'?';
            state = std::mbstate_t{};
            ++at;
            continue;
        }
        out += gk::server::acts_on_terminal(static_cast<std::uint32_t>(c)) ? L'?' : c;
        // mbrtowc returns 0 for a zero byte; without the step of 1 the loop would never end.
        at += used == 0 ? 1 : used;
    }
    return out;
}

// Copies the line piece by piece around each token field. A value x\"y is hidden as a whole, since
// the escaped quote does not end it.
std::string hide_token(const std::string& line) {
    static const std::string field = "token: \"";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = line.find(field); at != std::string::npos; at = line.find(field, from)) {
        out.append(line, from, at - from);
        out += "token: <hidden>";
        // Past the closing quote; escaped characters inside are skipped whole.
        std::size_t i = at + field.size();
        while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        // With no closing quote, i ends at or past the end of the line. The min then hides the
        // whole rest and keeps the final append from throwing.
        from = std::min(line.size(), i + 1);
    }
    out.append(line, from, std::string::npos);
    return out;
}

}  // namespace gk::client
