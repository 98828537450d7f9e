#ifndef GK_GAME_H
#define GK_GAME_H

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gk/Board.h>
#include <gk/Typedefs.h>
#include <gk/Utils.h>

namespace gk {

// The rules of play over one board, as the server runs them.
//
// When mines are placed and when squares are numbered:
//  - A chunk's mines are placed once, when the board generates it (Board).
//    Only first-open clearing removes mines afterwards.
//  - A chunk is *numbered* when it first becomes playable: when it is handed
//    out through chunk_for_player(), or when an action reads or changes one
//    of its squares. Numbering first makes the board generate the chunk's
//    eight neighbours, so every border number counts real mines. From then
//    on its numbers change only when clear_at() removes a mine next to them.
//  - Chunks that were only generated as neighbours keep number 0 everywhere
//    until they are numbered themselves; players never see them before that,
//    provided chunks reach players only through chunk_for_player().
//  - A game built over a loaded board numbers each held chunk again the first
//    time it is used. Numbers are a pure function of the mines, so this gives
//    back the saved numbers whenever those were right.
//  - The game remembers which chunks it has numbered, so a different board
//    gets a new Game rather than being assigned to `board`.
//
// A board with a chunk maker (Board::set_chunk_maker) hands out chunks that
// are numbered already, mines and all; the game then numbers nothing itself
// and reads the squares around any square it needs through the maker.
//
// Every public operation except chunk_for_player() is an *action*: it first
// empties updated_chunks and then fills it with exactly the chunk coordinates
// whose 256 bytes differ after the action from before it. Numbering a chunk
// during an action counts when it changes the chunk's bytes. A chunk generated
// during the action is compared with its bytes as generated, so generating a
// neighbour for numbering alone never lists it.
//
// An action is all or nothing: when anything it calls throws (a chunk maker
// that cannot read its store, say), every chunk it changed is put back as
// it was, updated_chunks is left empty, and the exception goes on.
//
// Coordinates are global square positions. The board ends where int ends:
// squares whose coordinates would overflow do not exist and count as no mine.
//
// The game expects a board outside client mode. In client mode squares of
// chunks the board does not hold are skipped.
class Game {
public:
    Board board;
    // Chunk coordinates whose bytes changed in the last action.
    std::unordered_set<Coordinates> updated_chunks;

    // What the last action did for whoever made it.
    struct Tally {
        int opened = 0;         // squares it opened, a mine among them included
        bool hit_mine = false;  // one of them held a mine
        int flags = 0;          // +1: it set a flag; -1: it took one away
    };
    Tally last_tally;

    // An opening flood stops at chunks farther than this many chunks
    // (Chebyshev distance in chunk coordinates) from the chunk of the square
    // the action was aimed at. Squares there stay closed; opening a closed
    // square at the edge, or opening again an opened 0 next to it, goes on
    // from there. With 4 one flood covers at most 9x9 chunks (144x144).
    static constexpr int FLOOD_CHUNK_RADIUS = 4;

    Game();
    explicit Game(Board board);
    Game(Game&&) = default;
    Game& operator=(Game&&) = default;

    // Toggles closed <-> flagged at global (x, y); nothing on an opened square.
    void flag_square_handler(int x, int y);

    // Opens global (x, y):
    //  - a closed square is opened; a mine is opened as a mine;
    //  - an opened 0 opens its neighbours in turn (flood fill, across chunk
    //    borders, bounded by FLOOD_CHUNK_RADIUS);
    //  - an opened square whose number equals the count of its known
    //    mines (flagged neighbours and opened mines) opens its other closed
    //    neighbours (chording);
    //  - anything else (a flagged square, an opened mine, any other opened
    //    square) is left as it is.
    // first_open: when true, clear_at(x, y) is applied first, within the same
    // action, so updated_chunks covers both the clearing and the opening.
    void open_square_handler(int x, int y, bool first_open);

    // First-open safety, on its own as an action (the server's answer to a
    // CLEAR_AT request, followed by open_square_handler(x, y, false)).
    // Honoured only on untouched ground, where it changes nothing anyone
    // could know: every square within two of global (x, y) closed and not
    // flagged. Then it removes the mines of the 3x3 block centred on (x, y)
    // and renumbers every numbered square that this changes, across chunk
    // borders. Returns whether it was honoured.
    bool clear_at(int x, int y);

