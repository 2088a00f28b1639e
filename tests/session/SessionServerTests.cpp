// Against the private server of scripts/pw-harness.sh: a null sink
// "test.sink" (the default output) and a virtual microphone "test.mic" (the
// default input). Tone players stand in for applications.
#include "audio/LevelMeter.h"
#include "capture/AudioProcesses.h"
#include "capture/CaptureSession.h"
#include "capture/ProcessTapCapture.h"
#include "capture/pipewire/PwKeys.h"
#include "tests/audio/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;
using testing::DecodedAudio;
using testing::decodeFile;
using testing::toneFrequency;
using testsupport::startTonePlayer;
using testsupport::waitUntil;
using Discard = CaptureSession::Discard;

// Turns the asynchronous start into a blocking call: the callback fulfils a promise and the caller
// sleeps on its future. An empty result means the session started. The callback has to come
// exactly once: without it the test hangs here, and a second set_value would throw.
std::optional<CaptureError> startBlocking(CaptureSession& session, CaptureSession::Configuration config) {
    std::promise<std::optional<CaptureError>> done;
    auto result = done.get_future();
    session.start(std::move(config),
                  [&](std::optional<CaptureError> error) { done.set_value(std::move(error)); });
    return result.get();
}

// The same promise and future pattern for teardown. The outcome is a variant, so callers ask it
// with std::holds_alternative: a path when a file was being written, a WriterError for a monitor
// without one.
CaptureSession::TeardownOutcome teardownBlocking(CaptureSession& session, Discard discard) {
    std::promise<CaptureSession::TeardownOutcome> done;
    auto result = done.get_future();
    session.teardown(discard,
                     [&](CaptureSession::TeardownOutcome outcome) { done.set_value(std::move(outcome)); });
    return result.get();
}

// Share of a window's energy at one frequency (1 for a pure tone on a bin).
double energyShare(const std::vector<float>& x, std::size_t begin, std::size_t n, double frequency,
                   int rate) {
    // Phase step per sample in radians: 440 Hz at 48000 Hz gives about 0.0576.
    const double w = 2.0 * M_PI * frequency / rate;
    // A single bin of a Fourier transform (re, im), set against the energy of the same samples.
    double re = 0, im = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        re += x[begin + i] * std::cos(w * double(i));
        im -= x[begin + i] * std::sin(w * double(i));
        energy += double(x[begin + i]) * x[begin + i];
    }
    // Scaled so that a pure tone gives 1: with amplitude A over n samples the bin's square is (A *
    // n / 2)^2 and the energy A^2 * n / 2, so 2 * A^2 * n^2 / 4 divided by n * A^2 * n / 2 is 1.
    // Pure silence would divide by zero and counts as 0.
    return energy > 0 ? 2.0 * (re * re + im * im) / (double(n) * energy) : 0.0;
}

