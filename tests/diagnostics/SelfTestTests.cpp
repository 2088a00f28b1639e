/*
 * Runs the real binary with --selftest and judges it by its output, its exit code and the files it
 * leaves. expectedFiles ties the parts together: its order is the expected order of the output
 * lines, and its fields give the names, rates, lengths and tags of the decoded audio. The success
 * test runs the binary twice into one folder before decoding, so the files checked are those of
 * the second run. The failure test needs the exit code 0 as well, which means that only the output
 * tells the two outcomes apart.
 */
#include "tests/support/DecodedAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace mavolin::testing;

namespace {

// A status of -1 covers both a command that could not be started and one that did not exit
// normally.
struct Run {
    std::string output;
    int status = -1;
};

// Only stdout is captured. The single quotes let the shell take a path with blanks as one
// argument, which holds as long as the path has no single quote itself.
Run runSelfTest(const std::filesystem::path& directory) {
    Run run;
    const std::string command =
        std::string("'") + MAVOLIN_BINARY + "' --selftest '" + directory.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    while (auto n = std::fread(chunk, 1, sizeof chunk, pipe))
        run.output.append(chunk, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// frames is the length per channel. frameTolerance allows for a slightly different length after
// encoding, with 0 asking for an exact match.
struct ExpectedFile {
    const char* preset;
    const char* name;
    int sampleRate;
    double frames;
    double frameTolerance;
    bool tagged;
};

// Each length is two seconds at the file's own rate: 44100 * 2 = 88200 and 48000 * 2 = 96000. A
// recorded pause would make the files a second longer.
constexpr ExpectedFile expectedFiles[] = {
    {"voice", "selftest-voice.m4a", 44100, 88200, 2, true},
    {"music", "selftest-music.m4a", 48000, 96000, 0, true},
    {"lossless", "selftest-lossless.wav", 48000, 96000, 0, false},
};

// "-9.0309", "-160.0": an optional minus, digits, a point, digits.
bool isDecimal(const std::string& text) {
    // An empty part is refused, so "-.5" and "5." are no decimals. A second point fails too:
    // "1.2.3" leaves "2.3" as the last part, and its point is no digit.
    const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view number = text;
    if (number.starts_with('-'))
        number.remove_prefix(1);
    const auto point = number.find('.');
    return point != std::string_view::npos && digits(number.substr(0, point)) &&
           digits(number.substr(point + 1));
}

// One line per preset: "<preset>: ok → <path>  meter=<reading> dBFS"; returns the readings.
std::vector<float> checkOkLines(const std::string& output, const std::filesystem::path& folder) {
    std::vector<float> readings;
    std::istringstream lines(output);
    std::string line;
    for (const auto& file : expectedFiles) {
        std::getline(lines, line);
        const std::string prefix =
            std::string(file.preset) + ": ok \u2192 " + (folder / file.name).string() + "  meter=";
        // A line with another beginning leaves rest empty, which then fails the test for the unit
        // at the end.
        const std::string rest = line.starts_with(prefix) ? line.substr(prefix.size()) : "";
        // 5 is the length of " dBFS", and the short circuit keeps the subtraction from running on
        // a shorter text.
        if (!rest.ends_with(" dBFS") || !isDecimal(rest.substr(0, rest.size() - 5))) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        // The shortest text that reads back as the same float.
        const std::string text = rest.substr(0, rest.size() - 5);
        float value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        char shortest[32];
        const auto end =
            std::to_chars(std::begin(shortest), std::end(shortest), value, std::chars_format::fixed).ptr;
        std::string expected(shortest, end);
        // to_chars writes a whole number without a point, so "-160" becomes "-160.0" before the
        // comparison.
        if (expected.find('.') == std::string::npos)
            expected += ".0";
        EXPECT_EQ(text, expected);
        readings.push_back(value);
    }
    EXPECT_FALSE(std::getline(lines, line)) << "extra output: " << line;
    return readings;
}

} // namespace

TEST(SelfTest, WritesThreeFilesOfTheMixedTonesWithoutThePausedSecond) {
    TempFolder folder;
    // A second run into the same folder replaces the files of the first.
    for (int run = 0; run < 2; ++run) {
        const auto result = runSelfTest(folder.path());
        EXPECT_EQ(result.status, 0);
        for (float reading : checkOkLines(result.output, folder.path())) {
            // Two half-scale sines: 10 log10(0.125); lower only if finishing took over 50 ms.
            EXPECT_LE(reading, -8.9f);
            // The expected reading is about -9.03, so the upper bound leaves 0.13 dB of room and
            // the lower one almost 4 dB for a late reading.
            EXPECT_GE(reading, -13.0f);
        }
    }

    for (const auto& file : expectedFiles) {
        SCOPED_TRACE(file.name);
        const auto audio = decodeFile(folder.path() / file.name);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->sampleRate, file.sampleRate);
        ASSERT_EQ(audio->channels, 2);
        EXPECT_NEAR(static_cast<double>(audio->frames()), file.frames, file.frameTolerance);

        // Skip the edges, where the encoder's filters settle.
        const std::size_t from = 4800, to = audio->frames() - 4800;
        // Each channel must hold its own tone, 440 Hz in the first and 660 Hz in the second, so
        // swapped or mixed channels are noticed.
        EXPECT_NEAR(toneFrequency(audio->samples[0], file.sampleRate, from, to), 440.0, 1.0);
        EXPECT_NEAR(toneFrequency(audio->samples[1], file.sampleRate, from, to), 660.0, 1.0);
        EXPECT_NEAR(toneAmplitude(audio->samples[0], from, to), 0.5, 0.01);
        EXPECT_NEAR(toneAmplitude(audio->samples[1], from, to), 0.5, 0.01);

        if (file.tagged) {
            EXPECT_EQ(audio->tags.at("title"), "MAVOLIN Self Test");
            EXPECT_EQ(audio->tags.at("encoder"), "MAVOLIN");
            EXPECT_EQ(audio->tags.at("comment"), "L = 440 Hz mic, R = 660 Hz app");
        } else {
            EXPECT_TRUE(audio->tags.empty());
        }
    }
}

TEST(SelfTest, FolderThatCannotBeCreatedFailsEveryPresetAndStillExitsZero) {
    TempFolder folder;
    // A regular file stands where the path needs a folder. Unlike missing permissions, this stops
    // root too.
    const auto blocker = folder.path() / "a-file";
    std::ofstream(blocker) << "not a folder";
    const auto target = blocker / "selftest";

    const auto result = runSelfTest(target);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "voice: FAILED Could not create the recording file: Not a directory\n"
                             "music: FAILED Could not create the recording file: Not a directory\n"
                             "lossless: FAILED Could not create the recording file: Not a directory\n");
    // Only the blocking file may be left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}
