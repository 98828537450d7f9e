/*
 * Plays the rules on a board: flagging, opening with flood and chording, and clearing mines for a
 * first open. Each action runs between begin_action and end_action, and reaches the squares it may
 * change through playable_chunk, which snapshots a chunk on first touch and then sees that it is
 * numbered. end_action compares chunks with their snapshots to fill updated_chunks, while
 * undo_action writes the snapshots back. Boards whose chunks come already numbered skip the
 * numbering here, and so need missing chunks made when the rules read across a border.
 */
#include <gk/Game.h>

#include <gk/rules/Numbering.h>

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

namespace gk {

namespace {

// Neighbours are worked out in long long, so INT_MAX + 1 is refused here instead of wrapping round
// to INT_MIN.
bool on_board(long long x, long long y) {
    return x >= INT_MIN && x <= INT_MAX && y >= INT_MIN && y <= INT_MAX;
}

// Call only after on_board has accepted the pair, or the casts change the values.
Coordinates chunk_of(long long x, long long y) {
    return utils::to_chunk_coordinates(Coordinates(int(x), int(y)));
}

}  // namespace

Game::Game() = default;

Game::Game(Board board) : board(std::move(board)) {}

bool Game::is_numbered(const Coordinates& chunk_coords) const { return numbered_.count(chunk_coords) != 0; }

// The results of the last action stay readable until this clears them. The chunk of (x, y) becomes
// the centre of the flood bound.
void Game::begin_action(int x, int y) {
    updated_chunks.clear();
    last_tally = Tally{};
    touched_.clear();
    numbered_now_.clear();
    recent_.fill(RecentChunk{});
    action_chunk_ = utils::to_chunk_coordinates(Coordinates(x, y));
}

// Compares whole chunks, so one that was only read, or ended as it began, is not reported.
void Game::end_action() {
    for (const auto& [c, touched] : touched_)
        if (*touched.chunk != touched.before) updated_chunks.insert(c);
    touched_.clear();
    numbered_now_.clear();
    recent_.fill(RecentChunk{});
}

// Restored chunks hold their old numbers again, so their numbered marks go as well. Chunks
// generated along the way stay on the board.
void Game::undo_action() noexcept {
    last_tally = Tally{};
    for (auto& [c, touched] : touched_) *touched.chunk = touched.before;
    for (const Coordinates& c : numbered_now_) numbered_.erase(c);
    touched_.clear();
    numbered_now_.clear();
    updated_chunks.clear();
    recent_.fill(RecentChunk{});
}

// Numbering needs the mines next door, so the neighbours are generated but not numbered
// themselves, which ends the spread after one ring. The mark is set last: if generating a
// neighbour throws, the chunk does not count as numbered. Marks made outside an action are dropped
// from numbered_now_ by the next begin_action, so an undo leaves them alone.
void Game::number_once(const Coordinates& c) {
    if (board.makes_numbered_chunks() || numbered_.count(c)) return;
    renumber_chunk(c, true);
    numbered_.insert(c);
    numbered_now_.push_back(c);
}

Chunk* Game::playable_chunk(const Coordinates& c) {
    auto seen = touched_.find(c);
    // A chunk touched before keeps its first snapshot, the one from before the action changed
    // anything.
    if (seen != touched_.end()) return seen->second.chunk;
    if (!utils::chunk_on_board(c)) return nullptr;
    Chunk* chunk = board.chunk_at(c);
    if (!chunk) return nullptr;
    // Snapshot before numbering, so a chunk numbered by this action counts as
    // changed when its numbers differ from what it held.
    touched_.emplace(c, TouchedChunk{chunk, *chunk});
    number_once(c);
    return chunk;
}

Chunk* Game::recent_playable_chunk(const Coordinates& c) {
    // Chunks whose coordinates leave the same remainders share a slot, so the key is compared too.
    // The unsigned casts keep the slot from being negative for chunks below zero.
    RecentChunk& recent = recent_[unsigned(c.x()) % RECENT_SIDE + RECENT_SIDE * (unsigned(c.y()) % RECENT_SIDE)];
    if (recent.chunk && recent.key == c) return recent.chunk;
    Chunk* chunk = playable_chunk(c);
    if (chunk) recent = RecentChunk{c, chunk};
    return chunk;
}

Square* Game::playable_square(long long x, long long y) {
    if (!on_board(x, y)) return nullptr;
    Chunk* chunk = recent_playable_chunk(chunk_of(x, y));
    if (!chunk) return nullptr;
    return &chunk->get(int(x) & (CHUNK_SIZE - 1), int(y) & (CHUNK_SIZE - 1));
}

// Without a maker, number_once has already generated the neighbours of a numbered chunk, so
// looking at held chunks is enough and nothing new is made.
const Square* Game::rules_square(long long x, long long y) {
    return board.makes_numbered_chunks() ? playable_square(x, y) : held_square(x, y);
}

const Square* Game::held_square(long long x, long long y) const {
    if (!on_board(x, y)) return nullptr;
    const Chunk* chunk = board.find_chunk(chunk_of(x, y));
    if (!chunk) return nullptr;
    return &chunk->get(int(x) & (CHUNK_SIZE - 1), int(y) & (CHUNK_SIZE - 1));
}

// Counts whole chunks on each axis from the chunk of the action, so the bound is a square of
// chunks wherever in its chunk the action began.
bool Game::within_flood_bound(int x, int y) const {
    const Coordinates c = utils::to_chunk_coordinates(Coordinates(x, y));
    return std::llabs(static_cast<long long>(c.x()) - action_chunk_.x()) <= FLOOD_CHUNK_RADIUS &&
           std::llabs(static_cast<long long>(c.y()) - action_chunk_.y()) <= FLOOD_CHUNK_RADIUS;
}

void Game::renumber_chunk(const Coordinates& c, bool generate_neighbours) {
    // Stays valid while neighbours are generated: map nodes never move.
    Chunk* chunk = board.find_chunk(c);
    if (!chunk) return;
    ChunkNeighbourhood around;
    for (int ny = -1; ny <= 1; ++ny)
        for (int nx = -1; nx <= 1; ++nx) {
            const Coordinates nc(c.x() + nx, c.y() + ny);
            if ((nx == 0 && ny == 0) || !utils::chunk_on_board(nc)) continue;
            // Off the board, or when no chunk comes back, the entry stays null and adds no mines.
            around.at(nx, ny) = generate_neighbours ? board.chunk_at(nc) : board.find_chunk(nc);
        }
    number_chunk(*chunk, around);
}

// Writes into the chunk without a snapshot of its own; clear_mines has taken one before it calls
// this.
void Game::number_square(const Coordinates& c) {
    Chunk* chunk = board.find_chunk(utils::to_chunk_coordinates(c));
    if (!chunk) return;
    int count = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (!dx && !dy) continue;
            const Square* neighbour = rules_square(static_cast<long long>(c.x()) + dx,
                                                   static_cast<long long>(c.y()) + dy);
            if (neighbour && neighbour->is_mine) ++count;
        }
    }
    chunk->get(utils::to_local_coordinates(c)).number = static_cast<uint8_t>(count);
}

