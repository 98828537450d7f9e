/*
 * Decides whether a player's name may be used, and turns a token into the hex SHA-256 digest that
 * stands for it. A name is decoded one UTF-8 character at a time, so its length counts characters,
 * not bytes, and each character is checked before it can reach a terminal.
 */
#include <gk/world/PlayerNames.h>

#include <sodium.h>

#include <cstdint>
#include <stdexcept>

namespace gk::server {

namespace {

// Decodes the UTF-8 character at `at`, advancing it; false on a malformed,
// overlong or surrogate sequence, or one beyond U+10FFFF.
bool next_code_point(const std::string& s, std::size_t& at, std::uint32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    int extra;
    std::uint32_t least;
    if (lead < 0x80) {
        cp = lead;
        ++at;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F, extra = 1, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F, extra = 2, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07, extra = 3, least = 0x10000;
    } else {
        return false;
    }
    // The lead byte and all its continuation bytes must lie within the string, or the loop would
    // read past its end.
    if (s.size() - at <= static_cast<std::size_t>(extra)) return false;
    for (int i = 1; i <= extra; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // `least` catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
    // reach.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    at += extra + 1;
    return true;
}

}  // namespace

bool acts_on_terminal(std::uint32_t cp) {
    // Besides the control codes, this covers the line and paragraph separators and the marks that
    // change text direction.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string name_problem(const std::string& name) {
    if (name.empty()) return "the name is empty";
    std::size_t characters = 0;
    bool only_blanks = true;
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t cp = 0;
        if (!next_code_point(name, at, cp)) return "the name is not valid UTF-8";
        if (acts_on_terminal(cp)) return "the name holds a control character";
        // The no-break space and the ideographic space count as blanks too.
        if (cp != ' ' && cp != 0xA0 && cp != 0x3000) only_blanks = false;
        ++characters;
    }
    // Checked after the loop, so a long name with a control character is refused for that
    // character.
    if (characters > MAX_NAME_CHARACTERS)
        return "the name is longer than " + std::to_string(MAX_NAME_CHARACTERS) + " characters";
    if (only_blanks) return "the name is only blanks";
    return "";
}

std::string token_key(const std::string& token) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    // Two digits for each digest byte, and the closing NUL that sodium_bin2hex writes.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace gk::server