// Root mean square over [begin, end). An empty range gives 0 instead of a division by zero.
double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i)
        sum += double(x[i]) * x[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

// Taken from the steady clock, so a change of the system time cannot distort a measured run. Only
// the difference of two calls means anything.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened gives no lines, so callers check the number of lines before they
// index into them.
std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Gives each test a temporary directory, a level meter and a builder for configurations. The
// static helper ourNodes() asks the server itself which nodes remain, so a test need not rely on
// what a session reports about its own clean-up.
class SessionServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Identities come from the players' application ids, not this machine's desktop entries.
        dir_ = fs::temp_directory_path() / ("mavolin-session-" + std::to_string(getpid()));
        // The folder stays empty. Both XDG variables must point here: if only one did, desktop
        // entries from the other's usual directories could still be found and change the
        // identities the tests expect.
        fs::create_directories(dir_ / "applications");
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        setenv("XDG_DATA_DIRS", dir_.c_str(), 1);
        // A fatal failure here keeps the test body from running. The helpers below depend on that,
        // since they dereference a snapshot without checking it.
        ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Nodes of ours (taps, microphone streams) that the server still has.
    static std::vector<std::string> ourNodes() {
        std::vector<std::string> names;
        const std::optional<AudioGraph> graph = audioServer().snapshot();
        for (const GraphNode& node : graph->nodes) {
            std::string name(node.property(pw::kNodeName));
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that does not search the rest of the name.
            if (name.rfind("org.mavolin.MAVOLIN.", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    static std::uint32_t nodeIdNamed(const std::string& name) {
        const std::optional<AudioGraph> graph = audioServer().snapshot();
        const GraphNode* node = graph->nodeNamed(name);
        return node ? node->id : kNoObject;
    }

    // Without an application the session records the microphone only, and without an output path
    // it is a monitor that writes no file. The microphone's uid is left at its default; tests that
    // need a certain device set it afterwards.
    CaptureSession::Configuration config(StereoMixer::Mode mode, std::optional<std::string> app,
                                         std::optional<fs::path> out) {
        CaptureSession::Configuration c;
        c.mode = mode;
        c.appBundleID = std::move(app);
        c.outputURL = std::move(out);
        c.preset = FormatPreset::lossless; // exact samples to check
        c.title = "test";
        return c;
    }

    fs::path dir_;
    // Shared by the sessions a test creates one after the other, so a level left over from the
    // first would be visible to the second.
    std::shared_ptr<LevelMeter> meter_ = std::make_shared<LevelMeter>();
};

// The two players use different frequencies, so sound that leaked in from the wrong application
// would show as energy at 1000 Hz.
TEST_F(SessionServerTest, TapCapturesOnlyItsApplicationWhileItKeepsPlaying) {
    auto a = startTonePlayer({"--app-id", "org.test.A", "--frequency", "440"});
    auto b = startTonePlayer({"--app-id", "org.test.B", "--frequency", "1000"});

    // Guards both vectors: the tap's callback appends to them while the test thread polls their
    // size.
    std::mutex mutex;
    std::vector<float> left, right;
    ProcessTapCapture tap("org.test.A", std::nullopt, [&](std::shared_ptr<PcmBuffer> buffer) {
        std::lock_guard lock(mutex);
        left.insert(left.end(), buffer->floatChannelData(0),
                    buffer->floatChannelData(0) + buffer->frameLength());
        right.insert(right.end(), buffer->floatChannelData(1),
                     buffer->floatChannelData(1) + buffer->frameLength());
    });
    tap.start();
    EXPECT_EQ(tap.linkCount(), 2u); // FL -> FL, FR -> FR
    // One second at 48000 Hz. The predicate takes the lock anew on each poll, which lets the
    // callback append in between.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return left.size() >= 48000;
    }));
    EXPECT_TRUE(tap.targetIsPlaying());
    EXPECT_TRUE(tap.sawSignal());
    EXPECT_GT(tap.ioCycles(), 0u);
    EXPECT_EQ(tap.lastInputBufferCount(), 2);
    // Stopping comes before the samples are examined and before the last check below, which
    // expects the tap's node to be gone from the server.
    tap.stop();

    // The last 0.5 s in windows of 0.1 s (both tones sit on a bin).
    std::lock_guard lock(mutex);
    for (const std::vector<float>* channel : {&left, &right}) {
        // A window of 4800 samples at 48000 Hz has bins 10 Hz apart, so 440 Hz is bin 44 and 1000
        // Hz is bin 100, and neither tone spills into the other's measurement. Five windows fit
        // into the last 24000 samples; the start of the capture is left out.
        for (std::size_t begin = channel->size() - 24000; begin + 4800 <= channel->size(); begin += 4800) {
            EXPECT_GE(energyShare(*channel, begin, 4800, 440, 48000), 0.9);
            EXPECT_LT(energyShare(*channel, begin, 4800, 1000, 48000), 0.05);
        }
    }
    // The tapped application still plays to its device: its stream runs on.
    EXPECT_TRUE(AudioProcesses::isRunningOutput("org.test.A", std::nullopt));
    EXPECT_TRUE(ourNodes().empty());
}

// The session starts before its application exists and has to pick up two streams in turn, while
// the file keeps growing through the silence before and between them.
TEST_F(SessionServerTest, SessionFollowsAnApplicationThatStartsLateStopsAndRestarts) {
    auto session = CaptureSession::create(meter_);
    const fs::path file = dir_ / "late.wav";
    ASSERT_FALSE(startBlocking(*session, config(StereoMixer::Mode::application, "org.test.Late", file)));
    // Measured from the moment the start is complete, to compare the file's length with the time
    // that really passed.
    const double started = secondsNow();
    ASSERT_TRUE(session->usesProcessTap());

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Plays 0.7 s, gone for 1.2 s, then a new stream (a new node).
    auto player = startTonePlayer({"--app-id", "org.test.Late", "--restart-after", "0.7", "--gap", "1.2"});
    ASSERT_TRUE(player->waitForLine("restarted", 4.0));
    // Leaves enough of the second tone in the file: the frequency check below wants up to 0.25 s
    // after its onset.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto outcome = teardownBlocking(*session, Discard::no);
    const double wall = secondsNow() - started;
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    // No gap: the file is as long as the run, within a few blocks.
    EXPECT_NEAR(double(audio->frames()) / 48000.0, wall, 0.15);

    // 50 ms windows: tone, then at least a second of silence, then tone again.
    const std::vector<float>& x = audio->samples[1];
    std::vector<bool> tone;
    // A window counts as tone above an RMS of 0.1, which is a sine with a peak of about 0.14. A
    // partial window at the end is dropped.
    for (std::size_t i = 0; i + 2400 <= x.size(); i += 2400)
        tone.push_back(rms(x, i, i + 2400) > 0.1);
    auto firstTone = std::find(tone.begin(), tone.end(), true);
    ASSERT_NE(firstTone, tone.end());
    // Each search begins where the one before it ended. If no silence is found, the next search
    // starts at the end and gives the end too, so the single assertion on `again` covers both
    // cases.
    auto silence = std::find(firstTone, tone.end(), false);
    auto again = std::find(silence, tone.end(), true);
    ASSERT_NE(again, tone.end()) << "the restarted stream was not captured";
    EXPECT_GE(again - silence, 18); // ~1.2 s gap, at least 0.9 s of it silent
    // Converts a window index back to a sample: window 40 begins at sample 96000. This is the
    // onset of the second tone; the check skips that first window, which may be partly silent, and
    // measures at most the next 9600 samples.
    const std::size_t lastTone = std::size_t(again - tone.begin()) * 2400;
    EXPECT_NEAR(toneFrequency(x, 48000, lastTone + 2400, std::min(x.size(), lastTone + 12000)), 440.0, 2.0);
}

// Different frequencies on the two sources show which one ended up on which channel.
TEST_F(SessionServerTest, VoipPutsTheMicrophoneLeftAndTheApplicationRight) {
    auto mic = startTonePlayer({"--mic", "test.mic", "--channels", "1", "--frequency", "660"});
    auto app = startTonePlayer({"--app-id", "org.test.Call", "--frequency", "440"});
    auto session = CaptureSession::create(meter_);
    const fs::path file = dir_ / "voip.wav";
    auto c = config(StereoMixer::Mode::voip, "org.test.Call", file);
    c.micDeviceUID = "test.mic";
    ASSERT_FALSE(startBlocking(*session, c));
    // 1.2 s is 57600 frames. The check below asks for more than 36000, which leaves room for the
    // start-up and still keeps the measured window, 24000 frames ending 4800 before the end,
    // inside the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 36000u);
    const std::size_t end = audio->frames() - 4800; // before the flush's padding
    EXPECT_NEAR(toneFrequency(audio->samples[0], 48000, end - 24000, end), 660.0, 2.0);
    EXPECT_NEAR(toneFrequency(audio->samples[1], 48000, end - 24000, end), 440.0, 2.0);
    // Both sides start together, within the mixer's quarter second.
    auto onset = [](const std::vector<float>& x) {
        // Index of the first sample louder than 0.05, or the vector's size if there is none.
        return std::size_t(std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 0.05f; }) -
                           x.begin());
    };
    const std::size_t l = onset(audio->samples[0]), r = onset(audio->samples[1]);
    // The indices are unsigned, so the smaller is taken from the larger: for 100 and 300 the
    // result is 200, where l - r would wrap around to a huge number.
    EXPECT_LT(l > r ? l - r : r - l, StereoMixer::maxSkewFrames);
}

