#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mavolin {

enum class FormatPreset { voice, music, lossless };

enum class Container { mpeg4Audio, wave };
enum class Codec { aac, linearPcm24 };

// What a preset means to the file writer.
struct EncoderParameters {
    Container container;
    Codec codec;
    int sampleRate;
    int channels;
    std::optional<int> bitRate; // bit/s; absent for PCM
    bool writesMetadata;        // title and comment go into the file
};

namespace presets {

// In the order they are listed to the user.
inline constexpr std::array<FormatPreset, 3> all = {FormatPreset::voice, FormatPreset::music,
                                                    FormatPreset::lossless};

std::string_view rawValue(FormatPreset preset);
std::string_view displayName(FormatPreset preset);
std::string_view detail(FormatPreset preset);
std::string_view fileExtension(FormatPreset preset);
EncoderParameters encoderParameters(FormatPreset preset);

// Only the exact raw values (case-sensitive) name a preset.
std::optional<FormatPreset> fromRawValue(std::string_view text);

} // namespace presets
} // namespace mavolin
