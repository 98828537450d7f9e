#ifndef GK_SAVEFILE_BYTESTRING_H
#define GK_SAVEFILE_BYTESTRING_H

#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

// Carries arbitrary bytes through a JSON library that only handles UTF-8.
//
// Going in, every byte 0x80 to 0xFF becomes the code point of the same value
// (U+0080 to U+00FF, two UTF-8 bytes led by 0xC2 or 0xC3); coming out, every
// such two-byte sequence becomes its single byte again and every other byte,
// including the UTF-8 of higher code points, is kept. Text widened here and
// then narrowed is the original, whatever its bytes.
namespace gk::bytestring {

// Each byte 0x80 to 0xFF replaced by its two-byte UTF-8 form.
std::string widen(std::string_view bytes);

// Each UTF-8 form of U+0080 to U+00FF replaced by its single byte.
std::string narrow(std::string_view text);

// Input stream buffer that reads the JSON text of a source stream buffer and
// yields it widened for the parser, so that narrowing a string the parser
// returns gives the string's bytes: raw bytes as they are, and a \u escape
// above U+007F (a surrogate pair joined) as its UTF-8 encoding. Such an
// escape inside a string is replaced by its UTF-8 bytes, each widened, since
// the parser's own decoding would make it one byte when narrowed (U+00E9
// and the raw byte 0xE9 would read alike). Anything malformed is passed on
// untouched for the parser to refuse.
class WideningBuf : public std::streambuf {
public:
    explicit WideningBuf(std::streambuf& source);

protected:
    int_type underflow() override;

private:
    // Where the text is: outside strings, inside one, or inside a \u escape.
    enum class Lexeme : unsigned char { text, string, escape, hex, pair_backslash, pair_u, pair_hex };

    void feed(char c);
    void put(char c);
    void put_code_point(unsigned code);
    void flush_escape();

    std::streambuf& source_;
    std::vector<char> raw_;
    std::vector<char> wide_;
    Lexeme lexeme_ = Lexeme::text;
    std::string escape_;  // the bytes of the escape being read
    unsigned code_ = 0;
    unsigned high_surrogate_ = 0;
    int digits_ = 0;
};

// Output stream buffer that narrows the text written to it and hands the
// bytes to a sink. The sink returns false when it could not take them; the
// stream then goes bad. A lead byte at the end of one batch waits for the
// next; pubsync (or flush on the stream) hands out everything else.
class NarrowingBuf : public std::streambuf {
public:
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    explicit NarrowingBuf(Sink sink);
    NarrowingBuf(const NarrowingBuf&) = delete;
    NarrowingBuf& operator=(const NarrowingBuf&) = delete;

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    Sink sink_;
    std::vector<char> buffer_;
    bool failed_ = false;

    bool drain();
};

}  // namespace gk::bytestring

#endif
