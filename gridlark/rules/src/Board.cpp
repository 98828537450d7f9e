/*
 * Keeps the chunks in a map that owns them, with two shortcuts over it: an index from coordinates
 * to chunk pointers, and the one chunk the last non-const lookup found. A lookup tries the
 * remembered chunk, then the index; chunk_at goes on to make a missing chunk with the maker, or
 * with the seeder when no maker is set, except in client mode. Both shortcuts point into the map,
 * so code that drops or swaps its chunks has to bring them in line in the same step.
 */
#include <gk/Board.h>

#include <utility>

#include <gk/Utils.h>

namespace gk {

Board::Board() : seeder_(0.0, 0.0) {}

Board::Board(const FieldSeeder& seeder) : seeder_(seeder) {}

// The index and the remembered chunk point into a list: a copy builds its
// own; a move takes the list's nodes, and so the pointers, along.
Board::Board(const Board& other)
    : SquareSource(), ChunkSource(), chunks_(other.chunks_), seeder_(other.seeder_), maker_(other.maker_),
      client_mode_(other.client_mode_) {
    rebuild_index();
}

Board::Board(Board&& other) noexcept
    : chunks_(std::move(other.chunks_)), index_(std::move(other.index_)), seeder_(other.seeder_),
      maker_(std::move(other.maker_)), client_mode_(other.client_mode_), last_key_(other.last_key_),
      last_chunk_(other.last_chunk_) {
    // A moved-from container may still hold anything; clearing both and forgetting the chunk
    // leaves the source an empty board with no pointer into nodes that now live here.
    other.chunks_.clear();
    other.index_.clear();
    other.forget_last();
}

Board& Board::operator=(const Board& other) {
    if (this != &other) {
        chunks_ = other.chunks_;
        seeder_ = other.seeder_;
        maker_ = other.maker_;
        client_mode_ = other.client_mode_;
        forget_last();
        rebuild_index();
    }
    return *this;
}

Board& Board::operator=(Board&& other) noexcept {
    // A self-move would otherwise end with the board clearing its own list.
    if (this != &other) {
        chunks_ = std::move(other.chunks_);
        index_ = std::move(other.index_);
        seeder_ = other.seeder_;
        maker_ = std::move(other.maker_);
        client_mode_ = other.client_mode_;
        last_key_ = other.last_key_;
        last_chunk_ = other.last_chunk_;
        other.chunks_.clear();
        other.index_.clear();
        other.forget_last();
    }
    return *this;
}

void Board::rebuild_index() {
    index_.clear();
    index_.reserve(chunks_.size());
    for (auto& entry : chunks_) index_.emplace(entry.first, &entry.second);
}

void Board::set_client_mode(bool client_mode) { client_mode_ = client_mode; }

void Board::set_chunk_maker(ChunkMaker maker) { maker_ = std::move(maker); }

void Board::add_chunk(const Coordinates& c, const Chunk& chunk) {
    const auto held = index_.find(c);
    // Assigning into the held chunk keeps its address, so the index, the remembered chunk and
    // outside references stay good.
    if (held != index_.end()) {
        *held->second = chunk;
        return;
    }
    Chunk* added = &chunks_.emplace(c, chunk).first->second;
    index_.emplace(c, added);
}

void Board::replace_chunks(ChunkList chunks) {
    forget_last();
    chunks_ = std::move(chunks);
    rebuild_index();
}

bool Board::erase_chunk(const Coordinates& c) {
    if (index_.erase(c) == 0) return false;
    if (last_chunk_ && last_key_ == c) forget_last();
    chunks_.erase(c);
    return true;
}

void Board::reserve(std::size_t chunks) {
    chunks_.reserve(chunks);
    index_.reserve(chunks);
}

const Chunk* Board::find_chunk(const Coordinates& c) const {
    // Uses the remembered chunk but does not set it, so a const lookup writes nothing.
    if (last_chunk_ && last_key_ == c) return last_chunk_;
    const auto it = index_.find(c);
    return it == index_.end() ? nullptr : it->second;
}

Chunk* Board::find_chunk(const Coordinates& c) {
    if (last_chunk_ && last_key_ == c) return last_chunk_;
    const auto it = index_.find(c);
    if (it == index_.end()) return nullptr;
    remember(c, it->second);
    return it->second;
}

Chunk* Board::chunk_at(const Coordinates& c) {
    if (Chunk* held = find_chunk(c)) return held;
    if (client_mode_) return nullptr;
    // The maker may itself look at other chunks of this board, so the new
    // chunk goes in only once it is made.
    Chunk made = maker_ ? maker_(c) : seeder_.generate();
    Chunk* chunk = &chunks_.emplace(c, std::move(made)).first->second;
    index_.emplace(c, chunk);
    remember(c, chunk);
    return chunk;
}

Square& Board::get(const Coordinates& coordinates) { return get(coordinates.x(), coordinates.y()); }

Square& Board::get(int x, int y) {
    Chunk* chunk = chunk_at(utils::to_chunk_coordinates(Coordinates(x, y)));
    if (!chunk) {
        scratch_ = Square{};
        return scratch_;
    }
    // The mask is right below zero too: x = -13 gives local 3, in chunk -1.
    return chunk->get(x & (CHUNK_SIZE - 1), y & (CHUNK_SIZE - 1));
}

}  // namespace gk
