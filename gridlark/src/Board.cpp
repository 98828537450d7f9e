#include <gk/Board.h>

#include <gk/Utils.h>

namespace gk {

Board::Board() : seeder_(0.0, 0.0) {}

Board::Board(const FieldSeeder& seeder) : seeder_(seeder) {}

// The lookup cache points into the source's map, so copies and moves start
// without one.
Board::Board(const Board& other)
    : chunks_(other.chunks_), seeder_(other.seeder_), client_mode_(other.client_mode_) {}

Board::Board(Board&& other) noexcept
    : chunks_(std::move(other.chunks_)), seeder_(other.seeder_), client_mode_(other.client_mode_) {
    other.last_chunk_ = nullptr;
}

Board& Board::operator=(const Board& other) {
    if (this != &other) {
        chunks_ = other.chunks_;
        seeder_ = other.seeder_;
        client_mode_ = other.client_mode_;
        last_chunk_ = nullptr;
    }
    return *this;
}

Board& Board::operator=(Board&& other) noexcept {
    if (this != &other) {
        chunks_ = std::move(other.chunks_);
        seeder_ = other.seeder_;
        client_mode_ = other.client_mode_;
        last_chunk_ = nullptr;
        other.last_chunk_ = nullptr;
    }
    return *this;
}

void Board::set_client_mode(bool client_mode) { client_mode_ = client_mode; }

void Board::add_chunk(const Coordinates& c, const Chunk& chunk) {
    chunks_.insert_or_assign(c, chunk);
}

void Board::replace_chunks(ChunkList chunks) {
    chunks_ = std::move(chunks);
    last_chunk_ = nullptr;
}

const Chunk* Board::find_chunk(const Coordinates& c) const {
    if (last_chunk_ && last_key_ == c) return last_chunk_;
    auto it = chunks_.find(c);
    if (it == chunks_.end()) return nullptr;
    last_key_ = c;
    last_chunk_ = const_cast<Chunk*>(&it->second);
    return last_chunk_;
}

Chunk* Board::find_chunk(const Coordinates& c) {
    return const_cast<Chunk*>(static_cast<const Board&>(*this).find_chunk(c));
}

Chunk* Board::chunk_at(const Coordinates& c) {
    if (Chunk* held = find_chunk(c)) return held;
    if (client_mode_) return nullptr;
    auto [it, inserted] = chunks_.emplace(c, seeder_.generate());
    (void)inserted;
    last_key_ = c;
    last_chunk_ = &it->second;
    return last_chunk_;
}

Square& Board::get(const Coordinates& coordinates) {
    Chunk* chunk = chunk_at(utils::to_chunk_coordinates(coordinates));
    if (!chunk) {
        scratch_ = Square{};
        return scratch_;
    }
    return chunk->get(utils::to_local_coordinates(coordinates));
}

Square& Board::get(int x, int y) { return get(Coordinates(x, y)); }

}  // namespace gk
