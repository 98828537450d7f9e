/*
 * Checks which names are accepted, the exact reason given for each refusal, and the digest made
 * from a token. The expected texts are written out in full, so a change of wording or of the
 * length limit shows up here.
 */
#include <gk/world/PlayerNames.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using gk::server::name_problem;
using gk::server::token_key;

TEST(PlayerNames, AcceptsShortPrintableText) {
    // Both 24-character names sit exactly on the limit; the one of two-byte characters would fail
    // if bytes were counted.
    for (const std::string& name : std::vector<std::string>{"a", "alice", "Zoë", "名前", "two words", "x-y_z.1", std::string(24, 'n'),
                                   "ñññññññññññññññññññññññ\xc3\xb1" /* 24 two-byte characters */}) {
        // An empty problem means the name is accepted.
        EXPECT_EQ(name_problem(name), "") << name;
    }
}

TEST(PlayerNames, RefusesWithTheReason) {
    struct Case {
        std::string name;
        std::string problem;
    };
    const std::string too_long = "the name is longer than 24 characters";
    const std::string control = "the name holds a control character";
    const std::string not_utf8 = "the name is not valid UTF-8";
    // The string with a NUL is given its length, or it would end at the NUL. The "rtl" literal is
    // split because the 'e' of "evil" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"", "the name is empty"},
        {"   ", "the name is only blanks"},
        {std::string(25, 'n'), too_long},
        {"ñññññññññññññññññññññññññ", too_long},  // 25 characters in 50 bytes
        {"tab\there", control},
        {"bell\a", control},
        {"esc\x1b[2J", control},
        {std::string("nul\0x", 5), control},
        {"del\x7f", control},
        {"c1\xc2\x9b", control},                    // U+009B, the one-byte CSI
        {"rtl\xe2\x80\xae" "evil", control},        // U+202E
        {"line\xe2\x80\xa8sep", control},           // U+2028
        {"\xff", not_utf8},
        {"cut\xc3", not_utf8},                      // a sequence cut short
        {"\xc0\xaf", not_utf8},                     // overlong '/'
        {"\xed\xa0\x80", not_utf8},                 // a surrogate
        {"\xf4\x90\x80\x80", not_utf8},             // beyond U+10FFFF
        {"\x80", not_utf8},                         // a continuation byte alone
    };
    for (const Case& c : cases) EXPECT_EQ(name_problem(c.name), c.problem) << c.name;
}

TEST(PlayerNames, TokenKeyIsTheHexSha256) {
    // SHA-256("abc"), the standard's own example.
    EXPECT_EQ(token_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Tokens of equal length that differ only in content must get different keys.
    EXPECT_NE(token_key(std::string(32, '\1')), token_key(std::string(32, '\2')));
}

}  // namespace