// No device uid is set, so the session has to find the default input by itself.
TEST_F(SessionServerTest, MicrophoneModeRecordsTheDefaultInputOnBothChannels) {
    auto mic = startTonePlayer({"--mic", "test.mic", "--channels", "1", "--frequency", "660"});
    auto session = CaptureSession::create(meter_);
    const fs::path file = dir_ / "mic.wav";
    ASSERT_FALSE(startBlocking(*session, config(StereoMixer::Mode::microphone, std::nullopt, file)));
    EXPECT_FALSE(session->usesProcessTap());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 24000u);
    const std::size_t end = audio->frames();
    EXPECT_NEAR(toneFrequency(audio->samples[0], 48000, end - 19200, end), 660.0, 2.0);
    // The microphone is mono, so the two channels must match sample by sample, not just sound
    // alike.
    EXPECT_EQ(audio->samples[0], audio->samples[1]);
    EXPECT_NEAR(testing::toneAmplitude(audio->samples[0], end - 19200, end), 0.5, 0.05);
}

// Points the default output at a sink that does not exist, for one test.
class NoDefaultSink {
public:
    NoDefaultSink() { set(R"({"name":"mavolin.no.such.sink"})"); }
    // Runs on an early return from a failed assertion too, so the tests that follow find the usual
    // default sink again.
    ~NoDefaultSink() { set(R"({"name":"test.sink"})"); }

private:
    // Writes the server's metadata with a separate tool, then waits until our own snapshot shows
    // the new name. Without the wait a session could start while the old default is still in its
    // graph.
    static void set(const std::string& value) {
        testsupport::runTool(
            {"pw-metadata", "-n", "default", "0", "default.audio.sink", value, "Spa:String:JSON"});
        // Cuts the bare name out of the JSON: 9 characters of opening text and 2 of closing. For
        // test.sink the value has 20 characters, and 20 - 11 leaves the 9 of the name.
        const std::string name = value.substr(9, value.size() - 11);
        waitUntil([&] { return audioServer().snapshot()->defaultSinkName == name; });
    }
};

