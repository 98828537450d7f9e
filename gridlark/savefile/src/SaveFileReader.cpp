#include <gk/savefile/SaveFileReader.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gk/savefile/ByteString.h>
#include <gk/Chunk.h>
#include <gk/SaveLoad.h>

namespace gk::save_file {

namespace {

using nlohmann::json;

constexpr std::size_t READ_BATCH = 64 * 1024;

// --- chunk keys ----------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string printable_key(const std::string& key) {
    std::string text;
    for (const char c : key) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            text += c;
        } else {
            const char* hex = "0123456789abcdef";
            text += "\\u00";
            text += hex[b >> 4];
            text += hex[b & 15];
        }
    }
    return text;
}

namespace {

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
    // a code point below U+0080 gives that byte, as the library's reading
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
                    // Above U+007F an escape stands for its UTF-8 bytes,
                    // more than one; the library path reads those.
                    if (p[2] != '0' || p[3] != '0') return nullptr;
                    const unsigned hi = HEX.value[static_cast<unsigned char>(p[4])];
                    const unsigned lo = HEX.value[static_cast<unsigned char>(p[5])];
                    if (hi > 7 || lo > 15) return nullptr;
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

// Receives the parser's events and keeps only what a save file needs: the
// type of the top level, a stand-in for "version", and each member of
// "chunks", handed to a visitor with its key and string narrowed back to
// bytes. The library's own document would hold every chunk string twice
// over (wide and narrowed).
class SaveFileSax {
public:
    // A member's key and, for a string, its bytes; the value's type.
    using Visitor = std::function<void(const std::string& key, const std::string* bytes, json::value_t type)>;

    // chunks_begin is called with the type of each top-level "chunks" value
    // where it begins: a later one replaces an earlier one in the library's
    // document.
    SaveFileSax(Visitor visit, std::function<void(json::value_t type)> chunks_begin)
        : visit_(std::move(visit)), chunks_begin_(std::move(chunks_begin)) {}

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
    bool binary(json::binary_t&) { return scalar(json(json::value_t::binary)); }

    bool string(json::string_t& value) {
        if (depth_ == 2 && in_chunks_) {
            const std::string bytes = bytestring::narrow(value);
            visit_(bytestring::narrow(member_key_), &bytes, json::value_t::string);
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

    json::value_t root_type() const { return root_type_; }
    // "chunks" as the library's document would have it: the last one.
    json::value_t chunks_type() const { return chunks_type_; }
    const boost::optional<json>& version() const { return version_; }

private:
    bool scalar(const json& value) {
        if (depth_ == 1 && top_key_ == "version") version_ = value;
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
            if (chunks_begin_) chunks_begin_(type);
        } else if (depth_ == 2 && in_chunks_) {
            visit_(bytestring::narrow(member_key_), nullptr, type);
        }
    }

    bool close() {
        if (--depth_ == 1) in_chunks_ = false;
        return true;
    }

    Visitor visit_;
    std::function<void(json::value_t)> chunks_begin_;
    int depth_ = 0;
    json::value_t root_type_ = json::value_t::discarded;
    std::string top_key_;
    std::string member_key_;
    bool in_chunks_ = false;
    boost::optional<json> version_;
    json::value_t chunks_type_ = json::value_t::null;  // null also when absent
};

}  // namespace

// --- InputFile -------------------------------------------------------------------

InputFile::InputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Opened: from now on a pipe is waited for while someone writes to it.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st {};
    seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return 0;
    }
}

void InputFile::rewind() {
    if (!seekable_ || ::lseek(fd_, 0, SEEK_SET) != 0)
        throw std::logic_error("'" + path_ + "' cannot be read again from its start");
}

// --- the readers -------------------------------------------------------------------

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
    if (file.seekable()) {
        file.rewind();
        if (boost::optional<Board> board = read_writer_layout(file)) {
            Contents contents;
            contents.version = GK_FORMAT_VERSION;
            contents.board = std::move(*board);
            return contents;
        }
        file.rewind();
    }
    return read_any_layout(file);
}

namespace {

// One side of a chunk key as std::stoi reads it; the exceptions it throws
// name the key.
int key_number(const std::string& text, const std::string& key) {
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("chunk key '" + printable_key(key) + "' lacks a number before or after its ':'");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("chunk key '" + printable_key(key) + "' has a number out of int range");
    }
}

// Runs the parser over the file's text, widened so that its strings narrow
// back to their bytes.
void parse(InputFile& file, SaveFileSax& sax) {
    InputFileBuf raw(file);
    bytestring::WideningBuf widened(raw);
    std::istream text(&widened);
    json::sax_parse(text, &sax);
}

}  // namespace

Contents read_any_layout(InputFile& file) {
    // "chunks" as the library's document would hold it, each string its
    // bytes: a later member of the same name replaces an earlier one, and a
    // value that is no string stands as an empty value of its type.
    json chunks;
    SaveFileSax sax(
        [&chunks](const std::string& key, const std::string* bytes, json::value_t type) {
            if (chunks.is_object()) chunks[key] = bytes ? json(*bytes) : json(type);
        },
        [&chunks](json::value_t type) { chunks = json(type); });
    parse(file, sax);

    // Checked in the order the library's document would be read: the top
    // level, then "version".
    if (sax.root_type() != json::value_t::object) (void)json(sax.root_type()).at("version");
    json root(json::value_t::object);
    if (sax.version()) root["version"] = *sax.version();
    Contents contents;
    contents.version = read_version(root);
    if (contents.version == GK_FORMAT_VERSION && !chunks.is_null())
        contents.board.replace_chunks(chunks_of_members(chunks));
    return contents;
}

ChunkList chunks_of_members(const json& chunk_map) {
    ChunkList chunks;
    for (const auto& [key, value] : chunk_map.get_ref<const json::object_t&>()) {
        // A key without a colon is no key the writer makes.
        const std::size_t split_point = key.find(':');
        if (split_point == std::string::npos)
            throw std::invalid_argument("chunk key '" + printable_key(key) + "' has no ':' between x and y");
        const Coordinates at(key_number(key.substr(0, split_point), key), key_number(key.substr(split_point + 1), key));
        const std::string& bytes = value.get_ref<const std::string&>();
        // A string too short to fill a chunk is refused, not read beyond.
        if (bytes.size() < Chunk::BYTE_SIZE)
            throw std::runtime_error("chunk '" + printable_key(key) + "' holds " + std::to_string(bytes.size()) +
                                     " bytes, " + std::to_string(Chunk::BYTE_SIZE) + " needed");
        Chunk chunk;
        chunk.deserialize(bytes.data());
        chunks[at] = chunk;
    }
    return chunks;
}

void visit_chunk_members(InputFile& file, const ChunkMemberVisitor& visit) {
    SaveFileSax sax([&visit](const std::string& key, const std::string* bytes, json::value_t) { visit(key, bytes); },
                    nullptr);
    parse(file, sax);
}

}  // namespace gk::save_file
