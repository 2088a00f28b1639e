/*
 * Maps each preset to its names, display texts, file extension and encoder settings, and finds a
 * preset from its raw name. The texts in detail() repeat by hand what encoderParameters() and
 * fileExtension() return, so a change to one belongs in the others too.
 */
#include "audio/FormatPreset.h"

namespace mavolin::presets {

std::string_view rawValue(FormatPreset preset) {
    switch (preset) {
    case FormatPreset::voice:
        return "voice";
    case FormatPreset::music:
        return "music";
    case FormatPreset::lossless:
        return "lossless";
    }
    // Reached only by a value outside the enumerators; it falls back to voice, as
    // encoderParameters() does.
    return "voice";
}

std::string_view displayName(FormatPreset preset) {
    switch (preset) {
    case FormatPreset::voice:
        return "Voice / Podcast";
    case FormatPreset::music:
        return "Music / High Quality";
    case FormatPreset::lossless:
        return "Studio Lossless";
    }
    return {};
}

std::string_view detail(FormatPreset preset) {
    switch (preset) {
    case FormatPreset::voice:
        return "AAC .m4a \u00B7 128 kbps \u00B7 44.1 kHz";
    case FormatPreset::music:
        return "AAC .m4a \u00B7 256 kbps \u00B7 48 kHz";
    case FormatPreset::lossless:
        return "WAV .wav \u00B7 24-bit \u00B7 48 kHz";
    }
    return {};
}

std::string_view fileExtension(FormatPreset preset) {
    // Every preset but lossless gets m4a, so a new one with another container needs its own case
    // here.
    return preset == FormatPreset::lossless ? "wav" : "m4a";
}

EncoderParameters encoderParameters(FormatPreset preset) {
    switch (preset) {
    case FormatPreset::voice:
        return {Container::mpeg4Audio, Codec::aac, 44100, 2, 128000, true};
    case FormatPreset::music:
        return {Container::mpeg4Audio, Codec::aac, 48000, 2, 256000, true};
    case FormatPreset::lossless:
        return {Container::wave, Codec::linearPcm24, 48000, 2, std::nullopt, false};
    }
    return {Container::mpeg4Audio, Codec::aac, 44100, 2, 128000, true};
}

// Searches through rawValue(), so both directions share one spelling; a preset missing from the
// list `all` would never be found.
std::optional<FormatPreset> fromRawValue(std::string_view text) {
    for (auto preset : all)
        if (rawValue(preset) == text)
            return preset;
    return std::nullopt;
}

} // namespace mavolin::presets
