#include <gk/savefile/ByteString.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
namespace bs = gk::bytestring;

std::string all_bytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

struct Pair {
    std::string raw;
    std::string wide;
};

TEST(ByteString, WidensHighBytesAndNarrowsThemBack) {
    const Pair cases[] = {
        {"", ""},
        {"plain ascii \x01\x7f", "plain ascii \x01\x7f"},
        {"\x80", "\xc2\x80"},
        {"\xbf", "\xc2\xbf"},
        {"\xc0", "\xc3\x80"},
        {"\xff", "\xc3\xbf"},
        {"a\x81z\xc3", "a\xc2\x81z\xc3\x83"},
        // Raw UTF-8 of U+00E9 is two raw bytes, each widened on its own.
        {"\xc3\xa9", "\xc3\x83\xc2\xa9"},
        {"\0\x81\0"s, "\0\xc2\x81\0"s},
    };
    for (const Pair& c : cases) {
        EXPECT_EQ(bs::widen(c.raw), c.wide) << "raw of " << c.raw.size() << " bytes";
        EXPECT_EQ(bs::narrow(c.wide), c.raw) << "wide of " << c.wide.size() << " bytes";
    }
}

TEST(ByteString, EveryByteValueSurvivesTheRoundTrip) {
    const std::string bytes = all_bytes();
    const std::string wide = bs::widen(bytes);
    EXPECT_EQ(wide.size(), 128u + 2 * 128u);
    EXPECT_EQ(bs::narrow(wide), bytes);
}

TEST(ByteString, NarrowKeepsHigherCodePointsAndStrayBytes) {
    const Pair cases[] = {
        {"\xe2\x82\xac", "\xe2\x82\xac"},          // U+20AC stays three bytes
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600 stays four bytes
        {"\xc4\x80", "\xc4\x80"},                  // U+0100, first code point past the bridge
        {"x\xc2", "x\xc2"},                        // lone lead byte at the end
        {"\xc3Z", "\xc3Z"},                        // lead byte without continuation
    };
    for (const Pair& c : cases) EXPECT_EQ(bs::narrow(c.wide), c.raw);
}

TEST(ByteString, WideningBufYieldsTheWidenedSource) {
    // Large enough to cross the buffer's batches several times.
    std::string source;
    for (int i = 0; i < 1000; ++i) source += all_bytes();
    std::istringstream in(source);
    gk::bytestring::WideningBuf widening(*in.rdbuf());
    std::istream wide(&widening);
    std::ostringstream got;
    got << wide.rdbuf();
    EXPECT_EQ(got.str(), bs::widen(source));
}

// Inside strings, a \u escape above U+007F becomes its UTF-8 bytes, widened,
// so that the parser's string narrows to them; everything else is widened
// as it stands and left for the parser to decode or refuse.
TEST(ByteString, WideningBufSpellsOutEscapesAboveAscii) {
    struct Case {
        const char* name;
        std::string source;
        std::string expected;  // before widening
    };
    const std::string long_run(64 * 1024 - 3, 'a');  // puts the escape across two reads
    const Case cases[] = {
        {"U+00E9", R"("\u00e9")", "\"\xc3\xa9\""},
        {"upper-case digits", R"("\u00C9x")", "\"\xc3\x89x\""},
        {"the euro sign", R"("\u20ac")", "\"\xe2\x82\xac\""},
        {"a surrogate pair", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"a raw high byte beside the escape of its value", "\"\xe9\\u00e9\"", "\"\xe9\xc3\xa9\""},
        {"below U+0080, left to the parser", R"("\u0041\u007f")", R"("\u0041\u007f")"},
        {"outside a string", R"({\u00e9})", R"({\u00e9})"},
        {"an escaped backslash before u", R"("\\u00e9")", R"("\\u00e9")"},
        {"an escaped quote keeps the string open", R"("\"\u00e9")", "\"\\\"\xc3\xa9\""},
        {"a lone high surrogate", R"("\ud83d")", R"("\ud83d")"},
        {"a high surrogate before another escape", R"("\ud83d\n")", R"("\ud83d\n")"},
        {"a high surrogate before a letter", R"("\ud83dx")", R"("\ud83dx")"},
        {"a high surrogate before no low one", R"("\ud83d\u0041")", R"("\ud83d\u0041")"},
        {"a lone low surrogate", R"("\ude00")", R"("\ude00")"},
        {"a bad hex digit", R"("\u00g9")", R"("\u00g9")"},
        {"cut short by the end", R"("\u00e)", R"("\u00e)"},
        {"an escape across two reads", "\"" + long_run + R"(\u00e9")", "\"" + long_run + "\xc3\xa9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.source);
        gk::bytestring::WideningBuf widening(*in.rdbuf());
        std::istream wide(&widening);
        std::ostringstream got;
        got << wide.rdbuf();
        EXPECT_EQ(got.str(), bs::widen(c.expected));
    }
}

TEST(ByteString, NarrowingBufJoinsPairsSplitAcrossWrites) {
    std::string written;
    bs::NarrowingBuf narrowing([&written](const char* data, std::size_t size) {
        written.append(data, size);
        return true;
    });
    std::ostream out(&narrowing);
    const std::string wide = bs::widen(all_bytes());
    // First a pair whose lead byte is the last one the 64 KiB batch holds,
    // then byte by byte, then one large write that
    // overflows the batch many times.
    const std::string filler((std::size_t(1) << 16) - 1, 'a');
    out << filler << "\xc2\x81";
    for (char c : wide) out.put(c);
    std::string big;
    for (int i = 0; i < 1000; ++i) big += wide;
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
    out << "\xc2";  // a lead byte with no partner is passed on at the end
    out.flush();
    ASSERT_TRUE(out.good());
    std::string expected = filler + "\x81" + all_bytes();
    for (int i = 0; i < 1000; ++i) expected += all_bytes();
    expected += "\xc2";
    EXPECT_EQ(written, expected);
}

TEST(ByteString, NarrowingBufReportsAFailingSink) {
    int calls = 0;
    bs::NarrowingBuf narrowing([&calls](const char*, std::size_t) {
        ++calls;
        return false;
    });
    std::ostream out(&narrowing);
    out << "abc";
    EXPECT_TRUE(out.good());  // nothing has reached the sink yet
    out.flush();
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(calls, 1);
}

}  // namespace
