// Against the private PulseAudio daemon of scripts/pa-harness.sh: null sinks
// "test.sink" (the default output) and "test.micfeed", and the virtual
// microphone "test.mic" (the default input) that hears test.micfeed. Tone
// players stand in for applications; they play through libpulse.
#include "audio/SampleRing.h"
#include "capture/pulse/ApplicationStreams.h"
#include "capture/pulse/DeviceRecorder.h"
#include "capture/pulse/PulseContext.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace mavolin::pulse {
namespace {

namespace fs = std::filesystem;
using testsupport::startTonePlayer;
using testsupport::waitUntil;

using testing::bestWindow;
using testing::energyShare;
using testing::rms;

// What a capture writes into its ring, big enough to hold a whole test (22 s):
// read once the capture has stopped.
struct Recording {
    explicit Recording(int channels = 2) : ring(channels, std::size_t{1} << 20) {}

    std::size_t frames() const { return ring.available(); }
    // Takes everything out of the ring (the capture has stopped).
    void collect() {
        std::vector<std::vector<float>> planes(std::size_t(ring.channels()), std::vector<float>(4800));
        std::vector<float*> pointers;
        for (auto& plane : planes)
            pointers.push_back(plane.data());
        while (std::size_t n = ring.read(pointers.data(), 4800, rate)) {
            left.insert(left.end(), planes.front().begin(), planes.front().begin() + long(n));
            right.insert(right.end(), planes.back().begin(), planes.back().begin() + long(n));
        }
    }

    SampleRing ring;
    std::vector<float> left, right;
    std::uint32_t rate = 0;
};

// Record streams of ours the server still has.
std::size_t ourSourceOutputs() {
    const std::string out = testsupport::runTool({"pactl", "list", "source-outputs"}).output;
    std::size_t count = 0;
    const std::string ours = "application.id = \"org.mavolin.MAVOLIN\"";
    for (std::size_t at = out.find(ours); at != std::string::npos; at = out.find(ours, at + 1))
        ++count;
    return count;
}

ApplicationStreams::Selects byAppId(std::string id) {
    return [id](const SinkInput& input, const Listing&) { return input.property("application.id") == id; };
}

class PulseBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(context_ = Context::connect())
            << "no PulseAudio daemon: run the tests through scripts/test.sh";
    }
    std::shared_ptr<Context> context_;
};

TEST_F(PulseBackendTest, RecordsOnlyTheChosenApplicationAndLeavesItsPlaybackAlone) {
    std::uint32_t indexA = 0;
    auto a = startTonePlayer({"--api", "pulse", "--app-id", "org.test.A", "--frequency", "440"}, &indexA);
    auto b = startTonePlayer({"--api", "pulse", "--app-id", "org.test.B", "--frequency", "1000"});
    Recording recording;
    ApplicationStreams streams(context_, byAppId("org.test.A"), &recording.ring, {});
    streams.start();
    EXPECT_EQ(streams.selectedAtStart(), 1u);
    EXPECT_EQ(streams.connections(), 1u);
    EXPECT_EQ(ourSourceOutputs(), 1u);
    ASSERT_TRUE(waitUntil([&] { return recording.frames() >= 48000; }));
    streams.stop();
    EXPECT_EQ(ourSourceOutputs(), 0u);

    recording.collect();
    EXPECT_EQ(recording.rate, 48000u);
    for (const std::vector<float>* channel : {&recording.left, &recording.right}) {
        EXPECT_GE(bestWindow(*channel, 48000, 0, channel->size(), {440}).share, 0.9);
        EXPECT_LT(energyShare(*channel, 0, channel->size(), 1000, 48000), 0.01);
    }
    // Neither moved nor muted: the application still plays to its sink.
    const std::string inputs = testsupport::runTool({"pactl", "list", "sink-inputs"}).output;
    const std::size_t at = inputs.find("Sink Input #" + std::to_string(indexA));
    ASSERT_NE(at, std::string::npos);
    const std::string entry = inputs.substr(at, inputs.find("Sink Input #", at + 1) - at);
    EXPECT_NE(entry.find("Sink: " + std::to_string(context_->listing()->sinkInput(indexA)->sink)),
              std::string::npos);
    EXPECT_NE(entry.find("Mute: no"), std::string::npos);
    EXPECT_NE(entry.find("Corked: no"), std::string::npos);
}

