// Takes on the stream path: capture sessions and the capture diagnostics
// against the private PulseAudio daemon of scripts/pa-harness.sh, with no
// PipeWire server reachable. Every take is decoded back from its file.
#include "audio/LevelMeter.h"
#include "capture/CaptureSession.h"
#include "capture/pulse/PulseAudioServer.h"
#include "tests/support/BlockingSession.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;
using testing::bestWindow;
using testing::DecodedAudio;
using testing::decodeFile;
using testing::energyShare;
using testing::toneFrequency;
using testsupport::startBlocking;
using testsupport::startTonePlayer;
using testsupport::teardownBlocking;
using testsupport::waitUntil;

double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i)
        sum += double(x[i]) * x[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What of ours the server still has, as pactl lists it: record streams,
// playback streams, modules, and clients other than this test's own
// connection.
std::string oursInPactl(const testsupport::EnvironmentOverrides& env = {}) {
    std::string found;
    const std::string ownPid = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    for (const char* kind : {"source-outputs", "sink-inputs", "modules", "clients"}) {
        const std::string out = testsupport::runTool({"pactl", "list", kind}, env).output;
        // Entries are separated by empty lines.
        std::size_t begin = 0;
        while (begin < out.size()) {
            std::size_t next = out.find("\n\n", begin);
            next = next == std::string::npos ? out.size() : next + 2;
            const std::string entry = out.substr(begin, next - begin);
            const bool ownConnection =
                std::string(kind) == "clients" && entry.find(ownPid) != std::string::npos;
            if (entry.find("MAVOLIN") != std::string::npos && !ownConnection)
                found += std::string(kind) + " ";
            begin = next;
        }
    }
    return found;
}

class PulseSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mavolin-pulse-" + std::to_string(getpid()));
        fs::create_directories(dir_ / "applications");
        // Identities come from the players' application ids, not this machine's desktop entries.
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        setenv("XDG_DATA_DIRS", dir_.c_str(), 1);
        ASSERT_TRUE(server_.isConnected()) << "no PulseAudio daemon: run the tests through scripts/test.sh";
    }
    void TearDown() override { fs::remove_all(dir_); }

    CaptureConfiguration config(StereoMixer::Mode mode, std::optional<std::string> app,
                                std::optional<fs::path> out) {
        CaptureConfiguration c;
        c.mode = mode;
        c.appIdentity = std::move(app);
        c.outputPath = std::move(out);
        c.preset = FormatPreset::lossless; // exact samples to check
        c.title = "test";
        return c;
    }

    fs::path dir_;
    PulseAudioServer server_;
    std::shared_ptr<LevelMeter> meter_ = std::make_shared<LevelMeter>();
};

TEST_F(PulseSessionTest, RecordsOnlyTheChosenApplication) {
    auto a = startTonePlayer({"--api", "pulse", "--app-id", "org.test.A", "--frequency", "440"});
    auto b = startTonePlayer({"--api", "pulse", "--app-id", "org.test.B", "--frequency", "1000"});
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "app.wav";
    ASSERT_FALSE(startBlocking(*session, config(StereoMixer::Mode::application, "org.test.A", file)));
    EXPECT_FALSE(session->usesProcessTap()); // the stream path
    ASSERT_TRUE(waitUntil([&] { return meter_->db() > -12.0f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));
    EXPECT_EQ(oursInPactl(), "");

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 48000u);
    for (const std::vector<float>& channel : audio->samples) {
        const double chosen = bestWindow(channel, 48000, 0, channel.size(), {440}).share;
        const double other = energyShare(channel, 0, channel.size(), 1000, 48000);
        std::cout << "energy shares: 440 Hz (chosen) " << chosen << ", 1000 Hz (other) " << other << "\n";
        EXPECT_GE(chosen, 0.9);
        EXPECT_LT(other, 0.01);
    }
}

