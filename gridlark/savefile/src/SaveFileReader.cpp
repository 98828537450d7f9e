#include <gk/savefile/SaveFileReader.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gk/savefile/ByteString.h>
#include <gk/Chunk.h>
#include <gk/SaveLoad.h>
#include <gk/Utils.h>

namespace gk::save_file {

namespace {

using nlohmann::json;

constexpr std::size_t READ_BATCH = 64 * 1024;

// --- chunk keys ----------------------------------------------------------------

enum class KeyProblem : unsigned char { none, no_colon, not_integers, out_of_range };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One number of a key as std::stoi reads it (blanks, a sign, decimal digits),
// except that nothing may follow the digits. A number too long for int is
// out of range even with characters after it, as with std::stoi.
KeyProblem parse_key_number(std::string_view text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    constexpr std::uint64_t beyond = std::uint64_t{1} << 31;  // |INT_MIN|
    std::uint64_t magnitude = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        if (magnitude <= beyond) magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (i == digits) return KeyProblem::not_integers;
    if (magnitude > (negative ? beyond : beyond - 1)) return KeyProblem::out_of_range;
    if (i != text.size()) return KeyProblem::not_integers;
    value = static_cast<int>(negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude));
    return KeyProblem::none;
}

// x ":" y, split at the first colon.
KeyProblem parse_key(std::string_view key, Coordinates& at) {
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos) return KeyProblem::no_colon;
    int x = 0;
    int y = 0;
    if (const KeyProblem p = parse_key_number(key.substr(0, colon), x); p != KeyProblem::none) return p;
    if (const KeyProblem p = parse_key_number(key.substr(colon + 1), y); p != KeyProblem::none) return p;
    at = Coordinates(x, y);
    return KeyProblem::none;
}

// A key for a message: its bytes, with control bytes written as JSON
// escapes, so that a NUL cannot cut the message short.
std::string printable_key(std::string_view wide_key) {
    std::string key;
    for (const char c : bytestring::narrow(wide_key)) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            key += c;
        } else {
            const char* hex = "0123456789abcdef";
            key += "\\u00";
            key += hex[b >> 4];
            key += hex[b & 15];
        }
    }
    return key;
}

[[noreturn]] void throw_key_problem(KeyProblem problem, const std::string& key) {
    switch (problem) {
    case KeyProblem::no_colon: throw std::invalid_argument("chunk key '" + key + "' has no ':' between x and y");
    case KeyProblem::out_of_range: throw std::out_of_range("chunk key '" + key + "' has a number out of int range");
    default: throw std::invalid_argument("chunk key '" + key + "' is not two integers");
    }
}

// --- the writer's exact layout ---------------------------------------------------

// The longest key, "-2147483648:-2147483648".
constexpr std::size_t MAX_KEY = 23;
// A member with its separator: ,"key":"<256 times \u00xx>"
constexpr std::size_t MAX_MEMBER = 1 + 1 + MAX_KEY + 3 + Chunk::BYTE_SIZE * 6 + 1;
constexpr std::size_t SCAN_BUFFER = 256 * 1024;

struct HexTable {
    unsigned char value[256];
};

constexpr HexTable make_hex_table() {
    HexTable table{};
    for (int c = 0; c < 256; ++c) table.value[c] = 0xff;
    for (int d = 0; d < 10; ++d) table.value['0' + d] = static_cast<unsigned char>(d);
    for (int d = 0; d < 6; ++d) {
        table.value['a' + d] = static_cast<unsigned char>(10 + d);
        table.value['A' + d] = static_cast<unsigned char>(10 + d);
    }
    return table;
}

constexpr HexTable HEX = make_hex_table();

// The byte of each two-character escape by its second character; 0 for
// none (the six-character \u00xx form is read apart).
struct ShortEscapes {
    char byte[256];
};

