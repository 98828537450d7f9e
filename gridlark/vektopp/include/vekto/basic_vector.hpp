#ifndef VEKTO_BASIC_VECTOR_HPP
#define VEKTO_BASIC_VECTOR_HPP

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>

namespace vekto {

// A fixed-size vector of N components of T, stored inline: a vector of two
// ints is two ints, x first.
template <typename T, std::size_t N>
class basic_vector {
public:
    std::array<T, N> data{};

    constexpr basic_vector() = default;
    constexpr basic_vector(const basic_vector&) = default;
    constexpr basic_vector(basic_vector&&) = default;
    constexpr basic_vector& operator=(const basic_vector&) = default;
    constexpr basic_vector& operator=(basic_vector&&) = default;

    // Components in order; values beyond N are ignored, missing ones stay
    // value-initialised.
    constexpr basic_vector(std::initializer_list<T> vals) {
        std::size_t i = 0;
        for (auto it = vals.begin(); it != vals.end() && i < N; ++it, ++i)
            data[i] = *it;
    }

    template <typename... Ts>
    constexpr explicit basic_vector(const T& val, const Ts&... vals)
        : data{{val, static_cast<T>(vals)...}} {
        static_assert(sizeof...(Ts) + 1 <= N, "too many components");
    }

    constexpr T& x() { return data[0]; }
    constexpr const T& x() const { return data[0]; }
    constexpr T& y() { return data[1]; }
    constexpr const T& y() const { return data[1]; }
};

template <typename T, std::size_t N>
constexpr bool operator==(const basic_vector<T, N>& lhs, const basic_vector<T, N>& rhs) {
    for (std::size_t i = 0; i < N; ++i)
        if (!(lhs.data[i] == rhs.data[i])) return false;
    return true;
}

template <typename T, std::size_t N>
constexpr bool operator!=(const basic_vector<T, N>& lhs, const basic_vector<T, N>& rhs) {
    return !(lhs == rhs);
}

}  // namespace vekto

namespace std {

// XOR of the components' own hashes. For ints this is x ^ y, sign-extended to
// size_t; collisions are expected and resolved by operator==.
template <typename T, std::size_t N>
struct hash<vekto::basic_vector<T, N>> {
    std::size_t operator()(const vekto::basic_vector<T, N>& v) const noexcept {
        std::size_t h = 0;
        for (const T& val : v.data) h ^= std::hash<T>{}(val);
        return h;
    }
};

}  // namespace std

#endif