// Each start must fail with the exact message expected and leave no file, no tap and no node of
// ours on the server.
TEST_F(SessionServerTest, FailedStartsLeaveNothingRunningAndNoFile) {
    auto app = startTonePlayer({"--app-id", "org.test.Fail"});
    // A device chosen by its name that is not there (unplugged).
    const std::string unplugged = "test.unplugged.mic";

    struct Case {
        const char* what;
        StereoMixer::Mode mode;
        bool noDefaultSink;
        std::string message;
    };
    const Case cases[] = {
        {"vanished microphone", StereoMixer::Mode::microphone, false,
         "Could not open the audio input device (error -2)."},
        {"vanished microphone in voip", StereoMixer::Mode::voip, false,
         "Could not open the audio input device (error -2)."},
        {"no default sink", StereoMixer::Mode::application, true,
         "Could not find an output device to clock for the application's audio (error -19)."},
    };
    for (const Case& c : cases) {
        // Declared before the session and therefore destroyed after it: the default sink comes
        // back once the session of this round is gone, and before the next round begins.
        std::optional<NoDefaultSink> noSink;
        if (c.noDefaultSink)
            noSink.emplace();
        auto session = CaptureSession::create(meter_);
        const fs::path file = dir_ / "failed.wav";
        auto configuration = config(c.mode, "org.test.Fail", file);
        // Set for the application case as well, where the expected error concerns the output
        // device and not this microphone.
        configuration.micDeviceUID = unplugged;
        std::optional<CaptureError> error = startBlocking(*session, configuration);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->description(), c.message) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        EXPECT_FALSE(session->usesProcessTap()) << c.what;
        EXPECT_TRUE(ourNodes().empty()) << c.what;
    }
}

TEST_F(SessionServerTest, TeardownDiscardsTheFileAndMonitorsYieldNoAudio) {
    auto app = startTonePlayer({"--app-id", "org.test.Meter", "--amplitude", "0.5"});
    const fs::path file = dir_ / "discarded.wav";
    auto take = CaptureSession::create(meter_);
    ASSERT_FALSE(startBlocking(*take, config(StereoMixer::Mode::application, "org.test.Meter", file)));
    // A sine with a peak of 0.5 has an RMS level of about -9 dB, so -12 is passed only once real
    // sound has arrived.
    EXPECT_TRUE(waitUntil([&] { return meter_->db() > -12.0f; }));
    auto outcome = teardownBlocking(*take, Discard::yes);
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome));
    // The outcome still names the path, although the file itself has been deleted.
    EXPECT_EQ(std::get<fs::path>(outcome), file);
    EXPECT_FALSE(fs::exists(file));
    // Teardown must put the meter back to its floor. The monitor below uses the same meter, and
    // its wait for a level would otherwise succeed at once on the old value.
    EXPECT_EQ(meter_->db(), LevelMeter::floorDb);

    auto monitor = CaptureSession::create(meter_);
    ASSERT_FALSE(
        startBlocking(*monitor, config(StereoMixer::Mode::application, "org.test.Meter", std::nullopt)));
    EXPECT_TRUE(waitUntil([&] { return meter_->db() > -12.0f; }));
    // A monitor has nothing to save, so even a teardown that keeps the file ends in the noAudio
    // error.
    outcome = teardownBlocking(*monitor, Discard::no);
    ASSERT_TRUE(std::holds_alternative<WriterError>(outcome));
    EXPECT_EQ(std::get<WriterError>(outcome).kind(), WriterError::Kind::noAudio);
    EXPECT_EQ(meter_->db(), LevelMeter::floorDb);
    EXPECT_TRUE(ourNodes().empty());
}

