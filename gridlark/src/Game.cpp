/*
 * Holds a board behind the interface the game rules use: the handlers here just empty the record
 * of updated chunks, and asking for an absent chunk gives the shared empty chunk, adding nothing.
 */
#include <gk/Game.h>

namespace gk {

Game::Game() = default;

Game::Game(Board board) : board(std::move(board)) {}

// TODO(rules): the rules engine replaces these placeholders.
void Game::flag_square_handler(int, int) { updated_chunks.clear(); }
void Game::open_square_handler(int, int, bool) { updated_chunks.clear(); }
void Game::clear_at(int, int) { updated_chunks.clear(); }
const Chunk& Game::chunk_for_player(const Coordinates& chunk_coords) {
    const Chunk* chunk = board.chunk_at(chunk_coords);
    return chunk ? *chunk : Chunk::CHUNK_EMPTY;
}
bool Game::is_numbered(const Coordinates& chunk_coords) const { return numbered_.count(chunk_coords) != 0; }

}  // namespace gk
