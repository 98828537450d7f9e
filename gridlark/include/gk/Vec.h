#ifndef GK_VEC_H
#define GK_VEC_H

#include <cstdint>

// A cell position on a window: column x, line y.
struct Vec {
    int32_t x = 0;
    int32_t y = 0;

    constexpr Vec() = default;
    constexpr Vec(int32_t x_, int32_t y_) : x(x_), y(y_) {}
};

constexpr Vec operator-(const Vec& lhs, const Vec& rhs) { return Vec(lhs.x - rhs.x, lhs.y - rhs.y); }
constexpr bool operator==(const Vec& lhs, const Vec& rhs) { return lhs.x == rhs.x && lhs.y == rhs.y; }
constexpr bool operator!=(const Vec& lhs, const Vec& rhs) { return !(lhs == rhs); }

#endif
