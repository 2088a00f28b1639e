#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mavolin {

// How the channels of a surround layout fold into stereo: swresample's
// standard matrix for the layout (centre and surrounds at -3 dB to their
// side, the centre to both, LFE left out), normalised so that no output can
// exceed full scale while every input stays within it.
struct StereoDownmix {
    // One coefficient per input channel, in the order the positions were given.
    std::vector<float> left, right;

    // Positions by their short names ("FL", "FR", "FC", "LFE", "RL", "RR",
    // "SL", "SR", ...). Channels that are not positioned, or repeat one,
    // take the standard layout of their count. Absent for fewer than three
    // channels or more than swresample handles.
    static std::optional<StereoDownmix> forPositions(const std::vector<std::string>& positions);
};

} // namespace mavolin
