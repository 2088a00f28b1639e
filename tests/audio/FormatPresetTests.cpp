/*
 * Pins the table of presets and the parsing of their stored names. One test walks the presets in
 * listing order and compares the texts and encoder parameters with a row written out by hand; the
 * other goes from text back to a preset and expects nothing for a near miss.
 */
#include "audio/FormatPreset.h"

#include <gtest/gtest.h>

using namespace mavolin;

TEST(FormatPreset, DescribesEachPresetForTheUserAndTheWriter) {
    struct Case {
        FormatPreset preset;
        const char* raw;
        const char* name;
        const char* detail;
        const char* extension;
        int sampleRate;
        // Empty for the 24-bit WAV preset, so the comparison also fails if a lossless preset
        // starts reporting a rate.
        std::optional<int> bitRate;
        bool metadata;
    };
    const Case cases[] = {
        {FormatPreset::voice, "voice", "Voice / Podcast", "AAC .m4a \u00B7 128 kbps \u00B7 44.1 kHz", "m4a",
         44100, 128000, true},
        {FormatPreset::music, "music", "Music / High Quality", "AAC .m4a \u00B7 256 kbps \u00B7 48 kHz",
         "m4a", 48000, 256000, true},
        {FormatPreset::lossless, "lossless", "Studio Lossless", "WAV .wav \u00B7 24-bit \u00B7 48 kHz", "wav",
         48000, std::nullopt, false},
    };
    // Fatal on purpose: the loop indexes three entries, and a shorter list would be read past its
    // end.
    ASSERT_EQ(presets::all.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(presets::all[i], c.preset); // listing order
        EXPECT_EQ(presets::rawValue(c.preset), c.raw);
        EXPECT_EQ(presets::displayName(c.preset), c.name);
        EXPECT_EQ(presets::detail(c.preset), c.detail);
        EXPECT_EQ(presets::fileExtension(c.preset), c.extension);
        const auto params = presets::encoderParameters(c.preset);
        EXPECT_EQ(params.sampleRate, c.sampleRate);
        EXPECT_EQ(params.channels, 2);
        EXPECT_EQ(params.bitRate, c.bitRate);
        EXPECT_EQ(params.writesMetadata, c.metadata);
    }
}

TEST(FormatPreset, OnlyExactRawValuesNameAPreset) {
    EXPECT_EQ(presets::fromRawValue("lossless"), FormatPreset::lossless);
    EXPECT_EQ(presets::fromRawValue("voice"), FormatPreset::voice);
    // Wrong case, a space on either side, empty text and an unknown name give no preset; nothing
    // is trimmed or folded.
    for (const char* text : {"Voice", "", "VOICE", " voice", "voice ", "mp3"})
        EXPECT_EQ(presets::fromRawValue(text), std::nullopt) << '"' << text << '"';
}