// Flags count whether they are right or wrong, and one too many fails like one too few. An opened
// 0 with nothing flagged around it passes, which is how opening it again carries on a flood that
// stopped at the bound.
bool Game::completely_flagged(int x, int y) {
    const Square* square = rules_square(x, y);
    if (!square) return false;
    // An opened mine is as known as a flag.
    int known = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx || dy) {
                const Square* neighbour = rules_square(static_cast<long long>(x) + dx,
                                                       static_cast<long long>(y) + dy);
                if (neighbour && (neighbour->state == FLAGGED || (neighbour->state == OPENED && neighbour->is_mine)))
                    ++known;
            }
    return known == square->number;
}

// Looks two squares out because a mine removed at (x + 1, y + 1) changes the number at (x + 2, y +
// 2). Squares off the board or in missing chunks count as untouched.
bool Game::untouched_around(int x, int y) {
    for (long long sy = y - 2LL; sy <= y + 2LL; ++sy)
        for (long long sx = x - 2LL; sx <= x + 2LL; ++sx) {
            const Square* square = playable_square(sx, sy);
            if (square && square->state != CLOSED) return false;
        }
    return true;
}

// Returns false only when refused; ground without mines counts as cleared. All mines go before any
// number is counted again, or squares done early would still count mines removed later.
bool Game::clear_mines(int x, int y) {
    if (!untouched_around(x, y)) return false;
    bool removed = false;
    for (long long sy = y - 1LL; sy <= y + 1LL; ++sy) {
        for (long long sx = x - 1LL; sx <= x + 1LL; ++sx) {
            Square* square = playable_square(sx, sy);
            if (square && square->is_mine) {
                square->is_mine = false;
                removed = true;
            }
        }
    }
    if (!removed) return true;
    // A removed mine changes the numbers of the squares around it: every
    // square within two of (x, y). Chunks not numbered yet get their numbers
    // from the mines as they will be when they are.
    for (long long sy = y - 2LL; sy <= y + 2LL; ++sy) {
        for (long long sx = x - 2LL; sx <= x + 2LL; ++sx) {
            if (!on_board(sx, sy)) continue;
            const Coordinates c = chunk_of(sx, sy);
            if (board.makes_numbered_chunks()) {
                if (!playable_chunk(c)) continue;
            } else {
                if (!numbered_.count(c)) continue;
                Chunk* chunk = board.find_chunk(c);
                if (!chunk) continue;
                // Leaves an existing snapshot in place, since one taken now would already lack the
                // removed mines.
                touched_.try_emplace(c, TouchedChunk{chunk, *chunk});
            }
            number_square(Coordinates(int(sx), int(sy)));
        }
    }
    return true;
}

