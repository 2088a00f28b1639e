#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace mavolin {

// A number written for people or files with a '.' and exactly `decimals`
// digits after it, as "%.Nf" writes it in the C locale. The process locale
// (Qt sets it from the environment) never turns the point into a comma.
inline std::string fixedText(double value, int decimals) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return std::string(value < 0 ? "-inf" : "inf"); // only magnitudes beyond 1e60 overflow the buffer
    return std::string(buffer, result.ptr);
}

// The number that is all of `text`, read the same in every locale: digits
// with at most a leading '-' (for signed and floating-point types), and for
// floating-point types a '.' and an exponent. Absent for anything else: an
// empty text, a space or a '+' around it, a value out of T's range, and an
// infinity or a NaN.
template <typename T> std::optional<T> wholeNumber(std::string_view text) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    T value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value))
            return std::nullopt;
    }
    return value;
}

} // namespace mavolin