// Runs the program itself as a child process and checks the log and audio files it leaves behind,
// first for a whole session and then for a bare tap.
TEST_F(SessionServerTest, DiagnosticsReportWhatTheyCaptured) {
    auto app = startTonePlayer({"--app-id", "org.test.Cli", "--amplitude", "0.5"});
    const std::string out = (dir_ / "session").string();
    auto run = testsupport::runTool(
        {MAVOLIN_BINARY, "--sessiontest", "org.test.Cli", "--out", out, "--seconds", "1.5"});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = readLines(out + ".log");
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[0], "started mode=application tap=true mic=nil");
    // A sine of peak 0.5 on both channels: a mean square of 0.125, -9.03 dB.
    ASSERT_EQ(lines[1].rfind("maxRMS=", 0), 0u);
    // Skips the 7 characters of the label; std::stod stops by itself at the space before the unit.
    EXPECT_NEAR(std::stod(lines[1].substr(7)), -9.03, 1.0);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " dBFS");
    EXPECT_EQ(lines[2].rfind("needle VU: mean ", 0), 0u);
    EXPECT_EQ(lines[3], "saved session.m4a");
    std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
    ASSERT_TRUE(m4a);
    EXPECT_EQ(m4a->codec, "aac");
    // Measures from the middle of the file to 4410 samples before its end, which keeps clear of
    // the encoder's edges. The rate is read from the file, not assumed.
    EXPECT_NEAR(toneFrequency(m4a->samples[0], m4a->sampleRate, m4a->frames() / 2, m4a->frames() - 4410),
                440.0, 3.0);

    const std::string tapOut = (dir_ / "tap").string();
    // This mode is given a process id instead of an application id, yet its first log line must
    // name the same application.
    run = testsupport::runTool(
        {MAVOLIN_BINARY, "--taptest", std::to_string(app->pid()), "--out", tapOut, "--seconds", "1"});
    EXPECT_EQ(run.status, 0);
    lines = readLines(tapOut + ".log");
    ASSERT_EQ(lines.size(), 5u) << run.output;
    EXPECT_NE(lines[0].find("/org.test.Cli\"]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("processes: [\"", 0), 0u);
    EXPECT_EQ(lines[1], "tap started");
    EXPECT_EQ(lines[2].rfind("playing=true sawSignal=true maxRMS=", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(" inputBuffers=2"), std::string::npos);
    ASSERT_EQ(lines[3].rfind("buffers=", 0), 0u);
    EXPECT_GT(std::stoi(lines[3].substr(8)), 0);
    EXPECT_EQ(lines[4], "finish: ok");
    std::optional<DecodedAudio> wav = decodeFile(tapOut + ".wav");
    ASSERT_TRUE(wav);
    EXPECT_NEAR(toneFrequency(wav->samples[1], 48000, 4800, wav->frames()), 440.0, 2.0);
}

// The teardown order of a session, over and over (under ASan in CI).
TEST_F(SessionServerTest, HundredMonitorSessionsLeaveNothingBehind) {
    auto app = startTonePlayer({"--app-id", "org.test.Loop"});
    // Counts the links on the whole server, not just ours, by counting the interface name in the
    // tool's listing.
    auto links = [] {
        std::string out = testsupport::runTool({"pw-cli", "ls", "Link"}).output;
        std::size_t count = 0;
        for (std::size_t at = out.find("PipeWire:Interface:Link"); at != std::string::npos;
             at = out.find("PipeWire:Interface:Link", at + 1))
            ++count;
        return count;
    };
    // Links that do not belong to our sessions are counted too, so the end is compared with this
    // number and not with zero.
    const std::size_t linksBefore = links();
    for (int i = 0; i < 100; ++i) {
        auto session = CaptureSession::create(meter_);
        ASSERT_FALSE(
            startBlocking(*session, config(StereoMixer::Mode::application, "org.test.Loop", std::nullopt)))
            << "round " << i;
        ASSERT_TRUE(std::holds_alternative<WriterError>(teardownBlocking(*session, Discard::no)));
    }
    EXPECT_TRUE(ourNodes().empty());
    // Polled, since the server may drop the last links a little after the teardown has reported
    // back.
    EXPECT_TRUE(waitUntil([&] { return links() == linksBefore; }));
}

} // namespace
} // namespace mavolin
