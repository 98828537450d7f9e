#ifndef GK_BOARD_H
#define GK_BOARD_H

#include <cstddef>
#include <functional>
#include <unordered_map>

#include <gk/Chunk.h>
#include <gk/ChunkSource.h>
#include <gk/FieldSeeder.h>
#include <gk/SquareSource.h>
#include <gk/Typedefs.h>
#include <gk/Utils.h>

namespace gk {

// The chunks of one board, addressed by global square coordinates.
//
// Outside client mode a chunk that is not held is made the first time one
// of its squares is asked for: by the board's chunk maker when it has one,
// otherwise generated with its seeder (mines placed, every number 0 until
// the game rules number it; see Game).
// In client mode the board never makes chunks: they come only through
// add_chunk, and a square of a chunk not held reads as a closed empty square
// (byte 0). That square is a scratch copy: writing to it changes nothing the
// board holds, and the next get() hands it out reset.
//
// The board holds its chunks in the ChunkList that get_chunks() returns, so
// a reference to that list stays valid and current across every change. The
// list's standard hash (x ^ y) puts a whole diagonal of chunks into one
// bucket, so lookups go through an index beside it, keyed with a well-spread
// hash, that points at the chunks in the list (nodes of an unordered_map
// never move). No const member changes anything.
class Board : public SquareSource, public ChunkSource {
public:
    // Makes the chunk at chunk coordinates c for a board that lacks it. The
    // board takes what it returns as ready to play (numbered).
    using ChunkMaker = std::function<Chunk(const Coordinates& c)>;

    Board();
    explicit Board(const FieldSeeder& seeder);

    Board(const Board& other);
    Board(Board&& other) noexcept;
    Board& operator=(const Board& other);
    Board& operator=(Board&& other) noexcept;
    ~Board() override = default;

    void set_client_mode(bool client_mode) override;
    bool client_mode() const { return client_mode_; }

    // Missing chunks come from `maker` from now on instead of the seeder.
    void set_chunk_maker(ChunkMaker maker);
    // True when missing chunks come numbered from a chunk maker.
    bool makes_numbered_chunks() const { return static_cast<bool>(maker_); }

    // Stores a copy of chunk under chunk coordinates c, replacing one held there.
    void add_chunk(const Coordinates& c, const Chunk& chunk);

    // Replaces the whole chunk list (the save-game reader uses this).
    void replace_chunks(ChunkList chunks);

    // Forgets the chunk at c; false when it was not held. Pointers to it die.
    bool erase_chunk(const Coordinates& c);

    // Makes room for `chunks` chunks in all without rehashing.
    void reserve(std::size_t chunks);
    std::size_t chunk_count() const { return chunks_.size(); }

    // The square at a global position, for any coordinates.
    Square& get(const Coordinates& coordinates) override;
    Square& get(int x, int y) override;

    // Every chunk held: the board's own list.
    const ChunkList& get_chunks() const override { return chunks_; }

    // Calls fn(coordinates, chunk) for every chunk held. fn must not change
    // the board.
    template <typename Fn>
    void for_each_chunk(Fn&& fn) const {
        for (const auto& entry : chunks_) fn(entry.first, entry.second);
    }

    // The chunk at chunk coordinates c, or nullptr when the board does not
    // hold it. Never makes one.
    const Chunk* find_chunk(const Coordinates& c) const;
    Chunk* find_chunk(const Coordinates& c);

    // The chunk at chunk coordinates c; outside client mode it is made when
    // missing. In client mode a missing chunk gives nullptr.
    Chunk* chunk_at(const Coordinates& c);

    const FieldSeeder& seeder() const { return seeder_; }

private:
    using ChunkIndex = std::unordered_map<Coordinates, Chunk*, utils::SpreadCoordinatesHash>;

    void rebuild_index();
    void remember(const Coordinates& c, Chunk* chunk) {
        last_key_ = c;
        last_chunk_ = chunk;
    }
    void forget_last() { last_chunk_ = nullptr; }

    ChunkList chunks_;
    ChunkIndex index_;
    FieldSeeder seeder_;
    ChunkMaker maker_;
    bool client_mode_ = false;

    // The chunk found last by a non-const member: a view is drawn square by
    // square, sixteen in a row from one chunk. Valid until that chunk is
    // erased or the list replaced.
    Coordinates last_key_{0, 0};
    Chunk* last_chunk_ = nullptr;

    // Stand-in handed out for squares of chunks a client-mode board lacks;
    // reset before each use so writes through it never stick.
    Square scratch_{};
};

}  // namespace gk

#endif
