#ifndef GK_TESTS_UI_PATTERN_H
#define GK_TESTS_UI_PATTERN_H

#include <gk/Square.h>

// The board the terminal tests look at: every kind of square, repeating
// every 15 squares along a row and shifted by 4 per row, so each row, each
// column and each chunk border carries every kind, at negative coordinates
// as well as positive ones.
namespace gk::uitest {

enum class Kind {
    Closed,
    ClosedMine,
    Flagged,
    FlaggedMine,
    OpenedMine,
    Opened0,
    Opened1,
    Opened2,
    Opened3,
    Opened4,
    Opened5,
    Opened6,
    Opened7,
    Opened8,
    Opened9,  // a count the board never holds
};

constexpr int KIND_COUNT = 15;

inline Kind kind_at(int gx, int gy) {
    const long long index = (static_cast<long long>(gx) + 4LL * gy) % KIND_COUNT;
    return static_cast<Kind>(index < 0 ? index + KIND_COUNT : index);
}

inline Square square_of(Kind kind) {
    Square square{};
    switch (kind) {
    case Kind::Closed:
        break;
    case Kind::ClosedMine:
        square.is_mine = true;
        break;
    case Kind::Flagged:
        square.state = FLAGGED;
        break;
    case Kind::FlaggedMine:
        square.state = FLAGGED;
        square.is_mine = true;
        break;
    case Kind::OpenedMine:
        square.state = OPENED;
        square.is_mine = true;
        break;
    default:
        square.state = OPENED;
        square.number = static_cast<uint8_t>(static_cast<int>(kind) - static_cast<int>(Kind::Opened0));
        break;
    }
    return square;
}

}  // namespace gk::uitest

#endif
