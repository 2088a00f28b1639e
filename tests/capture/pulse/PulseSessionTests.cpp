// Takes on the stream path: capture sessions and the capture diagnostics
// against the private PulseAudio daemon of scripts/pa-harness.sh, with no
// PipeWire server reachable. Every take is decoded back from its file.
#include "audio/LevelMeter.h"
#include "capture/CaptureSession.h"
#include "capture/pulse/PulseAudioServer.h"
#include "tests/capture/SessionScenarios.h"
#include "tests/support/BlockingSession.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;
using testing::bestWindow;
using testing::DecodedAudio;
using testing::decodeFile;
using testing::energyShare;
using testing::gapless;
using testing::toneLevel;
using testsupport::readLines;
using testsupport::startBlocking;
using testsupport::teardownBlocking;
using testsupport::waitUntil;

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

// Whether a record stream of `channels` channels runs on the source named `source`.
bool recordsFrom(const std::string& source, int channels) {
    // "pactl list short": index, name (sources) or source index (source outputs), ..., the sample spec.
    auto lines = [](const char* kind) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream out(testsupport::runTool({"pactl", "list", "short", kind}).output);
        for (std::string line; std::getline(out, line);) {
            std::vector<std::string> fields;
            std::istringstream words(line);
            for (std::string word; words >> word;)
                fields.push_back(word);
            if (fields.size() >= 2)
                rows.push_back(std::move(fields));
        }
        return rows;
    };
    std::string index;
    for (const auto& row : lines("sources"))
        if (row[1] == source)
            index = row[0];
    const std::string spec = std::to_string(channels) + "ch";
    for (const auto& row : lines("source-outputs"))
        if (row[1] == index && std::find(row.begin(), row.end(), spec) != row.end())
            return true;
    return false;
}

class PulseSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::makeTestFolder("pulse");
        ASSERT_TRUE(server_.isConnected()) << "no PulseAudio daemon: run the tests through scripts/test.sh";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    PulseAudioServer server_;
    // The applications play through libpulse; the microphone hears test.micfeed.
    const testsupport::SessionBackend pulse_{server_,
                                             {"--api", "pulse"},
                                             {"--api", "pulse", "--target", "test.micfeed"},
                                             [] { return oursInPactl(); }};
    std::shared_ptr<LevelMeter> meter_ = std::make_shared<LevelMeter>();
};

