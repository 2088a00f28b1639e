// The PulseAudio backend through the audio-server interface, against the
// private daemon of scripts/pa-harness.sh: null sinks "test.sink" (the
// default output) and "test.micfeed", and the virtual microphone "test.mic"
// (the default input) that hears test.micfeed.
#include "audio/SampleRing.h"
#include "capture/CaptureError.h"
#include "capture/pulse/PulseAudioServer.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;
using testsupport::startTonePlayer;
using testsupport::waitUntil;

Executor onAThreadOfItsOwn() {
    return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

TEST(PulseAudioServer, ListsTheMicrophoneNotTheMonitorsNamesTheDefaultsAndHearsApplications) {
    PulseAudioServer server;
    std::optional<AudioGraph> graph = server.snapshot();
    ASSERT_TRUE(graph) << "no PulseAudio daemon: run the tests through scripts/test.sh";
    std::vector<std::string> inputs, outputs;
    for (const AudioNode& node : graph->nodes) {
        if (node.kind == NodeKind::inputDevice)
            inputs.push_back(node.name);
        else if (node.kind == NodeKind::sink)
            outputs.push_back(node.name);
    }
    // test.sink.monitor and test.micfeed.monitor are sources too, not inputs.
    EXPECT_EQ(inputs, std::vector<std::string>{"test.mic"});
    EXPECT_EQ(outputs, (std::vector<std::string>{"test.sink", "test.micfeed"}));
    EXPECT_EQ(graph->defaultInputName, "test.mic");
    EXPECT_EQ(graph->defaultOutputName, "test.sink");
    const AudioNode* mic = graph->nodeNamed("test.mic");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->description, "Test_Microphone");
    EXPECT_EQ(mic->channels, 1u);
    EXPECT_EQ(mic->rate, 48000u);
    EXPECT_EQ(mic->positions, std::vector<std::string>{"MONO"});

    // A player shows as an application stream with what its client says;
    // subscribers hear of it once graph() shows it, and of nothing else.
    std::mutex mutex;
    GraphChange heard = GraphChange::none;
    Subscription subscription =
        server.subscribe(GraphChange::all, onAThreadOfItsOwn(), [&](GraphChange change) {
            std::lock_guard lock(mutex);
            heard = heard | change;
        });
    std::uint32_t index = 0;
    auto player = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Listed", "--name", "Listed Player",
                                   "--binary", "mavolin_tone_player"},
                                  &index);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return any(heard & GraphChange::applications);
    }));
    std::shared_ptr<const AudioGraph> live = server.graph();
    ASSERT_TRUE(live);
    const AudioNode* stream = live->node(index);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->kind, NodeKind::applicationStream);
    EXPECT_EQ(stream->state, NodeState::running);
    EXPECT_EQ(stream->application.applicationId, "org.test.Listed");
    EXPECT_EQ(stream->application.applicationName, "Listed Player");
    EXPECT_EQ(stream->application.processBinary, "mavolin_tone_player");
    EXPECT_EQ(stream->application.pid, player->pid());
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(any(heard & GraphChange::devices)); // a stream is no device
    }

    // A declared pid that is not that program here (a sandbox numbers its
    // own processes) counts for nothing.
    auto stranger = startTonePlayer(
        {"--api", "pulse", "--app-id", "org.test.Stranger", "--binary", "no-such-program"}, &index);
    ASSERT_TRUE(waitUntil([&] { return server.graph() && server.graph()->node(index); }));
    EXPECT_EQ(server.graph()->node(index)->application.pid, -1);

    player.reset();
    stranger.reset();
    EXPECT_TRUE(waitUntil([&] { return server.graph()->node(index) == nullptr; }));
}