constexpr ShortEscapes make_short_escapes() {
    ShortEscapes table{};
    const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                             {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
    for (const auto& pair : pairs) table.byte[static_cast<unsigned char>(pair[0])] = pair[1];
    return table;
}

constexpr ShortEscapes SHORT_ESCAPES = make_short_escapes();

// Reads the file through a buffer that always holds a whole member ahead
// when the file has one, so that each member is parsed from one block.
class LayoutScanner {
public:
    explicit LayoutScanner(InputFile& file)
        : file_(file), buffer_(new char[SCAN_BUFFER]), pos_(buffer_.get()), end_(buffer_.get()) {}

    // The bytes ahead, at least `size` of them unless the file ends first.
    void want(std::size_t size) {
        if (static_cast<std::size_t>(end_ - pos_) >= size || done_) return;
        const std::size_t kept = static_cast<std::size_t>(end_ - pos_);
        std::memmove(buffer_.get(), pos_, kept);
        pos_ = buffer_.get();
        end_ = pos_ + kept;
        while (static_cast<std::size_t>(end_ - pos_) < size) {
            const std::size_t got = file_.read(end_, SCAN_BUFFER - static_cast<std::size_t>(end_ - pos_));
            if (got == 0) {
                done_ = true;
                break;
            }
            end_ += got;
        }
    }

    bool take(std::string_view text) {
        want(text.size());
        if (static_cast<std::size_t>(end_ - pos_) < text.size() || std::memcmp(pos_, text.data(), text.size()) != 0)
            return false;
        pos_ += text.size();
        return true;
    }

    bool at_end() {
        want(1);
        return pos_ == end_;
    }

    // One member "key":"chunk" as the writer writes it, its key after
    // `previous` (then updated to it). False on anything else, after which
    // the scan is given up.
    bool member(std::string_view& previous, char* key_store, Coordinates& at, char* bytes) {
        want(MAX_MEMBER);
        const char* p = pos_;
        const char* const end = end_;
        if (p == end || *p++ != '"') return false;
        const char* const key = p;
        int x = 0;
        int y = 0;
        if (!(p = canonical_int(p, end, x)) || p == end || *p++ != ':') return false;
        if (!(p = canonical_int(p, end, y)) || p == end) return false;
        const std::string_view this_key(key, static_cast<std::size_t>(p - key));
        if (!(previous < this_key)) return false;
        if (end - p < 3 || std::memcmp(p, "\":\"", 3) != 0) return false;
        p += 3;
        if (!(p = chunk_string(p, end, bytes))) return false;
        std::memcpy(key_store, this_key.data(), this_key.size());
        previous = std::string_view(key_store, this_key.size());
        at = Coordinates(x, y);
        pos_ += p - pos_;
        return true;
    }

private:
    // An int as the writer writes it: "-" for negatives, no leading zeros,
    // no "-0". Returns the position after it, or nullptr.
    static const char* canonical_int(const char* p, const char* end, int& value) {
        const bool negative = p != end && *p == '-';
        if (negative) ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        if (*p == '0') {
            value = 0;
            return negative ? nullptr : p + 1;
        }
        std::int64_t magnitude = 0;
        int digits = 0;
        for (; p != end && is_digit(*p); ++p) {
            if (++digits > 10) return nullptr;
            magnitude = magnitude * 10 + (*p - '0');
        }
        if (negative) magnitude = -magnitude;
        if (magnitude < std::numeric_limits<int>::min() || magnitude > std::numeric_limits<int>::max())
            return nullptr;
        value = static_cast<int>(magnitude);
        return p;
    }

    // 256 bytes, raw or escaped, then the closing quote. Any JSON escape of
    // a code point up to U+00FF gives that byte, as the library's reading
    // does. Returns the position after the quote, or nullptr. Unchecked, it
    // reads past `end` never, as long as the longest string fits before it.
    template <bool Checked>
    static const char* chunk_string(const char* p, const char* end, char* bytes) {
        for (std::size_t i = 0; i < Chunk::BYTE_SIZE; ++i) {
            if (Checked && p == end) return nullptr;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\\') {
                if (Checked && end - p < 2) return nullptr;
                if (p[1] == 'u') {
                    if (Checked && end - p < 6) return nullptr;
                    // Above U+00FF is no byte; the library path refuses it.
                    if (p[2] != '0' || p[3] != '0') return nullptr;
                    const unsigned hi = HEX.value[static_cast<unsigned char>(p[4])];
                    const unsigned lo = HEX.value[static_cast<unsigned char>(p[5])];
                    if ((hi | lo) > 15) return nullptr;
                    bytes[i] = static_cast<char>(hi << 4 | lo);
                    p += 6;
                    continue;
                }
                const char b = SHORT_ESCAPES.byte[static_cast<unsigned char>(p[1])];
                if (b == 0) return nullptr;
                bytes[i] = b;
                p += 2;
                continue;
            }
            // A raw control byte, or the string ends too soon.
            if (c < 0x20 || c == '"') return nullptr;
            bytes[i] = static_cast<char>(c);
            ++p;
        }
        if ((Checked && p == end) || *p != '"') return nullptr;
        return p + 1;
    }

    static const char* chunk_string(const char* p, const char* end, char* bytes) {
        constexpr std::ptrdiff_t longest = Chunk::BYTE_SIZE * 6 + 1;
        return end - p >= longest ? chunk_string<false>(p, end, bytes) : chunk_string<true>(p, end, bytes);
    }

    InputFile& file_;
    std::unique_ptr<char[]> buffer_;
    char* pos_;
    char* end_;
    bool done_ = false;
};

// --- any JSON layout, through the library ----------------------------------------