TEST_F(PulseSessionTest, RecordsOnlyTheChosenApplication) {
    auto a = pulse_.playApplication({"--app-id", "org.test.A", "--frequency", "440"});
    auto b = pulse_.playApplication({"--app-id", "org.test.B", "--frequency", "1000"});
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "app.wav";
    ASSERT_FALSE(startBlocking(
        *session, testsupport::takeConfiguration(StereoMixer::Mode::application, "org.test.A", file)));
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
    auto player =
        pulse_.playApplication({"--app-id", "org.test.Restart", "--restart-after", "1.0", "--gap", "1.2"});
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "restart.wav";
    ASSERT_FALSE(startBlocking(
        *session, testsupport::takeConfiguration(StereoMixer::Mode::application, "org.test.Restart", file)));
    ASSERT_TRUE(player->waitForLine("restarted", 15.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    // The second of silence is kept at real time by the filler.
    testsupport::expectToneSilenceAndToneAgain(audio->samples[1]);
}

TEST_F(PulseSessionTest, VoipPutsTheMicrophoneLeftAndTheApplicationRight) {
    testsupport::checkVoipPutsTheMicrophoneLeftAndTheApplicationRight(pulse_, dir_);
}

TEST_F(PulseSessionTest, PreRollJoinsTheTakeWithoutAGapOrARepeat) {
    testsupport::checkPreRollJoinsTheTakeWithoutAGapOrARepeat(pulse_, dir_);
}

TEST_F(PulseSessionTest, MicrophoneTakeRecordsTheDefaultInputOnBothChannels) {
    testsupport::checkMicrophoneTakeRecordsTheDefaultInputOnBothChannels(pulse_, dir_);
}

TEST_F(PulseSessionTest, StartFailsWithoutASinkInputOrWithAMissingMicrophone) {
    testsupport::checkFailedStartsLeaveNothing(
        pulse_, dir_, "org.test.Silent",
        {
            // Nothing of the application plays: no silent take, no other source.
            {"no sink input", StereoMixer::Mode::application, std::nullopt,
             CaptureError::appNotFound("org.test.Silent")},
            {"vanished microphone", StereoMixer::Mode::microphone, "test.unplugged",
             CaptureError::failedAt(CaptureError::Side::microphone, CaptureError::Step::openInputDevice,
                                    -ENOENT)},
        });
}

// A 5.1 stream, moved between the stereo sink and a 5.1 sink while it is
// recorded: the server ends our stream of it at each move, and the next one
// records the new sink's channels untouched. On the 5.1 sink they are folded
// into stereo as the tap folds them (front 1/(1+sqrt2), centre and rear
// sqrt(1/2) of that, no LFE), where the server's own mix would clip.
TEST_F(PulseSessionTest, ASurroundStreamIsFoldedLikeTheTapAndFollowedToAnotherSink) {
    // At the harness's rate and format and without rewinds, as its own sinks are.
    testsupport::SurroundSink surround({"norewinds=1", "format=float32le", "rate=48000"});
    ASSERT_TRUE(surround.loaded());
    // FL FR FC LFE RL RR, all at 0.9.
    const double tones[6] = {300, 500, 700, 900, 1100, 1300};
    std::uint32_t index = 0;
    auto player = testsupport::startTonePlayer(
        {"--api", "pulse", "--app-id", "org.test.Surround", "--channels", "6", "--channel-frequencies",
         "300,500,700,900,1100,1300", "--amplitude", "0.9", "--target", "test.sink"},
        &index);
    ASSERT_TRUE(player);
    auto session = CaptureSession::create(meter_, server_);
    const fs::path file = dir_ / "surround.wav";
    ASSERT_FALSE(startBlocking(
        *session, testsupport::takeConfiguration(StereoMixer::Mode::application, "org.test.Surround", file)));
    ASSERT_TRUE(waitUntil([&] { return recordsFrom("test.sink.monitor", 2); }));
    ASSERT_TRUE(waitUntil([&] { return meter_->db() > -20.0f; }));
    // Back and forth: each move ends our stream of it, and none of them is a failure.
    for (int move = 0; move < 5; ++move) {
        const bool toSurround = move % 2 == 0;
        ASSERT_EQ(testsupport::runTool({"pactl", "move-sink-input", std::to_string(index),
                                        toSurround ? "test.surround" : "test.sink"})
                      .status,
                  0);
        ASSERT_TRUE(waitUntil([&] {
            return toSurround ? recordsFrom("test.surround.monitor", 6) : recordsFrom("test.sink.monitor", 2);
        })) << "move "
            << move << ": the stream is not recorded on its new sink in the sink's layout";
    }
    // A second of the player's audio after the last move, to measure.
    const std::uint64_t moved = session->applicationActivity().frames;
    ASSERT_TRUE(waitUntil([&] { return session->applicationActivity().frames >= moved + 48000; }, 20.0));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));
    EXPECT_EQ(oursInPactl(), "");

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    constexpr std::size_t window = 4800;
    ASSERT_GT(audio->frames(), 4 * window);
    // The last tenth of a second the player filled without a gap.
    const std::size_t end = audio->frames() - window;
    std::optional<std::size_t> begin;
    for (std::size_t at = end - window; at >= window && !begin; at -= window)
        if (gapless(audio->samples[0], at, window) && gapless(audio->samples[1], at, window))
            begin = at;
    ASSERT_TRUE(begin) << "the player left a gap in every window";
    double level[2][6];
    for (int c = 0; c < 2; ++c) {
        std::cout << (c == 0 ? "left" : "right") << " levels of FL FR FC LFE RL RR (dB):";
        for (int k = 0; k < 6; ++k) {
            level[c][k] = toneLevel(audio->samples[size_t(c)], *begin, window, tones[k], 48000);
            std::cout << " " << std::round(200.0 * std::log10(std::max(level[c][k], 1e-6))) / 10.0;
        }
        std::cout << "\n";
        // The fold alone: around a move, and on the stereo sink, the server's own mix is what plays.
        const auto& samples = audio->samples[size_t(c)];
        const auto peak = std::ranges::max(std::span(samples).subspan(*begin, window), {},
                                           [](float x) { return std::fabs(x); });
        EXPECT_LE(std::fabs(peak), 0.9f + 1e-3f) << "channel " << c;
    }
    const double front = 0.9 / (1.0 + M_SQRT2), side = front * M_SQRT1_2;
    constexpr double tolerance = 0.005;
    for (int c = 0; c < 2; ++c) {
        const int own = c, other = 1 - c;
        EXPECT_NEAR(level[c][own], front, tolerance) << "front, channel " << c;
        EXPECT_LT(level[c][other], tolerance) << "the other front, channel " << c;
        EXPECT_NEAR(level[c][2], side, tolerance) << "centre, channel " << c;
        EXPECT_LT(level[c][3], tolerance) << "LFE, channel " << c;
        EXPECT_NEAR(level[c][4 + own], side, tolerance) << "rear, channel " << c;
        EXPECT_LT(level[c][4 + other], tolerance) << "the other rear, channel " << c;
    }
}

// The diagnostics on the stream path, as a user on a PulseAudio desktop runs them.
TEST_F(PulseSessionTest, SessionTestRecordsAppRightMicLeftAndTheTapTestNeedsPipeWire) {
    auto mic = pulse_.playMicrophone(660);
    auto app = pulse_.playApplication({"--app-id", "org.test.Cli", "--frequency", "440"});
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
    auto app = pulse_.playApplication({"--app-id", "org.test.Quit"}, env);
    auto mic = pulse_.playMicrophone(660, env);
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
