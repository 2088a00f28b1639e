/*
 * Records synthetic tones through the real mixer and writer, once for each of three presets, and
 * prints one result line per preset. selfTest opens a writer, feedTones pushes a microphone and an
 * application tone into the mixer in interleaved blocks, and the mixer is flushed before the
 * writer is finished. The level meter given to the mixer is read for the result line. A preset
 * whose writer cannot be made is reported and skipped, and the others still run.
 */
#include "diagnostics/DebugTools.h"

#include "audio/AudioFileWriter.h"
#include "audio/FormatPreset.h"
#include "audio/LevelMeter.h"
#include "audio/StereoMixer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

namespace mavolin::DebugTools {

namespace {

constexpr std::int64_t kFramesPerSide = 144000; // 3 s at 48 kHz
// Positions in the microphone's samples, the end excluded: the pause covers 48000 to 95999. Both
// are multiples of the 480-sample block, so no block straddles an edge.
constexpr std::int64_t kPauseStart = 48000;
constexpr std::int64_t kPauseEnd = 96000;
constexpr std::int64_t kMicBlock = 480;
constexpr std::int64_t kAppBlock = 1024;
constexpr double kMicHz = 440.0;
constexpr double kAppHz = 660.0;
constexpr float kAmplitude = 0.5f;

// The position counts from the start of the recording, not of the block, so the phase runs on
// across block borders without clicks.
float tone(std::int64_t position, double hz) {
    return kAmplitude * static_cast<float>(std::sin(static_cast<double>(position) * 2.0 * std::numbers::pi *
                                                    hz / StereoMixer::sampleRate));
}

// Shortest text that reads back as the same float, always with a decimal: -160.0, -9.0309.
std::string formatDb(float value) {
    char text[64];
    const auto result = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed);
    std::string out(text, result.ptr);
    if (out.find('.') == std::string::npos)
        out += ".0";
    return out;
}

// The microphone leads by at most one 480-sample block and the application
// catches up in blocks of 1 024, so every push lets the mixer pair what both
// sides have; the microphone's second second is recorded paused.
void feedTones(StereoMixer& mixer) {
    // Samples pushed so far on each side, m for the microphone and a for the application.
    std::int64_t m = 0;
    std::int64_t a = 0;
    std::vector<float> mic(kMicBlock);
    const auto app = PcmBuffer::make(StereoMixer::stereoFormat(), kAppBlock);
    if (!app)
        return;
    for (;;) {
        // Runs at least once per application block and repeats until the microphone is no longer
        // behind. With m = 480 and a = 1024 it pushes two blocks, to 960 and 1440, then one
        // application block brings a to 2048. Once the application has finished, the loop stays in
        // here until the microphone is done too, and returns.
        do {
            if (m >= kFramesPerSide) {
                if (a >= kFramesPerSide)
                    return;
                mixer.setPaused(false);
            } else {
                // Set before the push, so the state applies to the very block that follows.
                mixer.setPaused(m >= kPauseStart && m < kPauseEnd);
                const auto k = std::min(kFramesPerSide - m, kMicBlock);
                for (std::int64_t j = 0; j < k; ++j)
                    mic[static_cast<std::size_t>(j)] = tone(m + j, kMicHz);
                mixer.pushMicrophone(std::span<const float>(mic.data(), static_cast<std::size_t>(k)));
                m += k;
            }
        } while (a >= kFramesPerSide || m < a);

        // 144000 is not a multiple of 1024: after 140 full blocks the last one holds 640 frames,
        // so the buffer's length is set anew each time.
        const auto k = std::min(kFramesPerSide - a, kAppBlock);
        app->setFrameLength(static_cast<std::uint32_t>(k));
        float* left = app->floatChannelData(0);
        float* right = app->floatChannelData(1);
        for (std::int64_t j = 0; j < k; ++j)
            left[j] = right[j] = tone(a + j, kAppHz);
        mixer.pushApplication(*app);
        a += k;
    }
}

} // namespace

void selfTest(const std::string& directory) {
    const std::filesystem::path folder(directory);
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    for (const auto preset : {FormatPreset::voice, FormatPreset::music, FormatPreset::lossless}) {
        const std::string name(presets::rawValue(preset));
        const auto path = folder / ("selftest-" + name + "." + std::string(presets::fileExtension(preset)));
        // A file left by an earlier run must not pass for this run's result when the writer fails.
        std::filesystem::remove(path, ignored);

        auto meter = std::make_shared<LevelMeter>();
        std::shared_ptr<AudioFileWriter> writer;
        try {
            writer = std::make_shared<AudioFileWriter>(path, preset, "MAVOLIN Self Test",
                                                       "L = 440 Hz mic, R = 660 Hz app");
        } catch (const WriterError& error) {
            std::printf("%s: FAILED %s\n", name.c_str(), error.description().c_str());
            std::fflush(stdout);
            continue;
        }

        StereoMixer mixer(StereoMixer::Mode::voip, writer, meter);
        feedTones(mixer);
        // Has to come before finish, so that what the mixer still holds reaches the writer while
        // it accepts audio.
        mixer.flush();

        // The writer completes on this thread, before finish returns.
        writer->finish([&](const std::optional<WriterError>& error) {
            const std::string outcome = error ? "FAILED " + error->description() : "ok";
            std::printf("%s: %s \u2192 %s  meter=%s dBFS\n", name.c_str(), outcome.c_str(), path.c_str(),
                        formatDb(meter->db()).c_str());
            std::fflush(stdout);
        });
    }
}

} // namespace mavolin::DebugTools