// Reads an InputFile for the standard streams.
class InputFileBuf : public std::streambuf {
public:
    explicit InputFileBuf(InputFile& file) : file_(file), buffer_(READ_BATCH) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::size_t got = file_.read(buffer_.data(), buffer_.size());
        if (got == 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    InputFile& file_;
    std::vector<char> buffer_;
};

// "version" as an int, a fractional number truncated towards zero. A number
// beyond int cannot be the version; it comes back clamped so that it is
// refused and logged like any other wrong version.
int read_version(const json& root) {
    const json& version = root.at("version");
    if (!version.is_number())
        throw json::type_error::create(302, "type must be number, but is " + std::string(version.type_name()),
                                       &version);
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    if (version.is_number_unsigned()) {
        const auto value = version.get<json::number_unsigned_t>();
        return value > static_cast<json::number_unsigned_t>(highest) ? highest : static_cast<int>(value);
    }
    if (version.is_number_integer()) {
        const auto value = version.get<json::number_integer_t>();
        if (value < lowest) return lowest;
        if (value > highest) return highest;
        return static_cast<int>(value);
    }
    const double value = std::trunc(version.get<double>());
    if (value < lowest) return lowest;
    if (value > highest) return highest;
    return static_cast<int>(value);
}

// What was found under one name in "chunks"; its faults are thrown only
// once the whole text has parsed, in key order.
struct Member {
    enum class Value : unsigned char { ok, not_string, above_latin1, wrong_size };

    Coordinates at{0, 0};
    std::size_t size = 0;  // bytes of a string of the wrong size
    KeyProblem key = KeyProblem::none;
    Value value = Value::ok;
    json::value_t type = json::value_t::string;
    bool repeated = false;
};

// Receives the parser's events and keeps only what a save file needs: the
// type of the top level, a stand-in for "version", and the chunks, read
// straight into a board. The library's own document would hold every chunk
// string twice over; this holds each chunk once and a small record per key.
// A later member of the same name replaces an earlier one, as in the
// library's document.
class SaveFileSax {
public:
    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
    bool binary(json::binary_t&) { return scalar(json(json::value_t::binary)); }

    bool string(json::string_t& value) {
        if (depth_ == 2 && in_chunks_) {
            chunk_member(json::value_t::string, &value);
            return true;
        }
        return scalar(json(json::value_t::string));
    }

    bool start_object(std::size_t) {
        value_begins(json::value_t::object);
        if (depth_ == 1 && top_key_ == "chunks") in_chunks_ = true;
        ++depth_;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        value_begins(json::value_t::array);
        ++depth_;
        return true;
    }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (depth_ == 1) top_key_ = name;
        if (depth_ == 2 && in_chunks_) member_key_ = name;
        return true;
    }

    // The same exception the library's own parse throws.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    // The findings, checked in the order the library's document would be
    // read: the top level, "version", then "chunks" member by member.
    Contents finish() {
        if (root_type_ != json::value_t::object) (void)json(root_type_).at("version");
        json root(json::value_t::object);
        if (version_) root["version"] = std::move(*version_);
        Contents contents;
        contents.version = read_version(root);
        if (contents.version != GK_FORMAT_VERSION) return contents;

        if (chunks_type_ != json::value_t::null && chunks_type_ != json::value_t::object)
            (void)json(chunks_type_).get_ref<const json::object_t&>();
        check_members();
        contents.board = std::move(board_);
        return contents;
    }

private:
    bool scalar(const json& value) {
        if (depth_ == 1 && top_key_ == "version") version_ = value;
        else if (depth_ == 2 && in_chunks_) chunk_member(value.type(), nullptr);
        else value_begins(value.type());
        return true;
    }

    // Notes the type of a value starting at the top level or as a member of it.
    void value_begins(json::value_t type) {
        if (depth_ == 0) {
            root_type_ = type;
        } else if (depth_ == 1 && top_key_ == "version") {
            version_ = json(type);
        } else if (depth_ == 1 && top_key_ == "chunks") {
            chunks_type_ = type;
            members_.clear();
            board_ = Board();
        } else if (depth_ == 2 && in_chunks_) {
            chunk_member(type, nullptr);
        }
    }

    bool close() {
        if (--depth_ == 1) in_chunks_ = false;
        return true;
    }

