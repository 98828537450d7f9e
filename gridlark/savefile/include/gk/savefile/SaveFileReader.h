#ifndef GK_SAVEFILE_SAVEFILEREADER_H
#define GK_SAVEFILE_SAVEFILEREADER_H

#include <string>

#include <boost/optional.hpp>

#include <gk/Board.h>

// Reading a save file back into a board, two ways.
//
// read_writer_layout takes only the exact text that save_file::write_board
// produces and reads it in one pass straight into the board; anything else
// it declines, and read_any_layout, which takes any JSON text, reads it with
// the JSON library. Whatever both accept, they read alike, chunk for chunk.
//
// The chunks of a save file must hold up to these checks (read_any_layout
// throws on the first that fails, in the order of the chunk keys):
//  - the key is two ints, x ":" y, each as std::stoi reads it (blanks before
//    the number, a sign, decimal digits) with nothing after the digits:
//    std::invalid_argument when not, std::out_of_range when a number is
//    beyond int;
//  - no key appears twice, and no two keys name the same chunk ("1:2",
//    " 1:2" and "01:2" all do): std::runtime_error;
//  - the value is a string (the library's type_error when not) of exactly
//    256 bytes after unescaping, each byte a raw byte or an escape of a code
//    point up to U+00FF: std::runtime_error.
namespace gk::save_file {

// A save file opened for reading. Only a regular file is taken, so that a
// pipe cannot keep the reader waiting: it is opened without blocking and
// anything else is refused.
class InputFile {
public:
    // is_open() is false when the path cannot be opened at all. Throws
    // std::runtime_error naming the path when it is no regular file.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Up to size bytes from the current position; 0 at the end. Throws
    // std::runtime_error naming the path when the file cannot be read.
    std::size_t read(char* data, std::size_t size);
    // Back to the first byte.
    void rewind();

private:
    std::string path_;
    int fd_ = -1;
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
// "chunks" of the wrong type; the chunk checks above are made only when the
// version is GK_FORMAT_VERSION.
Contents read_any_layout(InputFile& file);

// Either layout from the start of the file: read_writer_layout, and when it
// declines, read_any_layout from the first byte again (throwing as it does).
Contents read_contents(InputFile& file);

}  // namespace gk::save_file

#endif
