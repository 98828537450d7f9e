#ifndef VEKTO_POINT_HPP
#define VEKTO_POINT_HPP

#include <vekto/basic_vector.hpp>

namespace vekto {

// A position: a vector with the same storage and constructors, kept as its
// own type so points and free vectors are not mixed up.
template <typename T, std::size_t N, typename Base = basic_vector<T, N>>
class point : public Base {
public:
    using Base::Base;
    constexpr point() = default;
};

template <typename T, std::size_t N, typename Base>
constexpr bool operator==(const point<T, N, Base>& lhs, const point<T, N, Base>& rhs) {
    return static_cast<const Base&>(lhs) == static_cast<const Base&>(rhs);
}

template <typename T, std::size_t N, typename Base>
constexpr bool operator!=(const point<T, N, Base>& lhs, const point<T, N, Base>& rhs) {
    return !(lhs == rhs);
}

}  // namespace vekto

namespace std {

template <typename T, std::size_t N, typename Base>
struct hash<vekto::point<T, N, Base>> {
    std::size_t operator()(const vekto::point<T, N, Base>& p) const noexcept {
        return std::hash<Base>{}(p);
    }
};

}  // namespace std

#endif