    void chunk_member(json::value_t type, const std::string* text) {
        auto [entry, fresh] = members_.try_emplace(member_key_);
        Member& member = entry->second;
        if (!fresh) {
            member.repeated = true;
            return;
        }
        member.key = parse_key(bytestring::narrow(member_key_), member.at);
        if (type != json::value_t::string) {
            member.value = Member::Value::not_string;
            member.type = type;
            return;
        }
        // The text is UTF-8 in which every byte of the file stands as U+0000
        // to U+00FF; only an escape can bring a higher code point, whose
        // lead byte is 0xC4 or above.
        for (const char c : *text) {
            if (static_cast<unsigned char>(c) >= 0xc4) {
                member.value = Member::Value::above_latin1;
                return;
            }
        }
        const std::string bytes = bytestring::narrow(*text);
        if (bytes.size() != Chunk::BYTE_SIZE) {
            member.value = Member::Value::wrong_size;
            member.size = bytes.size();
            return;
        }
        if (member.key != KeyProblem::none) return;
        Chunk chunk;
        chunk.deserialize(bytes.data());
        board_.add_chunk(member.at, chunk);
    }

    void check_members() const {
        std::unordered_map<Coordinates, const std::string*, utils::SpreadCoordinatesHash> seen;
        seen.reserve(members_.size());
        for (const auto& [wide_key, member] : members_) {
            const std::string key = printable_key(wide_key);
            if (member.key != KeyProblem::none) throw_key_problem(member.key, key);
            if (member.repeated) throw std::runtime_error("chunk key '" + key + "' appears twice");
            const auto [first, fresh] = seen.emplace(member.at, &wide_key);
            if (!fresh)
                throw std::runtime_error("chunk keys '" + printable_key(*first->second) + "' and '" + key +
                                         "' name the same chunk");
            switch (member.value) {
            case Member::Value::ok: break;
            case Member::Value::not_string: (void)json(member.type).get_ref<const std::string&>(); break;
            case Member::Value::above_latin1:
                throw std::runtime_error("chunk '" + key + "' holds a character above U+00FF");
            case Member::Value::wrong_size:
                if (member.size < Chunk::BYTE_SIZE)
                    throw std::runtime_error("chunk '" + key + "' holds " + std::to_string(member.size) + " bytes, " +
                                             std::to_string(Chunk::BYTE_SIZE) + " needed");
                throw std::runtime_error("chunk '" + key + "' holds " + std::to_string(member.size) + " bytes, not " +
                                         std::to_string(Chunk::BYTE_SIZE));
            }
        }
    }

    int depth_ = 0;
    json::value_t root_type_ = json::value_t::discarded;
    std::string top_key_;
    std::string member_key_;
    bool in_chunks_ = false;
    boost::optional<json> version_;
    json::value_t chunks_type_ = json::value_t::null;  // null also when absent
    // By the name as the library has it, so the order is the library's.
    std::map<std::string, Member> members_;
    Board board_;
};

}  // namespace

// --- InputFile -------------------------------------------------------------------

InputFile::InputFile(const std::string& path) : path_(path) {
    // Looked at before opening, so that opening a device has no effect on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error("'" + path + "' is not a regular file");
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    // The path may have changed in between.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("'" + path + "' is not a regular file");
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::runtime_error("'" + path_ + "' could not be read: " + std::strerror(errno));
    }
}

void InputFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0)
        throw std::runtime_error("'" + path_ + "' could not be read: " + std::strerror(errno));
}

// --- the two readers ---------------------------------------------------------------

boost::optional<Board> read_writer_layout(InputFile& file) {
    LayoutScanner in(file);
    Board board;
    if (!in.take("{")) return boost::none;
    const std::string version = R"("version":)" + std::to_string(GK_FORMAT_VERSION) + "}";
    if (in.take(version)) return in.at_end() ? boost::optional<Board>(std::move(board)) : boost::none;
    if (!in.take(R"("chunks":{)")) return boost::none;

    char key_store[MAX_KEY];
    std::string_view previous;  // sorts before every key
    char bytes[Chunk::BYTE_SIZE];
    Chunk chunk;
    Coordinates at{0, 0};
    do {
        if (!in.member(previous, key_store, at, bytes)) return boost::none;
        chunk.deserialize(bytes);
        board.add_chunk(at, chunk);
    } while (in.take(","));
    if (!in.take("},") || !in.take(version) || !in.at_end()) return boost::none;
    return boost::optional<Board>(std::move(board));
}

Contents read_contents(InputFile& file) {
    file.rewind();
    if (boost::optional<Board> board = read_writer_layout(file)) {
        Contents contents;
        contents.version = GK_FORMAT_VERSION;
        contents.board = std::move(*board);
        return contents;
    }
    file.rewind();
    return read_any_layout(file);
}

Contents read_any_layout(InputFile& file) {
    InputFileBuf raw(file);
    // Raw bytes 0x80 to 0xFF are no UTF-8; widen them for the parser and
    // narrow the strings that come out of it.
    bytestring::WideningBuf widened(raw);
    std::istream text(&widened);
    SaveFileSax sax;
    json::sax_parse(text, &sax);
    return sax.finish();
}

}  // namespace gk::save_file
