#include <gk/savefile/SaveFileWriter.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include <gk/savefile/ByteString.h>
#include <gk/Chunk.h>
#include <gk/SaveLoad.h>

namespace gk::save_file {

namespace {

// "-2147483648:-2147483648" is the longest key.
constexpr std::size_t MAX_KEY = 23;
// The longest escape of one byte, \u00xx.
constexpr std::size_t MAX_ESCAPE = 6;
// One member at most: "key":"<256 escapes>", and the comma before it.
constexpr std::size_t MAX_MEMBER = 1 + 1 + MAX_KEY + 3 + Chunk::BYTE_SIZE * MAX_ESCAPE + 1;
constexpr std::size_t BUFFER_SIZE = 64 * 1024;

// How each byte of a chunk string is written. Every entry is copied whole
// (8 bytes) and then only `length` of it kept, which spares a branch per
// byte; the buffer always has that much room to spare.
struct EscapeTable {
    char text[256][8];
    unsigned char length[256];
};

constexpr EscapeTable make_escape_table() {
    EscapeTable table{};
    const char* hex = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        char* t = table.text[b];
        unsigned char n = 2;
        t[0] = '\\';
        switch (b) {
        case '"': t[1] = '"'; break;
        case '\\': t[1] = '\\'; break;
        case '\b': t[1] = 'b'; break;
        case '\t': t[1] = 't'; break;
        case '\n': t[1] = 'n'; break;
        case '\f': t[1] = 'f'; break;
        case '\r': t[1] = 'r'; break;
        default:
            if (b < 0x20) {
                t[1] = 'u';
                t[2] = '0';
                t[3] = '0';
                t[4] = hex[b >> 4];
                t[5] = hex[b & 15];
                n = 6;
            } else {
                t[0] = static_cast<char>(b);
                n = 1;
            }
        }
        table.length[b] = n;
    }
    return table;
}

constexpr EscapeTable ESCAPES = make_escape_table();

// A chunk and its key, sorted by key before writing.
struct KeyedChunk {
    char key[MAX_KEY];
    unsigned char key_length;
    const Chunk* chunk;

    std::string_view key_view() const { return {key, key_length}; }
};

std::size_t format_key(const Coordinates& c, char* out) {
    char* end = std::to_chars(out, out + MAX_KEY, c.x()).ptr;
    *end++ = ':';
    end = std::to_chars(end, out + MAX_KEY, c.y()).ptr;
    return static_cast<std::size_t>(end - out);
}

// Collects the bytes in a fixed buffer and hands them to the sink in full
// buffers; after the first refusal it takes nothing more.
class BufferedSink {
public:
    explicit BufferedSink(const ByteSink& sink) : sink_(sink), buffer_(new char[BUFFER_SIZE]) {}

    // Room for at least `size` bytes, emptying the buffer first if needed.
    char* room(std::size_t size) {
        if (BUFFER_SIZE - used_ < size) flush();
        return buffer_.get() + used_;
    }
    void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }
    void append(std::string_view text) {
        char* out = room(text.size());
        std::memcpy(out, text.data(), text.size());
        commit(out + text.size());
    }
    bool flush() {
        if (!failed_ && used_ > 0) failed_ = !sink_(buffer_.get(), used_);
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    const ByteSink& sink_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

char* write_chunk_string(const Chunk& chunk, char* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.chunk.data());
    for (std::size_t i = 0; i < Chunk::BYTE_SIZE; ++i) {
        const unsigned char b = bytes[i];
        std::memcpy(out, ESCAPES.text[b], 8);
        out += ESCAPES.length[b];
    }
    return out;
}

}  // namespace

void log_chunk_progress(std::string_view key) {
    BOOST_LOG_TRIVIAL(info) << "[Saver] Writing chunk " << key << " to save file.";
}

std::string chunk_key(const Coordinates& c) {
    char key[MAX_KEY];
    return std::string(key, format_key(c, key));
}

bool write_board(const Board& board, const ByteSink& sink, const ChunkObserver& before_chunk) {
    static_assert(sizeof(Chunk::chunk) == Chunk::BYTE_SIZE, "the squares are the byte form");
    static_assert(MAX_MEMBER + 8 < BUFFER_SIZE, "a member fits the buffer with room to spare");

    std::vector<KeyedChunk> chunks;
    chunks.reserve(board.chunk_count());
    board.for_each_chunk([&chunks](const Coordinates& c, const Chunk& chunk) {
        KeyedChunk& entry = chunks.emplace_back();
        entry.key_length = static_cast<unsigned char>(format_key(c, entry.key));
        entry.chunk = &chunk;
    });
    std::sort(chunks.begin(), chunks.end(),
              [](const KeyedChunk& a, const KeyedChunk& b) { return a.key_view() < b.key_view(); });

    BufferedSink out(sink);
    if (chunks.empty()) {
        out.append(R"({"version":)" + std::to_string(GK_FORMAT_VERSION) + "}");
        return out.flush();
    }
    out.append(R"({"chunks":{)");
    bool first = true;
    for (const KeyedChunk& entry : chunks) {
        if (before_chunk) before_chunk(entry.key_view());
        // 8 spare bytes for the whole-entry copies of the escape table.
        char* p = out.room(MAX_MEMBER + 8);
        if (!first) *p++ = ',';
        first = false;
        *p++ = '"';
        std::memcpy(p, entry.key, entry.key_length);
        p += entry.key_length;
        std::memcpy(p, "\":\"", 3);
        p += 3;
        p = write_chunk_string(*entry.chunk, p);
        *p++ = '"';
        out.commit(p);
        if (out.failed()) return false;
    }
    out.append(R"(},"version":)" + std::to_string(GK_FORMAT_VERSION) + "}");
    return out.flush();
}

bool write_board_with_library(const Board& board, const ByteSink& sink) {
    nlohmann::json root;
    root["version"] = GK_FORMAT_VERSION;
    board.for_each_chunk([&root](const Coordinates& c, const Chunk& chunk) {
        const std::unique_ptr<char[]> bytes(chunk.serialize());
        // The library takes only UTF-8; the narrowing below undoes this.
        root["chunks"][chunk_key(c)] = bytestring::widen(std::string_view(bytes.get(), Chunk::BYTE_SIZE));
    });
    bytestring::NarrowingBuf narrowed(sink);
    std::ostream out(&narrowed);
    out << root;  // compact: no width set on the stream
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace gk::save_file
