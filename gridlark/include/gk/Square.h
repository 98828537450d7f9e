#ifndef GK_SQUARE_H
#define GK_SQUARE_H

#include <cstdint>
#include <cstring>

namespace gk {

enum SquareState : uint8_t {
    CLOSED = 0,
    OPENED = 1,
    FLAGGED = 2,
};

// One board cell in one byte. The byte value state + 8*is_mine + 16*number
// is what files and the wire carry; use to_byte/from_byte to cross that line.
struct Square {
    SquareState state : 3;
    bool is_mine : 1;
    uint8_t number : 4;  // mines among the eight neighbours, 0..8
};

static_assert(sizeof(Square) == 1, "a square is one byte");

constexpr uint8_t SQUARE_STATE_MASK = 0x07;
constexpr uint8_t SQUARE_MINE_MASK = 0x08;
constexpr int SQUARE_NUMBER_SHIFT = 4;

inline uint8_t to_byte(Square s) {
    return static_cast<uint8_t>(s.state | (s.is_mine ? SQUARE_MINE_MASK : 0) |
                                (s.number << SQUARE_NUMBER_SHIFT));
}

inline Square from_byte(uint8_t b) {
    Square s{};
    s.state = static_cast<SquareState>(b & SQUARE_STATE_MASK);
    s.is_mine = (b & SQUARE_MINE_MASK) != 0;
    s.number = static_cast<uint8_t>(b >> SQUARE_NUMBER_SHIFT);
    return s;
}

}  // namespace gk

#endif
