#include <gk/Game.h>

namespace gk {

Game::Game() = default;

Game::Game(Board board) : board(std::move(board)) {}

// TODO(rules): opening, flagging, numbering and first-open safety land with
// the rules engine.
void Game::flag_square_handler(int, int) {}
void Game::open_square_handler(int, int, bool) {}

}  // namespace gk