    // The chunk at chunk coordinates chunk_coords, made ready to be sent to a
    // player: generated if missing, and numbered (with its eight neighbours
    // generated) if it was not yet. Not an action: updated_chunks is left as
    // it is. The reference is valid until the board's chunk list is replaced.
    // In client mode a chunk the board does not hold reads as CHUNK_EMPTY.
    const Chunk& chunk_for_player(const Coordinates& chunk_coords);

    // True when the chunk at chunk_coords has been numbered by this game.
    bool is_numbered(const Coordinates& chunk_coords) const;

private:
    struct open_results {
        int opened = 0;         // squares that went from closed to opened
        bool hit_mine = false;  // one of them held a mine
    };

    using ChunkSet = std::unordered_set<Coordinates, utils::SpreadCoordinatesHash>;
    // A chunk this action has used: where it lives and what it held before.
    struct TouchedChunk {
        Chunk* chunk;
        Chunk before;
    };
    using TouchedChunks = std::unordered_map<Coordinates, TouchedChunk, utils::SpreadCoordinatesHash>;

    // An action aimed at global (x, y) starts by forgetting the last one's
    // changes and ends by listing the chunks whose bytes differ from their
    // snapshots; one that throws is undone from those snapshots.
    void begin_action(int x, int y);
    void end_action();
    void undo_action() noexcept;
    class ActionScope {
    public:
        ActionScope(Game& game, int x, int y) : game_(game) { game_.begin_action(x, y); }
        ~ActionScope() {
            if (!finished_) game_.undo_action();
        }
        ActionScope(const ActionScope&) = delete;
        ActionScope& operator=(const ActionScope&) = delete;
        void finish() {
            game_.end_action();
            finished_ = true;
        }

    private:
        Game& game_;
        bool finished_ = false;
    };

    // The chunk at chunk coordinates c, snapshotted for this action and
    // numbered; nullptr when it does not exist (client mode, or past the
    // ends of int).
    Chunk* playable_chunk(const Coordinates& c);
    // The same through the action's recent chunks.
    Chunk* recent_playable_chunk(const Coordinates& c);
    // The square at global (x, y) in its playable chunk, or nullptr.
    Square* playable_square(long long x, long long y);
    // The square at global (x, y) if its chunk is held; never generates.
    const Square* held_square(long long x, long long y) const;
    // The square the rules read at global (x, y) around a playable square:
    // through the chunk maker when the board has one, else if held.
    const Square* rules_square(long long x, long long y);
    // Numbers the chunk at c if this game has not yet done so.
    void number_once(const Coordinates& c);
    bool within_flood_bound(int x, int y) const;

    // True when every square within two of (x, y) is closed.
    bool untouched_around(int x, int y);
    // The clearing of clear_at; false, changing nothing, when not honoured.
    bool clear_mines(int x, int y);
    // Opens closed square (x, y), flooding on from every 0 it opens.
    open_results open_square(int x, int y);
    // Opens every closed neighbour of (x, y).
    open_results open_neighbours(int x, int y);
    // Recounts the number of global square c from the held mines around it.
    void number_square(const Coordinates& c);
    // Recounts all 256 numbers of the chunk at c; with generate_neighbours
    // the missing neighbour chunks are generated first.
    void renumber_chunk(const Coordinates& c, bool generate_neighbours);
    // True when the number of square (x, y) equals its known mines: flagged
    // neighbours and opened mines.
    bool completely_flagged(int x, int y);

    ChunkSet numbered_;
    // Chunks numbered by the action under way, forgotten again if it is undone.
    std::vector<Coordinates> numbered_now_;
    TouchedChunks touched_;
    // Opened 0s whose neighbours a flood has still to open; kept between
    // floods so its storage is reused.
    std::vector<Coordinates> flood_zeros_;
    Coordinates action_chunk_{0, 0};
    // Chunks this action has made playable, one slot per chunk coordinates
    // modulo 8 in each axis, so a flood going back and forth over chunk
    // borders finds them without hashing.
    struct RecentChunk {
        Coordinates key;
        Chunk* chunk = nullptr;
    };
    static constexpr unsigned RECENT_SIDE = 8;
    std::array<RecentChunk, RECENT_SIDE * RECENT_SIDE> recent_{};
};

}  // namespace gk

#endif