TEST_F(PulseBackendTest, FollowsAnApplicationThatRestartsAndOneThatStartsLate) {
    Recording recording;
    ApplicationStreams streams(context_, byAppId("org.test.Restart"), &recording.ring, {});
    streams.start();
    EXPECT_EQ(streams.selectedAtStart(), 0u); // nothing plays yet: no stream, and no other source either
    EXPECT_EQ(ourSourceOutputs(), 0u);
    // Plays 1 s, gone for 1 s, then a new sink input.
    auto player = startTonePlayer(
        {"--api", "pulse", "--app-id", "org.test.Restart", "--restart-after", "1.0", "--gap", "1.0"});
    ASSERT_TRUE(player->waitForLine("restarted", 15.0));
    const std::size_t before = recording.frames();
    ASSERT_TRUE(waitUntil([&] { return recording.frames() >= before + 24000; }));
    EXPECT_EQ(streams.connections(), 1u);
    streams.stop();

    // The ring holds only what the streams recorded: tone, then tone again.
    recording.collect();
    const std::vector<float>& x = recording.right;
    ASSERT_GE(x.size(), 48000u);
    std::size_t toneWindows = 0;
    for (std::size_t i = 0; i + 2400 <= x.size(); i += 2400)
        toneWindows += rms(x, i, i + 2400) > 0.1 ? 1 : 0;
    // Most of the first sink input and at least 0.5 s of the second.
    EXPECT_GE(before, 24000u) << "the sink input that appeared after the start was not recorded";
    EXPECT_GE(toneWindows, 25u);
    EXPECT_GE(bestWindow(x, 48000, before, x.size(), {440}).share, 0.9);
}

// Two sink inputs of one application meet in the one ring: each stream's
// frames are added where they belong, so both tones come out at their own level.
TEST_F(PulseBackendTest, TwoStreamsOfOneApplicationAreSummedInTheRing) {
    auto low = startTonePlayer(
        {"--api", "pulse", "--app-id", "org.test.Two", "--frequency", "440", "--amplitude", "0.25"});
    auto high = startTonePlayer(
        {"--api", "pulse", "--app-id", "org.test.Two", "--frequency", "1000", "--amplitude", "0.25"});
    Recording recording;
    ApplicationStreams streams(context_, byAppId("org.test.Two"), &recording.ring, {});
    streams.start();
    EXPECT_EQ(streams.selectedAtStart(), 2u);
    ASSERT_TRUE(waitUntil([&] { return recording.frames() >= 48000; }));
    streams.stop();

    recording.collect();
    for (const std::vector<float>* channel : {&recording.left, &recording.right}) {
        const testing::ToneWindow both = bestWindow(*channel, 48000, 0, channel->size(), {440, 1000});
        EXPECT_GE(both.share, 0.4) << "each tone about half of the energy";
        EXPECT_NEAR(testing::toneLevel(*channel, both.begin, both.frames, 440, 48000), 0.25, 0.03);
        EXPECT_NEAR(testing::toneLevel(*channel, both.begin, both.frames, 1000, 48000), 0.25, 0.03);
    }
}

TEST_F(PulseBackendTest, RecordsTheMicrophoneInItsOwnFormat) {
    auto feed = startTonePlayer(
        {"--api", "pulse", "--target", "test.micfeed", "--channels", "1", "--frequency", "660"});
    Recording recording(1);
    DeviceRecorder::Request request;
    request.name = "MAVOLIN Microphone";
    DeviceRecorder mic(context_, request, &recording.ring, {});
    mic.start();
    EXPECT_EQ(mic.deviceName(), "test.mic");
    EXPECT_EQ(mic.format(), (Format{1, 48000, {"MONO"}}));
    ASSERT_TRUE(waitUntil([&] { return recording.frames() >= 48000; }));
    mic.stop();
    EXPECT_EQ(ourSourceOutputs(), 0u);
    recording.collect();
    EXPECT_EQ(recording.rate, 48000u);
    EXPECT_GE(bestWindow(recording.left, 48000, 0, recording.left.size(), {660}).share, 0.9);

    // A device by a name the server does not have.
    request.device = "test.unplugged";
    DeviceRecorder gone(context_, request, nullptr, {});
    try {
        gone.start();
        ADD_FAILURE() << "a missing device started";
    } catch (const AudioServerError& error) {
        EXPECT_EQ(error.status(), -ENOENT);
    }
}

TEST(PulseErrors, MapOntoTheStatusesTheProgramReads) {
    EXPECT_EQ(statusOf(PA_ERR_ACCESS), -EACCES);
    EXPECT_TRUE(isPermissionStatus(statusOf(PA_ERR_ACCESS)));
    EXPECT_FALSE(isPermissionStatus(statusOf(PA_ERR_NOENTITY)));
    EXPECT_EQ(statusOf(PA_ERR_NOENTITY), -ENOENT);
    EXPECT_TRUE(isConnectionLoss(PA_ERR_CONNECTIONTERMINATED));
    EXPECT_TRUE(isConnectionLoss(PA_ERR_KILLED));
    EXPECT_FALSE(isConnectionLoss(PA_ERR_ACCESS));
    EXPECT_EQ(statusOf(PA_ERR_TIMEOUT), -EIO);
    EXPECT_EQ(errorText(PA_ERR_TIMEOUT), pa_strerror(PA_ERR_TIMEOUT));
    EXPECT_EQ(positionFromName(positionName(PA_CHANNEL_POSITION_AUX7)), PA_CHANNEL_POSITION_AUX7);
    EXPECT_EQ(positionName(PA_CHANNEL_POSITION_FRONT_LEFT), "FL");
}

} // namespace
} // namespace mavolin::pulse
