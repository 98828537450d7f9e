#ifndef GK_SAVEFILE_SAVEFILEWRITER_H
#define GK_SAVEFILE_SAVEFILEWRITER_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <gk/Board.h>
#include <gk/Typedefs.h>

// The text of a save file, written without building it in memory.
//
// The layout is one compact JSON object: {"chunks":{...},"version":1}, or
// {"version":1} for a board without chunks. Each chunk is a member named
// "x:y" (decimal ints) whose string holds the chunk's 256-byte form, every
// byte escaped as the JSON library escapes it: \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lowercase), every other byte (0x80 to 0xFF
// included) raw. Members come in ascending byte-wise order of their names,
// so the text is byte for byte what the library's dump() makes of the same
// document.
namespace gk::save_file {

// Takes the next bytes of the text; false when it could not.
using ByteSink = std::function<bool(const char* data, std::size_t size)>;

// Called with a chunk's key just before the chunk is written.
using ChunkObserver = std::function<void(std::string_view key)>;

// Logs at severity info that the chunk `key` is being written: the
// observer of every save, so that each one shows its progress alike.
void log_chunk_progress(std::string_view key);

// "x:y" in plain decimal.
std::string chunk_key(const Coordinates& c);

// Writes the save file of board to sink through a 64 KiB buffer. False as
// soon as the sink refuses bytes (nothing more is written then). Holds no
// more than a sorted index of the chunks (32 bytes each) besides the buffer.
bool write_board(const Board& board, const ByteSink& sink, const ChunkObserver& before_chunk = nullptr);

// The same text made by the JSON library: the whole document built, then
// streamed out with operator<<. Many times slower and larger in memory;
// write_board is checked against it and measured against it.
bool write_board_with_library(const Board& board, const ByteSink& sink);

}  // namespace gk::save_file

#endif