TEST_F(PulseSessionTest, FollowsAnApplicationThatRestarts) {
    // Plays 1 s, gone for 1.2 s, then a new sink input.
    auto player = startTonePlayer(
        {"--api", "pulse", "--app-id", "org.test.Restart", "--restart-after", "1.0", "--gap", "1.2"});
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "restart.wav";
    ASSERT_FALSE(startBlocking(*session, config(StereoMixer::Mode::application, "org.test.Restart", file)));
    ASSERT_TRUE(player->waitForLine("restarted", 15.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    // 50 ms windows: tone, then a second of silence kept at real time by the filler, then tone again.
    const std::vector<float>& x = audio->samples[1];
    std::vector<bool> tone;
    for (std::size_t i = 0; i + 2400 <= x.size(); i += 2400)
        tone.push_back(rms(x, i, i + 2400) > 0.1);
    auto firstTone = std::find(tone.begin(), tone.end(), true);
    ASSERT_NE(firstTone, tone.end());
    auto silence = std::find(firstTone, tone.end(), false);
    auto again = std::find(silence, tone.end(), true);
    ASSERT_NE(again, tone.end()) << "the restarted sink input was not recorded";
    EXPECT_GE(again - silence, 18); // ~1.2 s gap, at least 0.9 s of it silent
    const std::size_t lastTone = std::size_t(again - tone.begin()) * 2400;
    EXPECT_GE(bestWindow(x, 48000, lastTone, x.size(), {440}).share, 0.9);
}

TEST_F(PulseSessionTest, VoipPutsTheMicrophoneLeftAndTheApplicationRight) {
    auto mic = startTonePlayer(
        {"--api", "pulse", "--target", "test.micfeed", "--channels", "1", "--frequency", "660"});
    auto app = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Call", "--frequency", "440"});
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "voip.wav";
    auto c = config(StereoMixer::Mode::voip, "org.test.Call", file);
    c.micDeviceUID = "test.mic";
    ASSERT_FALSE(startBlocking(*session, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 36000u);
    const std::size_t end = audio->frames() - 4800; // before the flush's padding
    EXPECT_GE(bestWindow(audio->samples[0], 48000, 0, end, {660}).share, 0.9);
    EXPECT_GE(bestWindow(audio->samples[1], 48000, 0, end, {440}).share, 0.9);
    EXPECT_LT(energyShare(audio->samples[0], 0, end, 440, 48000), 0.01) << "the application on the left";
    EXPECT_LT(energyShare(audio->samples[1], 0, end, 660, 48000), 0.01) << "the microphone on the right";
    // Both sides start together, within the mixer's bound, as on PipeWire.
    auto onset = [](const std::vector<float>& x) {
        return std::size_t(std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 0.05f; }) -
                           x.begin());
    };
    const std::size_t l = onset(audio->samples[0]), r = onset(audio->samples[1]);
    EXPECT_LT(l > r ? l - r : r - l, StereoMixer::maxSkewFrames);
}

TEST_F(PulseSessionTest, MicrophoneTakeRecordsTheDefaultInputOnBothChannels) {
    auto mic = startTonePlayer(
        {"--api", "pulse", "--target", "test.micfeed", "--channels", "1", "--frequency", "660"});
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "mic.wav";
    ASSERT_FALSE(startBlocking(*session, config(StereoMixer::Mode::microphone, std::nullopt, file)));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 24000u);
    const std::size_t end = audio->frames();
    const testing::ToneWindow window = bestWindow(audio->samples[0], 48000, 0, end, {660});
    EXPECT_GE(window.share, 0.9);
    EXPECT_NEAR(testing::toneLevel(audio->samples[0], window.begin, window.frames, 660, 48000), 0.5, 0.05);
    EXPECT_EQ(audio->samples[0], audio->samples[1]);
}

TEST_F(PulseSessionTest, StartFailsWithoutASinkInputOrWithAMissingMicrophone) {
    struct Case {
        const char* what;
        StereoMixer::Mode mode;
        std::optional<std::string> mic;
        std::string message;
    };
    const Case cases[] = {
        // Nothing of the application plays: no silent take, no other source.
        {"no sink input", StereoMixer::Mode::application, std::nullopt,
         "org.test.Silent is not running anymore. Choose another source."},
        {"vanished microphone", StereoMixer::Mode::microphone, "test.unplugged",
         "Could not open the audio input device (error -2)."},
    };
    for (const Case& c : cases) {
        auto session = CaptureSession::create(meter_, server_);
        const fs::path file = dir_ / "failed.wav";
        auto configuration = config(c.mode, "org.test.Silent", file);
        configuration.micDeviceUID = c.mic;
        std::optional<CaptureError> error = startBlocking(*session, configuration);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->description(), c.message) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        EXPECT_EQ(oursInPactl(), "") << c.what;
    }
}

