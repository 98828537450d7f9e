#ifndef GK_GAME_H
#define GK_GAME_H

#include <unordered_set>

#include <gk/Board.h>
#include <gk/Typedefs.h>

namespace gk {

// The rules of play over one board.
class Game {
public:
    Board board;
    // Chunk coordinates whose bytes changed in the last action.
    std::unordered_set<Coordinates> updated_chunks;

    Game();
    explicit Game(Board board);
    Game(Game&&) = default;
    Game& operator=(Game&&) = default;

    // Toggles closed <-> flagged at global (x, y); nothing on an opened square.
    void flag_square_handler(int x, int y);
    // Opens global (x, y). With first_open set, the mines around (x, y) are
    // cleared first (first-open safety).
    void open_square_handler(int x, int y, bool first_open);

private:
    struct open_results;
    open_results open_square(int x, int y);
    void number_square(const Coordinates& c);
    void renumber_chunk(const Coordinates& c, bool neighbours_too);
    bool completely_flagged(int x, int y);
};

}  // namespace gk

#endif