Game::open_results Game::open_square(int x, int y) {
    open_results results;
    // Squares past the bound stay closed for a later open to go on from.
    if (!within_flood_bound(x, y)) return results;
    Square* first = playable_square(x, y);
    if (!first || first->state != CLOSED) return results;

    // The stack is a member to reuse its storage; clearing it also drops what an open that threw
    // left behind.
    std::vector<Coordinates>& zeros = flood_zeros_;
    zeros.clear();
    // The state is set before the push, so a 0 goes on the stack once however many neighbours
    // reach it.
    auto open = [&](Square& square, int sx, int sy) {
        square.state = OPENED;
        ++results.opened;
        if (square.is_mine)
            results.hit_mine = true;
        else if (square.number == 0)
            zeros.emplace_back(sx, sy);
    };
    open(*first, x, y);

    while (!zeros.empty()) {
        const Coordinates at = zeros.back();
        zeros.pop_back();
        const int lx = at.x() & (CHUNK_SIZE - 1), ly = at.y() & (CHUNK_SIZE - 1);
        // Here neither the flood bound nor the board edge can be crossed, and the chunk is not
        // null because the square at its centre was opened in it.
        if (lx > 0 && lx < CHUNK_SIZE - 1 && ly > 0 && ly < CHUNK_SIZE - 1) {
            // All eight neighbours share the chunk of a square off its edge.
            Chunk* chunk = recent_playable_chunk(utils::to_chunk_coordinates(at));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    Square& square = chunk->get(lx + dx, ly + dy);
                    if (square.state == CLOSED) open(square, at.x() + dx, at.y() + dy);
                }
            continue;
        }
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const long long nx = static_cast<long long>(at.x()) + dx;
                const long long ny = static_cast<long long>(at.y()) + dy;
                // Checked before playable_square, so that the flood does not touch or number
                // chunks past the bound.
                if (!on_board(nx, ny) || !within_flood_bound(int(nx), int(ny))) continue;
                Square* square = playable_square(nx, ny);
                if (square && square->state == CLOSED) open(*square, int(nx), int(ny));
            }
    }
    return results;
}

Game::open_results Game::open_neighbours(int x, int y) {
    open_results results;
    for (long long sy = y - 1LL; sy <= y + 1LL; ++sy)
        for (long long sx = x - 1LL; sx <= x + 1LL; ++sx) {
            if ((sx == x && sy == y) || !on_board(sx, sy)) continue;
            // A neighbour that is flagged, or was opened by an earlier flood of this loop, adds
            // nothing, so no square is counted twice.
            const open_results more = open_square(int(sx), int(sy));
            results.opened += more.opened;
            results.hit_mine = results.hit_mine || more.hit_mine;
        }
    return results;
}

void Game::flag_square_handler(int x, int y) {
    ActionScope action(*this, x, y);
    if (Square* square = playable_square(x, y)) {
        if (square->state == CLOSED) {
            square->state = FLAGGED;
            last_tally.flags = 1;
        } else if (square->state == FLAGGED) {
            square->state = CLOSED;
            last_tally.flags = -1;
        }
    }
    action.finish();
}

void Game::open_square_handler(int x, int y, bool first_open) {
    ActionScope action(*this, x, y);
    // Has to come before the open, which reads the mine and the number. When refused, the square
    // is opened as it stands.
    if (first_open) clear_mines(x, y);
    if (Square* square = playable_square(x, y)) {
        open_results results;
        if (square->state == CLOSED)
            results = open_square(x, y);
        else if (square->state == OPENED && !square->is_mine && completely_flagged(x, y))
            results = open_neighbours(x, y);
        last_tally.opened = results.opened;
        last_tally.hit_mine = results.hit_mine;
    }
    action.finish();
}

bool Game::clear_at(int x, int y) {
    ActionScope action(*this, x, y);
    const bool honoured = clear_mines(x, y);
    action.finish();
    return honoured;
}

// May generate and number chunks but leaves updated_chunks as it was. Ground off the board and
// chunks missing in client mode both give the shared empty chunk.
const Chunk& Game::chunk_for_player(const Coordinates& chunk_coords) {
    if (!utils::chunk_on_board(chunk_coords)) return Chunk::CHUNK_EMPTY;
    const Chunk* chunk = board.chunk_at(chunk_coords);
    if (!chunk) return Chunk::CHUNK_EMPTY;
    number_once(chunk_coords);
    return *chunk;
}

}  // namespace gk
