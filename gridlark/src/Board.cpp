/*
 * Holds a board as a map of chunks and hands out squares by board coordinates. A lookup tries a
 * small cache of recent chunks, then an index of pointers into the map; if both miss, the seeder
 * generates the chunk, unless client mode is on. The index and the cache may only point at chunks
 * the map still holds, so code that replaces the map must rebuild or clear both.
 */
#include <gk/Board.h>

#include <gk/Utils.h>

namespace gk {

Board::Board() : seeder_(0.0, 0.0) {}

Board::Board(const FieldSeeder& seeder) : seeder_(seeder) {}

// The index and the lookup cache point into the source's map: a copy builds
// its own, a move takes the nodes (and so the pointers) with it.
Board::Board(const Board& other)
    : SquareSource(), ChunkSource(), chunks_(other.chunks_), seeder_(other.seeder_),
      client_mode_(other.client_mode_) {
    rebuild_index();
}

Board::Board(Board&& other) noexcept
    : chunks_(std::move(other.chunks_)), seeder_(other.seeder_), client_mode_(other.client_mode_) {
    index_ = std::move(other.index_);
    other.chunks_.clear();
    other.index_.clear();
    other.forget_recent();
}

Board& Board::operator=(const Board& other) {
    if (this != &other) {
        chunks_ = other.chunks_;
        seeder_ = other.seeder_;
        client_mode_ = other.client_mode_;
        rebuild_index();
    }
    return *this;
}

Board& Board::operator=(Board&& other) noexcept {
    if (this != &other) {
        chunks_ = std::move(other.chunks_);
        index_ = std::move(other.index_);
        seeder_ = other.seeder_;
        client_mode_ = other.client_mode_;
        forget_recent();
        other.chunks_.clear();
        other.index_.clear();
        other.forget_recent();
    }
    return *this;
}

void Board::rebuild_index() {
    forget_recent();
    index_.clear();
    index_.reserve(chunks_.size());
    for (auto& [c, chunk] : chunks_) index_.emplace(c, &chunk);
}

void Board::set_client_mode(bool client_mode) { client_mode_ = client_mode; }

void Board::add_chunk(const Coordinates& c, const Chunk& chunk) {
    // Overwriting in place keeps the chunk's address, so pointers in the index and cache stay
    // good.
    if (Chunk* held = find_chunk(c)) {
        *held = chunk;
        return;
    }
    auto it = chunks_.emplace(c, chunk).first;
    index_.emplace(c, &it->second);
}

void Board::replace_chunks(ChunkList chunks) {
    chunks_ = std::move(chunks);
    rebuild_index();
}

const Chunk* Board::find_chunk(const Coordinates& c) const {
    RecentChunk& recent = recent_[recent_slot(c)];
    if (recent.chunk && recent.key == c) return recent.chunk;
    auto it = index_.find(c);
    // A miss is not cached, so a chunk added later is found without clearing its slot.
    if (it == index_.end()) return nullptr;
    recent = RecentChunk{c, it->second};
    return recent.chunk;
}

Chunk* Board::find_chunk(const Coordinates& c) {
    return const_cast<Chunk*>(static_cast<const Board&>(*this).find_chunk(c));
}

Chunk* Board::chunk_at(const Coordinates& c) {
    if (Chunk* held = find_chunk(c)) return held;
    if (client_mode_) return nullptr;
    auto it = chunks_.emplace(c, seeder_.generate()).first;
    index_.emplace(c, &it->second);
    recent_[recent_slot(c)] = RecentChunk{c, &it->second};
    return &it->second;
}

Square& Board::get(const Coordinates& coordinates) { return get(coordinates.x(), coordinates.y()); }

Square& Board::get(int x, int y) {
    const Coordinates c = utils::to_chunk_coordinates(Coordinates(x, y));
    const RecentChunk& recent = recent_[recent_slot(c)];
    Chunk* chunk = recent.chunk && recent.key == c ? recent.chunk : chunk_at(c);
    if (!chunk) {
        // Reset on each miss, so a write through an earlier miss is not read back; all misses
        // share this one square.
        scratch_ = Square{};
        return scratch_;
    }
    // The mask wraps negatives too, where % would not: with 16 squares to a side, x = -1 gives 15
    // and x = 17 gives 1. CHUNK_SIZE must be a power of two.
    return chunk->get(x & (CHUNK_SIZE - 1), y & (CHUNK_SIZE - 1));
}

}  // namespace gk
