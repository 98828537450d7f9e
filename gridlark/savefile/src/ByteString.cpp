#include <gk/savefile/ByteString.h>

#include <algorithm>

namespace gk::bytestring {

namespace {

constexpr std::size_t BATCH = 64 * 1024;

bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// 0xC2 and 0xC3 lead exactly the code points U+0080 to U+00FF; they never
// occur as continuation bytes, so in valid UTF-8 each one starts a pair.
bool leads_latin1(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b == 0xC2 || b == 0xC3;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Writes the widened form of [in, in + n) to out, which has room for 2 * n.
char* widen_into(const char* in, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            *out++ = static_cast<char>(b);
        } else {
            *out++ = static_cast<char>(0xC0 | (b >> 6));
            *out++ = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Narrows [begin, end) in place, which only ever shrinks it. Returns the new
// end; *held is set to the first byte left unconverted (end, or a lead byte
// in the last position whose partner has not arrived yet).
char* narrow_in_place(char* begin, char* end, char** held) {
    char* out = begin;
    char* in = begin;
    while (in != end) {
        if (leads_latin1(*in)) {
            if (in + 1 == end) break;
            if (is_continuation(in[1])) {
                *out++ = static_cast<char>(((static_cast<unsigned char>(in[0]) & 0x03) << 6) |
                                           (static_cast<unsigned char>(in[1]) & 0x3F));
                in += 2;
                continue;
            }
        }
        *out++ = *in++;
    }
    *held = in;
    return out;
}

}  // namespace

std::string widen(std::string_view bytes) {
    const std::size_t high = static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), is_high));
    std::string out(bytes.size() + high, '\0');
    widen_into(bytes.data(), bytes.size(), out.data());
    return out;
}

std::string narrow(std::string_view text) {
    std::string out(text);
    char* held = nullptr;
    char* end = narrow_in_place(out.data(), out.data() + out.size(), &held);
    // A lone lead byte at the very end is no pair; keep it as it is.
    end = std::copy(held, out.data() + out.size(), end);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

WideningBuf::WideningBuf(std::streambuf& source) : source_(source), raw_(BATCH) { wide_.reserve(2 * BATCH + 32); }

WideningBuf::int_type WideningBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    wide_.clear();
    while (wide_.empty()) {
        const std::streamsize got = source_.sgetn(raw_.data(), static_cast<std::streamsize>(raw_.size()));
        if (got <= 0) {
            // An escape cut short by the end goes on as it stands.
            flush_escape();
            lexeme_ = Lexeme::text;
            if (wide_.empty()) return traits_type::eof();
            break;
        }
        for (std::streamsize i = 0; i < got; ++i) feed(raw_[static_cast<std::size_t>(i)]);
    }
    setg(wide_.data(), wide_.data(), wide_.data() + wide_.size());
    return traits_type::to_int_type(*gptr());
}

void WideningBuf::put(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
        wide_.push_back(c);
    } else {
        wide_.push_back(static_cast<char>(0xC0 | (b >> 6)));
        wide_.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

void WideningBuf::put_code_point(unsigned code) {
    if (code < 0x800) {
        put(static_cast<char>(0xC0 | (code >> 6)));
    } else if (code < 0x10000) {
        put(static_cast<char>(0xE0 | (code >> 12)));
        put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (code >> 18)));
        put(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    }
    put(static_cast<char>(0x80 | (code & 0x3F)));
    escape_.clear();
}

void WideningBuf::flush_escape() {
    for (const char c : escape_) put(c);
    escape_.clear();
}

void WideningBuf::feed(char c) {
    const auto hex_digit = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    switch (lexeme_) {
    case Lexeme::text:
        put(c);
        if (c == '"') lexeme_ = Lexeme::string;
        return;
    case Lexeme::string:
        if (c == '\\') {
            escape_.assign(1, c);
            lexeme_ = Lexeme::escape;
            return;
        }
        put(c);
        if (c == '"') lexeme_ = Lexeme::text;
        return;
    case Lexeme::escape:
        escape_ += c;
        if (c == 'u') {
            code_ = 0;
            digits_ = 0;
            lexeme_ = Lexeme::hex;
            return;
        }
        flush_escape();
        lexeme_ = Lexeme::string;
        return;
    case Lexeme::pair_backslash:
        if (c == '\\') {
            escape_ += c;
            lexeme_ = Lexeme::pair_u;
            return;
        }
        flush_escape();
        lexeme_ = Lexeme::string;
        feed(c);
        return;
    case Lexeme::pair_u:
        escape_ += c;
        if (c == 'u') {
            code_ = 0;
            digits_ = 0;
            lexeme_ = Lexeme::pair_hex;
            return;
        }
        flush_escape();
        lexeme_ = Lexeme::string;
        return;
    case Lexeme::hex:
    case Lexeme::pair_hex: {
        const int digit = hex_digit(c);
        if (digit < 0) {
            flush_escape();
            lexeme_ = Lexeme::string;
            feed(c);
            return;
        }
        escape_ += c;
        code_ = code_ * 16 + static_cast<unsigned>(digit);
        if (++digits_ < 4) return;
        const bool high = code_ >= 0xD800 && code_ <= 0xDBFF;
        const bool low = code_ >= 0xDC00 && code_ <= 0xDFFF;
        const bool second = lexeme_ == Lexeme::pair_hex;
        lexeme_ = Lexeme::string;
        if (second) {
            if (low) put_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_ - 0xDC00));
            else flush_escape();  // no pair: the parser refuses it
        } else if (high) {
            high_surrogate_ = code_;
            lexeme_ = Lexeme::pair_backslash;
        } else if (code_ < 0x80 || low) {
            flush_escape();  // one byte the parser decodes, or a lone low half it refuses
        } else {
            put_code_point(code_);
        }
        return;
    }
    }
}

NarrowingBuf::NarrowingBuf(Sink sink) : sink_(std::move(sink)), buffer_(BATCH) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// Narrows the put area, hands the result to the sink and moves a held lead
// byte to the front.
bool NarrowingBuf::drain() {
    char* held = nullptr;
    char* end = narrow_in_place(pbase(), pptr(), &held);
    if (!failed_ && end != pbase())
        failed_ = !sink_(pbase(), static_cast<std::size_t>(end - pbase()));
    const std::ptrdiff_t kept = pptr() - held;
    std::copy(held, pptr(), buffer_.data());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(kept));
    return !failed_;
}

NarrowingBuf::int_type NarrowingBuf::overflow(int_type ch) {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

int NarrowingBuf::sync() {
    if (!drain()) return -1;
    // Whatever is still held is a lead byte with no partner: pass it on as is.
    if (pptr() != pbase()) {
        failed_ = !sink_(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    return failed_ ? -1 : 0;
}

}  // namespace gk::bytestring
