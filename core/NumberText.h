#pragma once

#include <charconv>
#include <string>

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

} // namespace mavolin
