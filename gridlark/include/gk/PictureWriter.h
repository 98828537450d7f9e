#ifndef GK_PICTUREWRITER_H
#define GK_PICTUREWRITER_H

#include <cstdint>
#include <string>

#include <png++/image.hpp>
#include <png++/rgb_pixel.hpp>

#include <gk/Chunk.h>
#include <gk/ChunkSource.h>
#include <gk/Typedefs.h>

namespace gk {

// Draws the chunks a source holds as a PNG picture, one pixel per square,
// covering the smallest rectangle of whole chunks around all of them.
// Positions inside that rectangle without a chunk are drawn as closed squares.
class PictureWriter {
public:
    // Pictures above this many pixels are refused before anything is
    // allocated (2^26 pixels: 192 MiB of RGB, about 512 by 512 chunks).
    static constexpr std::uint64_t MAX_PIXELS = std::uint64_t{1} << 26;
    // libpng's own limit on either side.
    static constexpr std::uint64_t MAX_SIDE = 1000000;

    explicit PictureWriter(ChunkSource& chunkSource);

    // Paints the source's current chunk list and writes it to filename.
    // Throws std::invalid_argument for an empty chunk list and
    // std::length_error for a picture above MAX_PIXELS or MAX_SIDE, both
    // before the file is touched; png::std_error ("<filename>: <reason>")
    // when the file cannot be opened or its last bytes not written, and
    // png::error when writing fails on the way.
    void save(const std::string& filename);

private:
    ChunkSource& chunkSource;
    png::image<png::rgb_pixel> image;

    // Paints every chunk position of the rectangle of size.x by size.y chunks
    // whose top-left chunk is begin. Taking the size rather than the end
    // keeps a chunk at x or y = INT_MAX drawable.
    void write_chunks(Coordinates begin, Coordinates size, const ChunkList& chunks);
    // Paints one chunk at (x, y) chunks from the picture's top-left chunk.
    void write_chunk(int x, int y, const Chunk& chunk);
};

}  // namespace gk

#endif
