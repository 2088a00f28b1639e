#pragma once

#include "audio/FormatPreset.h"
#include "audio/StereoMixer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mavolin {

// What one capture records and where: the same value from the recorder's
// request down to the session that runs it. A monitor has no output file.
struct CaptureConfiguration {
    StereoMixer::Mode mode = StereoMixer::Mode::application;
    std::optional<std::string> appIdentity; // application and voip
    std::optional<std::int32_t> appPID;     // when known
    // The source's node.name, which outlives an unplug (its node id may be
    // another device's by then); absent = the default input.
    std::optional<std::string> micDeviceUID;
    std::optional<std::filesystem::path> outputPath; // absent: a monitor that only meters
    // Where the take is saved when its folder is gone at the end and cannot be made again.
    std::filesystem::path fallbackFolder;
    FormatPreset preset = FormatPreset::voice;
    std::string title;
    std::string comment;

    bool operator==(const CaptureConfiguration&) const = default;
};

// Whether a teardown keeps the file it finishes or removes it.
enum class Discard { no, yes };

} // namespace mavolin
