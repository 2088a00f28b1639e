#pragma once

#include <string>
#include <string_view>

namespace mavolin {

// Reverse-DNS identifier: prefixes queue and thread labels, our own audio
// nodes (".tap." + UUID) and the desktop file name.
inline constexpr std::string_view kAppIdentifier = "org.mavolin.MAVOLIN";
inline constexpr std::string_view kAppName = "MAVOLIN";

inline std::string appLabel(std::string_view suffix) {
    std::string label(kAppIdentifier);
    label += suffix;
    return label;
}

} // namespace mavolin
