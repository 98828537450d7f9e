#ifndef GK_BOARD_H
#define GK_BOARD_H

#include <gk/Chunk.h>
#include <gk/ChunkSource.h>
#include <gk/FieldSeeder.h>
#include <gk/SquareSource.h>
#include <gk/Typedefs.h>
#include <gk/Utils.h>

#include <array>
#include <unordered_map>

namespace gk {

// The chunks of one board, addressed by global square coordinates.
//
// Outside client mode a chunk that is not held is generated with the board's
// seeder the first time one of its squares is asked for; its mines are placed
// then and its numbers are all 0 until the game rules number it (Game).
// In client mode the board never generates: chunks come only through
// add_chunk, and a square of a chunk not held reads as a closed empty square
// (byte 0). That square is a scratch copy: writing to it changes nothing the
// board holds, and the next get() hands it out reset.
//
// Lookups go through a small cache of recently used chunks, then a side index
// with a well-spread hash: the chunk list's own hash (x ^ y) puts a whole
// diagonal of chunks in one bucket, which makes finds in large worlds walk
// long chains.
class Board : public SquareSource, public ChunkSource {
public:
    Board();
    explicit Board(const FieldSeeder& seeder);

    Board(const Board& other);
    Board(Board&& other) noexcept;
    Board& operator=(const Board& other);
    Board& operator=(Board&& other) noexcept;
    ~Board() override = default;

    void set_client_mode(bool client_mode) override;
    bool client_mode() const { return client_mode_; }

    // Stores a copy of chunk under chunk coordinates c, replacing one held there.
    void add_chunk(const Coordinates& c, const Chunk& chunk);

    // Replaces the whole chunk list (the save-game reader uses this).
    void replace_chunks(ChunkList chunks);

    // The square at a global position, for any coordinates.
    Square& get(const Coordinates& coordinates) override;
    Square& get(int x, int y) override;

    const ChunkList& get_chunks() const override { return chunks_; }

    // The chunk at chunk coordinates c, or nullptr when the board does not
    // hold it. Never generates.
    const Chunk* find_chunk(const Coordinates& c) const;
    Chunk* find_chunk(const Coordinates& c);

    // The chunk at chunk coordinates c; outside client mode it is generated
    // when missing. In client mode a missing chunk gives nullptr.
    Chunk* chunk_at(const Coordinates& c);

    const FieldSeeder& seeder() const { return seeder_; }

private:
    ChunkList chunks_;
    FieldSeeder seeder_;
    bool client_mode_ = false;

    void rebuild_index();

    // Chunk coordinates -> chunk in chunks_. Pointers into an unordered_map
    // stay valid across inserts and rehashes, and move with its nodes.
    std::unordered_map<Coordinates, Chunk*, utils::SpreadCoordinatesHash> index_;

    // Recently used chunks, one slot per chunk coordinates modulo 8 in each
    // axis: a view of up to 8x8 chunks (128x128 squares) keeps all of its
    // chunks here while it is drawn square after square.
    struct RecentChunk {
        Coordinates key;
        Chunk* chunk = nullptr;
    };
    static constexpr unsigned RECENT_SIDE = 8;
    static std::size_t recent_slot(const Coordinates& c) {
        return unsigned(c.x()) % RECENT_SIDE + RECENT_SIDE * (unsigned(c.y()) % RECENT_SIDE);
    }
    void forget_recent() const { recent_.fill(RecentChunk{}); }
    mutable std::array<RecentChunk, RECENT_SIDE * RECENT_SIDE> recent_{};

    // Stand-in handed out for squares of chunks a client-mode board lacks;
    // reset before each use so writes through it never stick.
    Square scratch_{};
};

}  // namespace gk

#endif