// The diagnostics on the stream path, as a user on a PulseAudio desktop runs them.
TEST_F(PulseSessionTest, SessionTestRecordsAppRightMicLeftAndTheTapTestNeedsPipeWire) {
    auto mic = startTonePlayer(
        {"--api", "pulse", "--target", "test.micfeed", "--channels", "1", "--frequency", "660"});
    auto app = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Cli", "--frequency", "440"});
    const fs::path state = dir_ / "state";
    const testsupport::EnvironmentOverrides env{"XDG_STATE_HOME=" + state.string()};
    const std::string out = (dir_ / "session").string();
    auto run = testsupport::runTool(
        {MAVOLIN_BINARY, "--sessiontest", "org.test.Cli", "--voip", "--out", out, "--seconds", "2"}, env);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = readLines(out + ".log");
    ASSERT_GE(lines.size(), 3u) << run.output;
    EXPECT_EQ(lines[0].rfind("started mode=voip tap=false mic=Optional(", 0), 0u) << lines[0];
    EXPECT_EQ(lines.back(), "saved session.m4a");
    std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
    ASSERT_TRUE(m4a);
    const int rate = m4a->sampleRate;
    const std::size_t end = m4a->frames() - std::size_t(rate) / 10;
    ASSERT_GT(end, std::size_t(rate));
    const double micLeft = bestWindow(m4a->samples[0], rate, 0, end, {660}).share;
    const double appRight = bestWindow(m4a->samples[1], rate, 0, end, {440}).share;
    const double appLeft = energyShare(m4a->samples[0], 0, end, 440, rate);
    const double micRight = energyShare(m4a->samples[1], 0, end, 660, rate);
    std::cout << "left: microphone 660 Hz share " << micLeft << ", application 440 Hz share " << appLeft
              << "; right: application 440 Hz share " << appRight << ", microphone 660 Hz share " << micRight
              << "\n";
    EXPECT_GE(micLeft, 0.9);
    EXPECT_GE(appRight, 0.9);
    EXPECT_LT(appLeft, 0.01);
    EXPECT_LT(micRight, 0.01);
    EXPECT_EQ(oursInPactl(), "");

    // The event log names the path.
    std::ifstream log(state / "MAVOLIN" / "MAVOLIN.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("  audio path: PulseAudio\n"), std::string::npos) << text;

    const std::string tapOut = (dir_ / "tap").string();
    run = testsupport::runTool(
        {MAVOLIN_BINARY, "--taptest", std::to_string(app->pid()), "--out", tapOut, "--seconds", "1"}, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readLines(tapOut + ".log"), std::vector<std::string>{"needs PipeWire"});
    EXPECT_FALSE(fs::exists(tapOut + ".wav"));
}

// A daemon of its own, stopped in the middle of a take: the take ends at once
// with the lost connection and keeps what it recorded.
TEST_F(PulseSessionTest, AServerThatQuitsMidTakeEndsItAndKeepsTheAudio) {
    testsupport::PrivateServer server((dir_ / "pa-quit").string(),
                                      testsupport::PrivateServer::Kind::pulseAudio);
    ASSERT_TRUE(server.ready());
    testsupport::EnvironmentOverrides env = server.environment();
    env.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
    auto app = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Quit"}, nullptr, env);
    auto mic = startTonePlayer(
        {"--api", "pulse", "--target", "test.micfeed", "--channels", "1", "--frequency", "660"}, nullptr,
        env);
    const std::string out = (dir_ / "quit").string();
    // Far longer than the test waits: only the server's end can end it in time.
    testsupport::ChildProcess run(
        {MAVOLIN_BINARY, "--sessiontest", "org.test.Quit", "--voip", "--out", out, "--seconds", "60"}, env);
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string outputs = testsupport::runTool({"pactl", "list", "source-outputs"}, env).output;
            std::size_t count = 0;
            for (std::size_t at = outputs.find("MAVOLIN"); at != std::string::npos;
                 at = outputs.find("MAVOLIN", at + 1))
                ++count;
            return count >= 2; // the application's stream and the microphone's
        },
        20.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // some audio to keep
    server.kill();
    const std::optional<int> status = run.waitForExit(30.0);
    ASSERT_TRUE(status) << "the run did not end after the server quit";
    EXPECT_EQ(*status, 0);
    std::vector<std::string> lines = readLines(out + ".log");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("started mode=voip tap=false mic=Optional(", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "fatal: The connection to the sound server was lost.");
    EXPECT_EQ(lines.back(), "saved quit.m4a");
    std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
    ASSERT_TRUE(m4a);
    EXPECT_GT(m4a->frames(), 0u);
}

} // namespace
} // namespace mavolin