TEST(PulseAudioServer, RefusalsCarryTheStatusesTheProgramReads) {
    PulseAudioServer server;
    ASSERT_TRUE(server.isConnected()) << "no PulseAudio daemon: run the tests through scripts/test.sh";
    DeviceCaptureRequest request;
    request.label = "MAVOLIN Microphone";
    request.device = "test.unplugged";
    try {
        server.captureDevice(request, {});
        ADD_FAILURE() << "a device that is not there was recorded";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error, CaptureError::failedAt(CaptureError::Side::microphone,
                                                CaptureError::Step::openInputDevice, -ENOENT))
            << error.what();
    }

    // An application with nothing playing: no record stream, no other source.
    ApplicationCaptureRequest silent;
    silent.selects = [](const AudioNode& node) {
        return node.application.applicationId == "org.test.Nothing";
    };
    std::unique_ptr<ApplicationCapture> capture = server.captureApplications(silent, {});
    EXPECT_EQ(capture->stats().connections, 0u);
    const std::string outputs = testsupport::runTool({"pactl", "list", "source-outputs"}).output;
    EXPECT_EQ(outputs.find("MAVOLIN"), std::string::npos) << outputs;
}

// Without a server both captures fail at reaching it, neither as a refusal.
TEST(PulseAudioServer, NoServerFailsBothCapturesAtReachingIt) {
    const std::string nowhere =
        "unix:" + (std::filesystem::temp_directory_path() / "mavolin-no-such-pulse-socket").string();
    PulseAudioServer server(nowhere);
    const auto expectUnreachable = [](CaptureError::Side side, const auto& capture) {
        try {
            capture();
            ADD_FAILURE() << "captured without a server";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error, CaptureError::failedAt(side, CaptureError::Step::reachServer, -EIO))
                << error.what();
        }
    };
    expectUnreachable(CaptureError::Side::microphone, [&] { server.captureDevice({}, {}); });
    expectUnreachable(CaptureError::Side::application, [&] { server.captureApplications({}, {}); });
}

// A daemon of its own, killed while an application is recorded: subscribers
// hear of the lost connection (the capture's owners among them), and the
// capture reports no second, different reason for the same end.
TEST(PulseAudioServer, AServerThatGoesAwayEndsTheCapture) {
    const fs::path folder = fs::temp_directory_path() / ("mavolin-pa-lost-" + std::to_string(getpid()));
    auto server = std::make_unique<testsupport::PrivateServer>(folder.string(),
                                                               testsupport::PrivateServer::Kind::pulseAudio);
    ASSERT_TRUE(server->ready());
    std::string address;
    for (const std::string& entry : server->environment())
        if (entry.rfind("PULSE_SERVER=", 0) == 0)
            address = entry.substr(13);
    auto player =
        startTonePlayer({"--api", "pulse", "--app-id", "org.test.Lost"}, nullptr, server->environment());

    PulseAudioServer pulse(address);
    std::mutex mutex;
    std::vector<CaptureFailure> failures;
    GraphChange heard = GraphChange::none;
    Subscription subscription =
        pulse.subscribe(GraphChange::all, onAThreadOfItsOwn(), [&](GraphChange change) {
            std::lock_guard lock(mutex);
            heard = heard | change;
        });
    ApplicationCaptureRequest request;
    request.selects = [](const AudioNode& node) { return node.application.applicationId == "org.test.Lost"; };
    SampleRing ring(2, std::size_t{1} << 18); // 5 s: nothing reads it before the end
    CaptureCallbacks callbacks;
    callbacks.ring = &ring;
    callbacks.failed = [&](const CaptureFailure& failure) {
        std::lock_guard lock(mutex);
        failures.push_back(failure);
    };
    std::unique_ptr<ApplicationCapture> capture = pulse.captureApplications(request, callbacks);
    EXPECT_EQ(capture->stats().connections, 1u);
    ASSERT_TRUE(waitUntil([&] { return ring.available() >= 9600; }));
    std::vector<float> left(9600), right(9600);
    float* planes[2] = {left.data(), right.data()};
    std::uint32_t rate = 0;
    EXPECT_EQ(ring.read(planes, 9600, rate), 9600u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_GT(capture->stats().cycles, 0u);
    EXPECT_EQ(capture->stats().inputPlanes, 2);

    server->kill();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return any(heard & GraphChange::connection);
    }));
    EXPECT_EQ(pulse.graph(), nullptr);
    capture.reset();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(failures.empty()) << failures.front().message;
    }

    server.reset(); // stops the daemon and removes its runtime folder
    fs::remove_all(folder);
}

} // namespace
} // namespace mavolin
