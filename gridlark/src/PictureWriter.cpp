/*
 * Draws a set of chunks as a PNG with one pixel per square. save finds the rectangle of chunks
 * that holds them all, checks its size, fills the image chunk by chunk through write_chunks and
 * write_chunk, and then writes the file. The image is a member that save must size before the
 * other two set pixels in it. An empty set, too large a picture and a failed write are reported by
 * exceptions.
 */
#include <gk/PictureWriter.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace gk {

namespace {

png::rgb_pixel square_colour(const Square& square) {
    switch (square.state) {
    case CLOSED:
        return {255, 255, 255};
    case FLAGGED:
        return {0, 0, 0};
    case OPENED:
        switch (square.number) {
        case 0: return {128, 128, 128};
        case 1: return {116, 164, 187};
        case 2: return {88, 117, 175};
        case 3: return {94, 171, 122};
        case 4: return {143, 123, 192};
        // Numbers from 5 up share this colour. Mines get none of their own, so an opened mine is
        // coloured by its number.
        default: return {255, 95, 103};
        }
    }
    // State bits 3 to 7 are no state a square is given; draw them as closed.
    return {255, 255, 255};
}

}  // namespace

PictureWriter::PictureWriter(ChunkSource& chunkSource) : chunkSource(chunkSource) {}

void PictureWriter::save(const std::string& filename) {
    const ChunkList& chunks = chunkSource.get_chunks();
    if (chunks.empty())
        throw std::invalid_argument("PictureWriter: no chunks to draw into '" + filename + "'");

    // Starting from a real key rather than from zero keeps the origin out of the picture when no
    // chunk is near it.
    auto first = chunks.begin()->first;
    int begin_x = first.x(), begin_y = first.y();
    int max_x = first.x(), max_y = first.y();
    for (const auto& entry : chunks) {
        begin_x = std::min(begin_x, entry.first.x());
        begin_y = std::min(begin_y, entry.first.y());
        max_x = std::max(max_x, entry.first.x());
        max_y = std::max(max_y, entry.first.y());
    }

    // Far-apart keys overflow int in (end - begin) * 16; size in 64 bits.
    const std::uint64_t width = (std::uint64_t(std::int64_t(max_x) - begin_x) + 1) * CHUNK_SIZE;
    // Both ends count, hence the + 1: rows -1 to 2 are 4 chunks, or 64 pixels.
    const std::uint64_t height = (std::uint64_t(std::int64_t(max_y) - begin_y) + 1) * CHUNK_SIZE;
    // The sides are tested first, so the product is formed only from sides within the limit.
    if (width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS)
        throw std::length_error("PictureWriter: picture of " + std::to_string(width) + " by " +
                                std::to_string(height) + " pixels exceeds the limit of " +
                                std::to_string(MAX_PIXELS) + " pixels or " + std::to_string(MAX_SIDE) +
                                " a side");

    // The span in chunks fits in int now; max + 1 itself may not.
    const Coordinates begin(begin_x, begin_y);
    const Coordinates size(static_cast<int>(width / CHUNK_SIZE), static_cast<int>(height / CHUNK_SIZE));
    // Replaces any image left from an earlier save.
    image = png::image<png::rgb_pixel>(static_cast<png::uint_32>(width), static_cast<png::uint_32>(height));
    write_chunks(begin, size, chunks);

    std::ofstream file(filename, std::ios::binary);
    if (!file.is_open()) throw png::std_error(filename);
    image.write_stream(file);
    // png++ leaves the last buffered bytes to the stream's destructor, which
    // would swallow a failure to write them.
    file.close();
    // Also catches write errors that came before the close, since the stream's failure state
    // persists.
    if (file.fail()) throw png::std_error(filename);
}

void PictureWriter::write_chunks(Coordinates begin, Coordinates size, const ChunkList& chunks) {
    for (int x = 0; x < size.x(); ++x) {
        for (int y = 0; y < size.y(); ++y) {
            // Gaps in the rectangle are drawn as the empty chunk, so each pixel is set.
            auto found = chunks.find(Coordinates(begin.x() + x, begin.y() + y));
            write_chunk(x, y, found != chunks.end() ? found->second : Chunk::CHUNK_EMPTY);
        }
    }
}

// x and y count chunks from the picture's corner, so they are never negative: chunk 3 starts at
// pixel 48.
void PictureWriter::write_chunk(int x, int y, const Chunk& chunk) {
    const int left = x * CHUNK_SIZE;
    const int top = y * CHUNK_SIZE;
    for (int sx = 0; sx < CHUNK_SIZE; ++sx) {
        for (int sy = 0; sy < CHUNK_SIZE; ++sy) {
            image.set_pixel(static_cast<png::uint_32>(left + sx), static_cast<png::uint_32>(top + sy),
                            square_colour(chunk.get(Coordinates(sx, sy))));
        }
    }
}

}  // namespace gk
