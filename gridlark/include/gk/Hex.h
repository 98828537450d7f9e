#ifndef GK_HEX_H
#define GK_HEX_H

#include <string>
#include <type_traits>

namespace gk::utils {

// value in upper-case hexadecimal, two digits per byte of T, no prefix.
// Negative values print as their two's-complement bit pattern.
template <typename T>
std::wstring int_to_hex(T value) {
    static_assert(std::is_integral<T>::value, "int_to_hex takes an integer");
    using Unsigned = std::make_unsigned_t<T>;
    static constexpr wchar_t DIGITS[] = L"0123456789ABCDEF";
    constexpr std::size_t WIDTH = 2 * sizeof(T);

    auto bits = static_cast<Unsigned>(value);
    std::wstring text(WIDTH, L'0');
    for (std::size_t i = WIDTH; i-- > 0 && bits != 0;) {
        text[i] = DIGITS[bits & 0xF];
        bits = static_cast<Unsigned>(bits >> 4);
    }
    return text;
}

}  // namespace gk::utils

#endif
