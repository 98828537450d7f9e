#include <gk/Board.h>

#include <utility>

#include <gk/Utils.h>

namespace gk {

Board::Board() : seeder_(0.0, 0.0) {}

Board::Board(const FieldSeeder& seeder) : seeder_(seeder) {}

// The remembered chunk points into the source's map: a copy starts without
// one; a move takes the map's nodes, and so the pointer, along.
Board::Board(const Board& other)
    : SquareSource(), ChunkSource(), chunks_(other.chunks_), seeder_(other.seeder_), maker_(other.maker_),
      client_mode_(other.client_mode_) {}

Board::Board(Board&& other) noexcept
    : chunks_(std::move(other.chunks_)), seeder_(other.seeder_), maker_(std::move(other.maker_)),
      client_mode_(other.client_mode_), last_key_(other.last_key_), last_chunk_(other.last_chunk_) {
    other.chunks_.clear();
    other.changed();
    other.forget_last();
}

Board& Board::operator=(const Board& other) {
    if (this != &other) {
        chunks_ = other.chunks_;
        seeder_ = other.seeder_;
        maker_ = other.maker_;
        client_mode_ = other.client_mode_;
        changed();
        forget_last();
    }
    return *this;
}

Board& Board::operator=(Board&& other) noexcept {
    if (this != &other) {
        chunks_ = std::move(other.chunks_);
        seeder_ = other.seeder_;
        maker_ = std::move(other.maker_);
        client_mode_ = other.client_mode_;
        last_key_ = other.last_key_;
        last_chunk_ = other.last_chunk_;
        changed();
        other.chunks_.clear();
        other.changed();
        other.forget_last();
    }
    return *this;
}

void Board::set_client_mode(bool client_mode) { client_mode_ = client_mode; }

void Board::set_chunk_maker(ChunkMaker maker) { maker_ = std::move(maker); }

void Board::add_chunk(const Coordinates& c, const Chunk& chunk) {
    changed();
    chunks_.insert_or_assign(c, chunk);
}

void Board::replace_chunks(ChunkList chunks) {
    changed();
    forget_last();
    chunks_.clear();
    chunks_.reserve(chunks.size());
    for (auto& entry : chunks) chunks_.emplace(entry.first, std::move(entry.second));
}

bool Board::erase_chunk(const Coordinates& c) {
    if (last_chunk_ && last_key_ == c) forget_last();
    if (chunks_.erase(c) == 0) return false;
    changed();
    return true;
}

void Board::reserve(std::size_t chunks) { chunks_.reserve(chunks); }

const ChunkList& Board::get_chunks() const {
    if (!list_current_) {
        list_.clear();
        list_.reserve(chunks_.size());
        for (const auto& entry : chunks_) list_.emplace(entry.first, entry.second);
        list_current_ = true;
    }
    return list_;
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
    changed();
    return const_cast<Chunk*>(static_cast<const Board&>(*this).find_chunk(c));
}

Chunk* Board::chunk_at(const Coordinates& c) {
    if (Chunk* held = find_chunk(c)) return held;
    if (client_mode_) return nullptr;
    // The maker may itself look at other chunks of this board, so the new
    // chunk goes in only once it is made.
    Chunk made = maker_ ? maker_(c) : seeder_.generate();
    Chunk* chunk = &chunks_.emplace(c, std::move(made)).first->second;
    last_key_ = c;
    last_chunk_ = chunk;
    return chunk;
}

Square& Board::get(const Coordinates& coordinates) { return get(coordinates.x(), coordinates.y()); }

Square& Board::get(int x, int y) {
    Chunk* chunk = chunk_at(utils::to_chunk_coordinates(Coordinates(x, y)));
    if (!chunk) {
        scratch_ = Square{};
        return scratch_;
    }
    return chunk->get(x & (CHUNK_SIZE - 1), y & (CHUNK_SIZE - 1));
}

}  // namespace gk
