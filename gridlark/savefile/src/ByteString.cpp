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

WideningBuf::WideningBuf(std::streambuf& source) : source_(source), raw_(BATCH), wide_(2 * BATCH) {}

WideningBuf::int_type WideningBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::streamsize got = source_.sgetn(raw_.data(), static_cast<std::streamsize>(raw_.size()));
    if (got <= 0) return traits_type::eof();
    char* end = widen_into(raw_.data(), static_cast<std::size_t>(got), wide_.data());
    setg(wide_.data(), wide_.data(), end);
    return traits_type::to_int_type(*gptr());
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
