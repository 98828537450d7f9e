#ifndef GK_SAVEFILE_SAVEFILEREADER_H
#define GK_SAVEFILE_SAVEFILEREADER_H

#include <functional>
#include <string>

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

#include <gk/Board.h>

// Reading a save file back into a board, two ways.
//
// read_writer_layout takes only the exact text that save_file::write_board
// produces and reads it in one pass straight into the board; anything else
// it declines. read_any_layout takes any JSON text and reads it with the
// JSON library. Whatever both accept, they read alike, chunk for chunk.
//
// In both, the bytes of a string are its raw bytes as they stand and its
// escapes: a \u escape below U+0080 gives that byte, a higher one (a
// surrogate pair joined) its UTF-8 encoding.
namespace gk::save_file {

// A save file opened for reading: any path that can be opened, pipes and
// devices included. It is opened without blocking, so that a FIFO nobody
// has open for writing reads as empty instead of keeping the reader waiting,
// then read with blocking reads. A failed read ends the input, as with a
// standard stream (a directory reads as empty).
class InputFile {
public:
    // is_open() is false when the path cannot be opened at all.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // True for a regular file, which rewind() can read again from the start.
    bool seekable() const { return seekable_; }

    // Up to size bytes from the current position; 0 at the end.
    std::size_t read(char* data, std::size_t size);
    // Back to the first byte of a seekable file.
    void rewind();

private:
    std::string path_;
    int fd_ = -1;
    bool seekable_ = false;
};

// The board of a file in exactly the layout write_board produces (version
// 1, chunk keys canonical and ascending), read from the file's current
// position; none, the board discarded, for any other text.
boost::optional<Board> read_writer_layout(InputFile& file);

// What read_any_layout found.
struct Contents {
    // "version" as an int: a fraction truncated towards zero, a number beyond
    // int clamped to its ends.
    int version = 0;
    // The chunks; empty unless version is GK_FORMAT_VERSION.
    Board board;
};

// Reads any JSON save file from the file's current position with the JSON
// library: any whitespace, member order and string escapes. Throws what the
// library throws for text that is no JSON, lacks a numeric "version" or has
// "chunks" of the wrong type; reads the members of "chunks" with
// chunks_of_members only when the version is GK_FORMAT_VERSION.
Contents read_any_layout(InputFile& file);

// The chunks of a "chunks" object whose strings hold their bytes, member by
// member in key order: x and y with std::stoi from before and after the
// key's first ':' (what follows the digits is ignored), the chunk from the
// string's first 256 bytes, a later member naming the same chunk replacing
// an earlier one. Throws the library's type_error for a value that is no
// string; std::invalid_argument or std::out_of_range for a key without a
// number on a side of its first ':', and std::runtime_error for a string
// shorter than 256 bytes, each naming the key.
ChunkList chunks_of_members(const nlohmann::json& chunk_map);

// Either layout from the start of the file: read_writer_layout, and when it
// declines, read_any_layout from the first byte again (throwing as it does).
// A file that cannot be read twice (a pipe) goes to read_any_layout at once.
Contents read_contents(InputFile& file);

// A chunk key for a message: its bytes, control bytes written as JSON
// escapes so that a NUL cannot cut the message short.
std::string printable_key(const std::string& key);

// One member of "chunks" as the text has it: its key's bytes, and its
// string's bytes (the escapes read as above), or nullptr for a value that
// is no string.
using ChunkMemberVisitor = std::function<void(const std::string& key, const std::string* bytes)>;

// Parses the JSON text from the file's current position and shows every
// member of a top-level "chunks" object to visit, in the order of the text,
// repeated names included. Throws what the library throws for text that is
// no JSON; checks nothing else.
void visit_chunk_members(InputFile& file, const ChunkMemberVisitor& visit);

}  // namespace gk::save_file

#endif
