// The tap's matching and linking, its start failures and signal detection,
// and the session's silence filler and failure paths, on a scripted server.
#include "capture/CaptureSession.h"
#include "capture/ProcessTapCapture.h"
#include "capture/pipewire/PipeWireAudioServer.h"
#include "capture/pipewire/PwKeys.h"
#include "capture/pipewire/PwTap.h"
#include "core/RLog.h"
#include "tests/capture/ScriptedGraph.h"
#include "tests/support/BlockingSession.h"
#include "tests/support/CaptureSessionProbe.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/FeedRecording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

using testsupport::FeedRecording;
using testsupport::startBlocking;
using testsupport::teardownBlocking;

namespace fs = std::filesystem;
using pw::testing::ScriptedGraph;
using Link = ScriptedGraph::LinkEnds;
using pw::Autoconnect;
using pw::Change;
using pw::GraphNode;
using pw::GraphPort;
using pw::PortDirection;
using pw::RawGraph;
using pw::StreamSpec;
using pw::StreamState;
using pw::Tap;

bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

GraphNode appStream(uint32_t id, const std::string& appId) {
    return pw::testing::node(id, {{std::string(pw::kMediaClass), std::string(pw::kClassStreamOutputAudio)},
                                  {std::string(pw::kAppId), appId}});
}

// A lossless take (exact samples to check) into `file` of what `mode` records:
// org.test.A, "test.mic", or both.
CaptureConfiguration take(const fs::path& file, StereoMixer::Mode mode = StereoMixer::Mode::application) {
    CaptureConfiguration config;
    config.mode = mode;
    if (mode != StereoMixer::Mode::microphone)
        config.appIdentity = "org.test.A";
    if (mode != StereoMixer::Mode::application)
        config.micDeviceUID = "test.mic";
    config.outputPath = file;
    config.preset = FormatPreset::lossless;
    return config;
}

class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mavolin-scripted-" + std::to_string(getpid()));
        fs::create_directories(dir_ / "applications");
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        setenv("XDG_DATA_DIRS", dir_.c_str(), 1);
        RawGraph graph;
        graph.nodes.push_back(pw::testing::node(
            1, {{std::string(pw::kMediaClass), "Audio/Sink"}, {std::string(pw::kNodeName), "test.sink"}}));
        graph.nodes.push_back(pw::testing::node(
            2, {{std::string(pw::kMediaClass), "Audio/Source"}, {std::string(pw::kNodeName), "test.mic"}}));
        graph.ports.push_back(pw::testing::port(3, 2, PortDirection::output, "FL"));
        graph.ports.push_back(pw::testing::port(4, 2, PortDirection::output, "FR"));
        graph.defaultSinkName = "test.sink";
        graph.defaultSourceName = "test.mic";
        graph.nodes.push_back(appStream(10, "org.test.A"));
        graph.ports.push_back(pw::testing::port(11, 10, PortDirection::output, "FL"));
        graph.ports.push_back(pw::testing::port(12, 10, PortDirection::output, "FR"));
        graph.nodes.push_back(appStream(20, "org.test.B"));
        graph.ports.push_back(pw::testing::port(21, 20, PortDirection::output, "FL"));
        graph.nodes.push_back(appStream(30, "org.test.A.helper"));
        graph.ports.push_back(pw::testing::port(31, 30, PortDirection::output, "MONO"));
        graph_->setGraph(graph);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Our tap's input ports, FL and FR.
    std::pair<uint32_t, uint32_t> tapInputs(uint32_t tapNode) {
        const std::optional<RawGraph> graph = graph_->snapshot();
        auto ports = graph->portsOf(tapNode, PortDirection::input);
        return {ports.at(0)->id, ports.at(1)->id};
    }

    // One block through the stream's process callback, as the server's thread would.
    static void deliver(const ScriptedGraph::StreamRecord& stream, std::vector<float> left,
                        std::vector<float> right, uint32_t rate = 48000) {
        const float* planes[2] = {left.data(), right.data()};
        stream.callbacks.process(planes, 2, uint32_t(left.size()), rate);
    }

    // Our first capture stream: the tap, or in a microphone take the microphone's.
    const ScriptedGraph::StreamRecord& firstStream() const { return *graph_->streams().at(0); }
    uint32_t tapNode() const { return firstStream().nodeId; }

    fs::path dir_;
    std::shared_ptr<ScriptedGraph> graph_ = std::make_shared<ScriptedGraph>();
    PipeWireAudioServer server_{graph_};
};

TEST_F(ScriptedTest, TapLinksEveryChannelOfTheApplicationAndFollowsItsStreams) {
    ProcessTapCapture tap("org.test.A", std::nullopt, server_);
    tap.start();
    ASSERT_EQ(graph_->streams().size(), 1u);
    const auto& spec = graph_->streams()[0]->spec;
    EXPECT_EQ(spec.autoconnect, Autoconnect::no);
    EXPECT_EQ(spec.properties.at("node.autoconnect"), "false");
    // Only the application's streams drive the tap: silence costs the server nothing.
    EXPECT_EQ(spec.properties.at("node.always-process"), "false");
    EXPECT_EQ(spec.properties.at("node.description"), "MAVOLIN Tap");
    EXPECT_EQ(spec.properties.count("target.object"), 0u); // never follow the application by target
    // Ports of its own at once: a start waits on no session manager for them.
    EXPECT_EQ(spec.ports, StreamSpec::Ports::dsp);
    const std::string& nodeName = spec.properties.at("node.name");
    EXPECT_EQ(nodeName.rfind("org.mavolin.MAVOLIN.tap.", 0), 0u);
    EXPECT_EQ(nodeName.size(), std::string("org.mavolin.MAVOLIN.tap.").size() + 36);
    // FL and FR, then the inputs of two surround groups.
    ASSERT_EQ(spec.positions.size(), 18u);
    EXPECT_EQ(spec.positions[0], "FL");
    EXPECT_EQ(spec.positions[1], "FR");
    EXPECT_EQ(spec.positions[2], Tap::surroundInput(0));
    EXPECT_EQ(spec.positions[17], Tap::surroundInput(15));

    const uint32_t us = tapNode();
    auto [fl, fr] = tapInputs(us);
    // FL -> FL, FR -> FR; a helper's MONO into both; the other application not at all.
    EXPECT_EQ(graph_->links(),
              (std::set<Link>{{10, 11, us, fl}, {10, 12, us, fr}, {30, 31, us, fl}, {30, 31, us, fr}}));

    // A new stream of the application appears; the first one goes.
    graph_->editGraph([](RawGraph& g) {
        g.nodes.push_back(appStream(40, "org.test.A"));
        g.ports.push_back(pw::testing::port(41, 40, PortDirection::output, "LFE"));
        g.ports.push_back(pw::testing::port(42, 40, PortDirection::output, "SR"));
        std::erase_if(g.nodes, [](const GraphNode& n) { return n.id == 10; });
        std::erase_if(g.ports, [](const GraphPort& p) { return p.nodeId == 10; });
    });
    graph_->notify(Change::streams | Change::ports);
    const std::set<Link> expected{
        {30, 31, us, fl}, {30, 31, us, fr}, {40, 41, us, fl}, {40, 41, us, fr}, {40, 42, us, fr}};
    // The count is published after the links are made: wait for both.
    EXPECT_TRUE(waitUntil([&] { return graph_->links() == expected && tap.linkCount() == 5u; }))
        << tap.linkCount() << " links counted";

    tap.stop();
    EXPECT_TRUE(graph_->links().empty());
    EXPECT_EQ(graph_->liveStreams(), 0u);
    tap.stop(); // twice is harmless
}

TEST_F(ScriptedTest, TapStartFailuresNameTheirStepAndLeaveNothing) {
    using Step = CaptureError::Step;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Step step;
        int status;
        bool permissionDenied; // PipeWire refuses a permission with -EACCES or -EPERM
    };
    const Case cases[] = {
        {"server refuses the stream", [&] { graph_->refuseStreams(-13); }, Step::createNode, -13, true},
        {"server gone when the stream is made", [&] { graph_->refuseStreams(-EPIPE); }, Step::reachServer,
         -EPIPE, false},
        {"no server", [&] { graph_->setUnreachable(true); }, Step::reachServer, -ECONNREFUSED, false},
        {"stream fails to connect", [&] { graph_->failStreamsOnConnect(true); }, Step::startNode, -EIO,
         false},
        {"no default output", [&] { graph_->editGraph([](RawGraph& g) { g.defaultSinkName.reset(); }); },
         Step::findOutput, -ENODEV, false},
        {"default output gone",
         [&] { graph_->editGraph([](RawGraph& g) { g.defaultSinkName = "gone.sink"; }); }, Step::findOutput,
         -ENODEV, false},
        {"server refuses the links", [&] { graph_->refuseLinks(-1); }, Step::linkNode, -EPERM, true},
        {"server refuses the links after making them", [&] { graph_->refuseLinksLater(-22); }, Step::linkNode,
         -EINVAL, false},
    };
    for (const Case& c : cases) {
        SetUp();
        graph_->refuseStreams(0);
        graph_->refuseLinks(0);
        graph_->refuseLinksLater(0);
        graph_->failStreamsOnConnect(false);
        graph_->setUnreachable(false);
        c.arrange();
        ProcessTapCapture tap("org.test.A", std::nullopt, server_);
        try {
            tap.start();
            ADD_FAILURE() << c.what << ": started";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error, CaptureError::failedAt(CaptureError::Side::application, c.step, c.status,
                                                    c.permissionDenied))
                << c.what << ": " << error.what();
        }
        EXPECT_EQ(graph_->liveStreams(), 0u) << c.what;
        EXPECT_TRUE(graph_->links().empty()) << c.what;
    }
}

TEST_F(ScriptedTest, TapStartsWithoutAnyStreamOfTheApplication) {
    ProcessTapCapture tap("org.test.NotYet", std::nullopt, server_);
    tap.start();
    EXPECT_TRUE(graph_->links().empty());
    EXPECT_FALSE(tap.targetIsPlaying());
    ProcessTapCapture neverStarted("org.test.A", std::nullopt, server_);
    neverStarted.stop();
}

TEST_F(ScriptedTest, SawSignalWaitsForTheFirstNonZeroSampleAndDeliveredBlocksAreCopies) {
    ProcessTapCapture tap("org.test.A", std::nullopt, server_);
    FeedRecording recording(tap.feed());
    EXPECT_EQ(tap.lastInputBufferCount(), -1);
    tap.start();
    const auto& stream = firstStream();

    std::vector<float> zeros(256, 0.0f);
    deliver(stream, zeros, zeros);
    recording.drain();
    EXPECT_FALSE(tap.sawSignal());
    EXPECT_EQ(recording.frames(), 256u);
    EXPECT_EQ(tap.ioCycles(), 1u);
    EXPECT_EQ(tap.lastInputBufferCount(), 2);

    std::vector<float> withNaN = zeros;
    withNaN[200] = std::numeric_limits<float>::quiet_NaN();
    deliver(stream, zeros, withNaN);
    recording.drain();
    EXPECT_TRUE(tap.sawSignal());

    std::vector<float> left(256, 0.25f), right(256, -0.25f);
    deliver(stream, left, right);
    left.assign(256, 9.0f); // the server reuses its memory before the drain
    recording.drain();
    ASSERT_EQ(recording.frames(), 768u);
    EXPECT_EQ(recording.channel(0)[512 + 10], 0.25f);
    EXPECT_EQ(recording.channel(1)[512 + 10], -0.25f);
    deliver(stream, zeros, zeros);
    recording.drain();
    EXPECT_TRUE(tap.sawSignal()); // never cleared
}

// A link the server drops while the tap runs is made again and logged; one it
// keeps refusing is tried a few times, then left alone.
TEST_F(ScriptedTest, TapRelinksADroppedLinkAndGivesUpOnAPersistentRefusal) {
    const fs::path log = dir_ / "MAVOLIN.log";
    RLog::restartForTesting(log);
    ProcessTapCapture tap("org.test.B", std::nullopt, server_);
    tap.start();
    const uint32_t us = tapNode();
    const uint32_t fl = tapInputs(us).first;
    const std::set<Link> linked{{20, 21, us, fl}}; // B plays FL only
    ASSERT_EQ(graph_->links(), linked);
    ASSERT_EQ(graph_->linksCreated(), 1u);

    graph_->dropLinks(-32);
    EXPECT_TRUE(waitUntil([&] { return graph_->linksCreated() == 2u; }));
    EXPECT_EQ(graph_->links(), linked);

    // Refused for good: three relinks per link in all, then quiet.
    graph_->refuseLinksLater(-22);
    graph_->dropLinks(-32);
    EXPECT_TRUE(waitUntil([&] { return graph_->linksCreated() == 4u; }));
    graph_->notify(Change::links | Change::streams);
    tap.stop(); // drains the control queue: every refresh has run
    EXPECT_EQ(graph_->linksCreated(), 4u);
    RLog::flush();
    EXPECT_TRUE(testing::fileContains(log, "tap: the server dropped the link 20:21 -> " + std::to_string(fl) +
                                               " (error -32); linking again"));
    EXPECT_TRUE(testing::fileContains(log, "(error -22); giving up"));
}

// A 5.1 stream goes to the tap's auxiliary inputs and is mixed down with the
// standard matrix; a second layout gets the second group; a third layout
// (no group left) is folded by its links.
TEST_F(ScriptedTest, SurroundStreamsAreMixedDownByTheirLayout) {
    graph_->editGraph([](RawGraph& g) {
        g.nodes.push_back(appStream(50, "org.test.S"));
        for (const char* channel : {"FL", "FR", "FC", "LFE", "RL", "RR"})
            g.ports.push_back(
                pw::testing::port(uint32_t(51 + g.ports.size()), 50, PortDirection::output, channel));
    });
    ProcessTapCapture tap("org.test.S", std::nullopt, server_);
    FeedRecording recording(tap.feed());
    tap.start();
    const uint32_t us = tapNode();
    const std::optional<RawGraph> graph = graph_->snapshot();
    std::map<std::string, uint32_t> ours;
    for (const GraphPort* port : graph->portsOf(us, PortDirection::input))
        ours[port->channel] = port->id;
    std::set<Link> expected;
    uint32_t k = 0;
    for (const GraphPort* port : graph->portsOf(50, PortDirection::output))
        expected.insert({50, port->id, us, ours.at(Tap::surroundInput(int(k++)))});
    EXPECT_EQ(graph_->links(), expected);

    // One block: a stereo app on FL/FR, and 1.0 on each of the six surround channels.
    std::vector<std::vector<float>> planes(18, std::vector<float>(64, 0.0f));
    planes[0].assign(64, 0.1f);
    for (int c = 2; c < 8; ++c)
        planes[size_t(c)].assign(64, 1.0f);
    std::vector<const float*> pointers;
    for (const auto& plane : planes)
        pointers.push_back(plane.data());
    graph_->streams()[0]->callbacks.process(pointers.data(), 18, 64, 48000);
    recording.drain();
    ASSERT_EQ(recording.frames(), 64u);
    EXPECT_EQ(tap.lastInputBufferCount(), 10); // FL FR and one group
    // Full scale everywhere sums to full scale on each side, plus the stereo app.
    EXPECT_NEAR(recording.channel(0)[10], 1.1f, 1e-5);
    EXPECT_NEAR(recording.channel(1)[10], 1.0f, 1e-5);

    // Two more layouts: quad takes the second group, 7.1 is folded.
    graph_->editGraph([](RawGraph& g) {
        g.nodes.push_back(appStream(60, "org.test.S"));
        for (const char* channel : {"FL", "FR", "RL", "RR"})
            g.ports.push_back(
                pw::testing::port(uint32_t(600 + g.ports.size()), 60, PortDirection::output, channel));
        g.nodes.push_back(appStream(70, "org.test.S"));
        for (const char* channel : {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"})
            g.ports.push_back(
                pw::testing::port(uint32_t(700 + g.ports.size()), 70, PortDirection::output, channel));
    });
    graph_->notify(Change::streams | Change::ports);
    ASSERT_TRUE(waitUntil([&] { return graph_->links().size() == 6u + 4u + 10u; }));
    std::set<uint32_t> quadInputs, folded;
    for (const auto& [outNode, outPort, inNode, inPort] : graph_->links()) {
        if (outNode == 60)
            quadInputs.insert(inPort);
        if (outNode == 70)
            folded.insert(inPort);
    }
    std::set<uint32_t> secondGroup;
    for (int i = 8; i < 12; ++i)
        secondGroup.insert(ours.at(Tap::surroundInput(i)));
    EXPECT_EQ(quadInputs, secondGroup);
    EXPECT_EQ(folded, (std::set<uint32_t>{ours.at("FL"), ours.at("FR")}));
}

// The capture queue's ticks (drain and filler) that the test fires by hand,
// and nothing else: the rings' wakes go unheard. Each tick has run when
// fire() returns.
class ManualTicks {
public:
    CaptureSession::TickSourceFactory factory() {
        return [state = state_](double, std::shared_ptr<WakeSignal>, std::function<void()> tick) {
            std::lock_guard lock(state->mutex);
            state->tick = std::move(tick);
            return std::make_unique<Source>(state);
        };
    }
    void fire(CaptureSession& session) {
        std::function<void()> tick;
        {
            std::lock_guard lock(state_->mutex);
            tick = state_->tick;
        }
        ASSERT_TRUE(tick) << "the ticker is not running";
        tick();
        CaptureSessionProbe::drainQueue(session);
    }

private:
    struct State {
        std::mutex mutex;
        std::function<void()> tick;
    };
    struct Source : CaptureSession::TickSource {
        explicit Source(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~Source() override {
            std::lock_guard lock(state->mutex);
            state->tick = nullptr;
        }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A session whose clock (from 100 s) and ticks the test drives.
struct DrivenSession {
    explicit DrivenSession(AudioServer& server)
        : session(CaptureSession::create(
              std::make_shared<LevelMeter>(), server, [now = now] { return now->load(); }, ticks.factory())) {
    }
    void tickAt(double seconds) {
        now->store(seconds);
        ticks.fire(*session);
    }

    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(100.0);
    ManualTicks ticks;
    std::shared_ptr<CaptureSession> session;
};

// Given a clock and ticks the test drives, the filler inserts exactly the
// missing stretch once the application has been quiet for more than 0.3 s,
// and nothing while it plays.
TEST_F(ScriptedTest, SilenceFillerKeepsTheApplicationSideAtRealTime) {
    DrivenSession driven(server_);
    ASSERT_FALSE(startBlocking(*driven.session, take(dir_ / "filled.wav")));
    const auto& tapStream = firstStream();

    driven.tickAt(100.25); // quiet, but not for long enough
    driven.tickAt(101.0);  // quiet for a second: the whole second is filled
    driven.tickAt(101.0);  // at once again: nothing more is missing
    deliver(tapStream, std::vector<float>(480, 0.5f), std::vector<float>(480, 0.5f));
    driven.tickAt(101.0); // real audio, drained at 101.0
    driven.tickAt(101.2); // playing: nothing inserted
    driven.tickAt(101.5); // quiet again for 0.5 s since the last push
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*driven.session)));

    auto audio = testing::decodeFile(dir_ / "filled.wav");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frames(), 48000u + 480u + 24000u);
    EXPECT_EQ(audio->samples[0][48000 + 100], 0.5f);
    EXPECT_EQ(audio->samples[0][100], 0.0f);
}

// Every "capture gap" line the log has, in order.
std::vector<std::string> gapLines(const fs::path& log) {
    RLog::flush();
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (const std::size_t at = line.find("capture gap: "); at != std::string::npos)
            lines.push_back(line.substr(at));
    return lines;
}

// Given a driven clock, time that passed without the capture (the process
// stopped: a tick came late, or none before the take stopped; or the server
// stalled: ticks went on, no audio came) becomes silence of its length where
// the audio stopped, on every side, and one log line; the filler's own
// stretches are not gaps. Before the loss 0.5 s of audio, after it the 0.25 s
// captured since, and perhaps what the server kept during the stop: the file
// is as long as the take ran. 20 s of silence is more than the writer's buffer holds.
TEST_F(ScriptedTest, TimeTheCaptureMissedIsFilledWithSilenceAndLogged) {
    enum class Loss { processStopped, stoppedUntilTheTakeStops, serverStalled };
    struct Case {
        const char* name;
        StereoMixer::Mode mode;
        Loss loss;
        double resumeAt;       // from 100.5
        std::size_t kept;      // frames the server kept during the stop and hands over after it
        std::size_t gapFrames; // of silence
        const char* logged;    // the gap line, if any
    };
    const char* twenty = "capture gap: 20.00 s of silence inserted at 00:00:00.50";
    const std::vector<Case> cases = {
        {"application, stopped", StereoMixer::Mode::application, Loss::processStopped, 120.5, 0, 960000,
         twenty},
        {"microphone, stopped", StereoMixer::Mode::microphone, Loss::processStopped, 120.5, 0, 960000,
         twenty},
        {"voip, stopped", StereoMixer::Mode::voip, Loss::processStopped, 120.5, 0, 960000, twenty},
        {"voip, stopped until the take stops", StereoMixer::Mode::voip, Loss::stoppedUntilTheTakeStops, 120.5,
         0, 960000, twenty},
        {"application, stopped, 1 s kept by the server", StereoMixer::Mode::application, Loss::processStopped,
         120.5, 48000, 912000, "capture gap: 19.00 s of silence inserted at 00:00:00.50"},
        {"microphone, stalled", StereoMixer::Mode::microphone, Loss::serverStalled, 120.5, 0, 960000, twenty},
        // The filler keeps the application side at real time while nothing
        // comes (a shorter stall: the test's ticks outrun the writer).
        {"application, stalled", StereoMixer::Mode::application, Loss::serverStalled, 105.5, 0, 0, nullptr},
    };
    const fs::path log = dir_ / "MAVOLIN.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RLog::restartForTesting(log);
        fs::remove(log);
        DrivenSession driven(server_);
        const fs::path file = dir_ / "gap.wav";
        ASSERT_FALSE(startBlocking(*driven.session, take(file, c.mode)));
        const ScriptedGraph::StreamRecord* tap = nullptr;
        const ScriptedGraph::StreamRecord* mic = nullptr;
        for (const auto& stream : graph_->streams())
            if (stream->alive)
                (stream->spec.ports == StreamSpec::Ports::dsp ? tap : mic) = stream.get();
        // The microphone plays 0.25, the application 0.5.
        auto play = [&](std::size_t frames) {
            if (mic)
                deliver(*mic, std::vector<float>(frames, 0.25f), std::vector<float>(frames, 0.25f));
            if (tap)
                deliver(*tap, std::vector<float>(frames, 0.5f), std::vector<float>(frames, 0.5f));
        };
        for (int step = 1; step <= 5; ++step) { // in steps, as the voip sides pair within a quarter second
            play(4800);
            driven.tickAt(100.0 + 0.1 * step);
        }
        if (c.loss == Loss::serverStalled)
            for (double t = 100.75; t <= c.resumeAt; t += 0.25)
                driven.tickAt(t);
        else if (c.loss == Loss::processStopped)
            driven.tickAt(c.resumeAt); // the first tick after the stop: what the server kept is still to come
        play(c.kept + 12000);
        const double end = c.resumeAt + 0.25;
        if (c.loss == Loss::stoppedUntilTheTakeStops)
            driven.now->store(end);
        else
            driven.tickAt(end);
        ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*driven.session)));

        const std::vector<std::string> lines = gapLines(log);
        EXPECT_EQ(lines, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
        auto audio = testing::decodeFile(file);
        ASSERT_TRUE(audio);
        const auto frames = static_cast<std::size_t>(std::lround((end - 100.0) * 48000));
        ASSERT_EQ(audio->frames(), frames);
        const float left = c.mode == StereoMixer::Mode::application ? 0.5f : 0.25f;
        const float right = c.mode == StereoMixer::Mode::microphone ? 0.25f : 0.5f;
        // Both sides stop and resume at the same frames.
        for (const std::size_t at : {std::size_t(100), frames - c.kept - 12000, frames - 1}) {
            EXPECT_EQ(audio->samples[0][at], left) << at;
            EXPECT_EQ(audio->samples[1][at], right) << at;
        }
        if (c.gapFrames > 0)
            for (const std::size_t at : {std::size_t(24000), 24000 + c.gapFrames - 1}) {
                EXPECT_EQ(audio->samples[0][at], 0.0f) << at;
                EXPECT_EQ(audio->samples[1][at], 0.0f) << at;
            }
        fs::remove(file);
    }
}

// Given a take paused for 10 s, the paused time is no gap; the gap after it is
// placed by the take's own time, and one while paused is neither written nor logged.
TEST_F(ScriptedTest, PausedTimeIsNoGapAndAGapWhilePausedIsNotWritten) {
    const fs::path log = dir_ / "MAVOLIN.log";
    RLog::restartForTesting(log);
    DrivenSession driven(server_);
    const fs::path file = dir_ / "paused.wav";
    ASSERT_FALSE(startBlocking(*driven.session, take(file)));
    const auto& tapStream = firstStream();
    auto play = [&](std::size_t frames) {
        deliver(tapStream, std::vector<float>(frames, 0.5f), std::vector<float>(frames, 0.5f));
    };
    play(24000);
    driven.tickAt(100.5);
    driven.session->setPaused(true);
    for (double t = 100.75; t < 110.6; t += 0.25) // the application is quiet while paused
        driven.tickAt(t);
    driven.session->setPaused(false);
    play(4800);
    driven.tickAt(110.6);
    driven.tickAt(113.6); // stopped for 3 s
    play(12000);
    driven.tickAt(113.85);
    driven.session->setPaused(true);
    driven.tickAt(120.0); // stopped again, while paused
    play(12000);
    driven.tickAt(120.25);
    driven.session->setPaused(false);
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*driven.session)));

    EXPECT_EQ(gapLines(log),
              std::vector<std::string>{"capture gap: 3.00 s of silence inserted at 00:00:00.60"});
    auto audio = testing::decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->frames(), 24000u + 4800u + 144000u + 12000u);
    EXPECT_EQ(audio->samples[0][28800 - 1], 0.5f);
    EXPECT_EQ(audio->samples[0][28800], 0.0f);
    EXPECT_EQ(audio->samples[0][28800 + 144000 - 1], 0.0f);
    EXPECT_EQ(audio->samples[0][28800 + 144000], 0.5f);
}

// No timer looks at the rings: with the periodic tick an hour away, each
// side's first block wakes the drain at once, and later blocks once a batch
// has gathered.
TEST_F(ScriptedTest, TheRingsWakeTheDrainWithoutATimer) {
    auto hourly = [](double, std::shared_ptr<WakeSignal> wake, std::function<void()> tick) {
        return CaptureSession::threadTicks()(3600.0, std::move(wake), std::move(tick));
    };
    auto session =
        CaptureSession::create(std::make_shared<LevelMeter>(), server_, systemClock(), std::move(hourly));
    ASSERT_FALSE(startBlocking(*session, take(dir_ / "call.wav", StereoMixer::Mode::voip)));
    const ScriptedGraph::StreamRecord* tap = nullptr;
    const ScriptedGraph::StreamRecord* mic = nullptr;
    for (const auto& stream : graph_->streams())
        (stream->spec.ports == StreamSpec::Ports::dsp ? tap : mic) = stream.get();
    ASSERT_TRUE(tap && mic);
    const std::vector<float> block(480, 0.25f); // 10 ms: half a batch
    deliver(*tap, block, block);
    EXPECT_TRUE(waitUntil([&] { return session->applicationActivity().frames > 0; }));
    deliver(*mic, block, block);
    EXPECT_TRUE(waitUntil([&] { return session->microphoneActivity().frames > 0; }));
    const std::uint64_t heard = session->applicationActivity().frames;
    for (int i = 0; i < 2; ++i) // a batch
        deliver(*tap, block, block);
    EXPECT_TRUE(waitUntil([&] { return session->applicationActivity().frames >= heard + 960; }));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session)));
}

// Given a call, each side marks where it last had sound: its delivered count
// after the last drain that peaked at -60 dBFS or above, either sign. -61 dBFS
// and digital zeros leave the mark where it was, and one side's sound never
// marks the other.
TEST_F(ScriptedTest, EachSideMarksWhereItLastHadSound) {
    DrivenSession driven(server_);
    ASSERT_FALSE(startBlocking(*driven.session, take(dir_ / "call.wav", StereoMixer::Mode::voip)));
    const ScriptedGraph::StreamRecord* tap = nullptr;
    const ScriptedGraph::StreamRecord* mic = nullptr;
    for (const auto& stream : graph_->streams())
        (stream->spec.ports == StreamSpec::Ports::dsp ? tap : mic) = stream.get();
    ASSERT_TRUE(tap && mic);
    auto activity = [&](const ScriptedGraph::StreamRecord* side) {
        return side == tap ? driven.session->applicationActivity() : driven.session->microphoneActivity();
    };
    struct Step {
        const char* what;
        const ScriptedGraph::StreamRecord* side;
        std::optional<double> peakDbfs; // absent: digital silence
        bool sounds;
    };
    const Step steps[] = {
        {"application at -61 dBFS", tap, -61.0, false}, {"application at -59 dBFS", tap, -59.0, true},
        {"microphone at -59 dBFS", mic, -59.0, true},   {"application silent", tap, std::nullopt, false},
        {"microphone at -61 dBFS", mic, -61.0, false},  {"application at 0 dBFS", tap, 0.0, true},
    };
    for (const Step& step : steps) {
        const auto* other = step.side == tap ? mic : tap;
        const CaptureSession::SideActivity before = activity(step.side);
        const CaptureSession::SideActivity otherBefore = activity(other);
        // Quiet but for one negative peak in the middle of the block.
        std::vector<float> block(480, 0.0f);
        if (step.peakDbfs)
            block[240] = -float(std::pow(10.0, *step.peakDbfs / 20.0));
        deliver(*step.side, block, block);
        driven.tickAt(100.0);
        const CaptureSession::SideActivity after = activity(step.side);
        ASSERT_GT(after.frames, before.frames) << step.what;
        EXPECT_EQ(after.framesAtLastSound, step.sounds ? after.frames : before.framesAtLastSound)
            << step.what;
        EXPECT_EQ(activity(other).framesAtLastSound, otherBefore.framesAtLastSound) << step.what;
    }
    EXPECT_GT(activity(mic).framesAtLastSound, 0u);
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*driven.session)));
}

// Given an owner that lets go of the session in its teardown completion, the
// session ends on its own capture queue: the tasks still queued behind it run
// and the queue's worker finishes without anyone joining it.
TEST_F(ScriptedTest, SessionReleasedInItsOwnCompletionEndsCleanly) {
    auto session = CaptureSession::create(std::make_shared<LevelMeter>(), server_);
    ASSERT_FALSE(startBlocking(*session, take(dir_ / "released.wav")));
    std::weak_ptr<CaptureSession> watch = session;
    std::promise<void> released;
    auto done = released.get_future();
    auto owner = std::make_shared<std::shared_ptr<CaptureSession>>(std::move(session));
    (*owner)->teardown(Discard::no, [owner, &released](CaptureSession::TeardownOutcome) mutable {
        owner->reset(); // the last reference held outside the queue's own tasks
        owner.reset();
        released.set_value();
    });
    owner.reset();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

TEST_F(ScriptedTest, SessionWithoutServerFailsClearlyAndLeavesNoFile) {
    graph_->setUnreachable(true);
    struct Case {
        StereoMixer::Mode mode;
        CaptureError error;
    };
    for (const Case& c : {Case{StereoMixer::Mode::application, CaptureError::noSoundServer()},
                          Case{StereoMixer::Mode::microphone, CaptureError::micUnavailable()}}) {
        auto session = CaptureSession::create(std::make_shared<LevelMeter>(), server_);
        CaptureConfiguration config;
        config.mode = c.mode;
        config.appIdentity = "org.test.A";
        config.outputPath = dir_ / "none.m4a";
        auto error = startBlocking(*session, config);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error) << error->what();
        EXPECT_FALSE(fs::exists(dir_ / "none.m4a"));
    }
}

// Whichever side of a VoIP take cannot start, the start fails (with the
// microphone's error first) and the side that did start goes too.
TEST_F(ScriptedTest, AVoipStartWithOneSideFailingLeavesNothing) {
    struct Case {
        const char* what;
        std::function<void(RawGraph&)> arrange;
        CaptureError error;
    };
    const CaptureError noMicrophone =
        CaptureError::failedAt(CaptureError::Side::microphone, CaptureError::Step::openInputDevice, -ENOENT);
    const Case cases[] = {
        {"no default output", [](RawGraph& g) { g.defaultSinkName.reset(); },
         CaptureError::failedAt(CaptureError::Side::application, CaptureError::Step::findOutput, -ENODEV)},
        {"microphone unplugged",
         [](RawGraph& g) { std::erase_if(g.nodes, [](auto& n) { return n.id == 2; }); }, noMicrophone},
        {"both",
         [](RawGraph& g) {
             g.defaultSinkName.reset();
             std::erase_if(g.nodes, [](auto& n) { return n.id == 2; });
         },
         noMicrophone},
    };
    for (const Case& c : cases) {
        SetUp();
        graph_->editGraph(c.arrange);
        auto session = CaptureSession::create(std::make_shared<LevelMeter>(), server_);
        const CaptureConfiguration config = take(dir_ / "call.wav", StereoMixer::Mode::voip);
        const std::optional<CaptureError> error = startBlocking(*session, config);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(*error, c.error) << c.what << ": " << error->what();
        EXPECT_EQ(graph_->liveStreams(), 0u) << c.what;
        EXPECT_TRUE(graph_->links().empty()) << c.what;
        EXPECT_FALSE(fs::exists(config.outputPath.value())) << c.what;
    }
}

TEST_F(ScriptedTest, MicrophoneRecordsTheChosenDeviceInItsOwnChannels) {
    auto meter = std::make_shared<LevelMeter>();
    auto session = CaptureSession::create(meter, server_);
    ASSERT_FALSE(startBlocking(*session, take(dir_ / "mic.wav", StereoMixer::Mode::microphone)));
    ASSERT_EQ(graph_->streams().size(), 1u);
    const auto& mic = firstStream();
    EXPECT_EQ(mic.spec.properties.at("target.object"), "test.mic");
    EXPECT_EQ(mic.spec.properties.at("node.dont-reconnect"), "true");
    EXPECT_EQ(mic.spec.channels, 2u);
    EXPECT_EQ(mic.spec.autoconnect, Autoconnect::yes);
    // Stereo in, mixed down here: the mean of both channels, not their sum.
    deliver(mic, std::vector<float>(960, 0.4f), std::vector<float>(960, 0.2f));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session)));
    EXPECT_EQ(graph_->liveStreams(), 0u);
    auto audio = testing::decodeFile(dir_ / "mic.wav");
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->frames(), 960u);
    EXPECT_NEAR(audio->samples[0][500], 0.3f, 1e-4);
    EXPECT_EQ(audio->samples[0], audio->samples[1]);
}

// In a child process under a file size limit: records a tone from the
// scripted microphone until the writer's error ends the take through the fatal
// path, tears the session down and prints what the take ended with.
[[noreturn]] void recordIntoAFileSizeLimit(AudioServer& server, ScriptedGraph& graph, const fs::path& path,
                                           const fs::path& ownFolder) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100'000, 100'000}; // about three seconds of 256 kbit/s AAC
    setrlimit(RLIMIT_FSIZE, &limit);
    auto session = CaptureSession::create(std::make_shared<LevelMeter>(), server);
    std::promise<std::string> fatal;
    auto reported = fatal.get_future();
    std::atomic<int> calls{0};
    session->setOnFatalError([&](const CaptureError& error) {
        if (calls++ == 0)
            fatal.set_value(error.what()); // the writer's own words
    });
    CaptureConfiguration config = take(path, StereoMixer::Mode::microphone);
    config.preset = FormatPreset::music;
    config.title = "Full";
    if (startBlocking(*session, config))
        std::exit(2);
    const auto& mic = *graph.streams()[0];
    bool ended = false;
    for (int block = 0; block < 600 && !ended; ++block) {
        std::vector<float> tone(4800);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] =
                0.5f * static_cast<float>(std::sin(0.0576 * static_cast<double>(block * 4800 + int(i))));
        const float* planes[2] = {tone.data(), tone.data()};
        mic.callbacks.process(planes, 2, uint32_t(tone.size()), 48000);
        ended = reported.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }
    const std::string message = ended ? reported.get() : "none";
    const auto outcome = teardownBlocking(*session);
    const auto* file = std::get_if<fs::path>(&outcome);
    std::fprintf(stderr, "fatal=[%s] calls=%d teardown=[%s]\n", message.c_str(), calls.load(),
                 file ? file->c_str() : std::get<WriterError>(outcome).description().c_str());
    if (ownFolder != path.parent_path())
        fs::remove_all(ownFolder); // the child's own fixture folder; its TearDown never runs
    std::exit(ended ? 0 : 1);
}

// A full disk (here a file size limit) ends the take at once with the
// writer's error, and the file keeps the audio written before it.
TEST_F(ScriptedTest, AWriteErrorEndsTheTakeThroughTheFatalPathAndTheFileKeepsItsAudio) {
    // A plain fork would copy the server's queues without their threads and
    // with whatever locks they held: the child runs this test afresh instead,
    // and learns from the environment where the parent looks for the file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kFileVariable = "MAVOLIN_TEST_FULL_FILE";
    setenv(kFileVariable, (dir_ / "full.m4a").c_str(), /*overwrite=*/0);
    const fs::path path = std::getenv(kFileVariable);
    EXPECT_EXIT(recordIntoAFileSizeLimit(server_, *graph_, path, dir_), ::testing::ExitedWithCode(0),
                "fatal=\\[The recording file could not be finished: File too large\\] calls=1 "
                "teardown=\\[.*full.m4a\\]");
    unsetenv(kFileVariable);
    auto audio = testing::decodeFile(path);
    ASSERT_TRUE(audio);
    EXPECT_GE(audio->frames(), 2u * 48000);
    EXPECT_EQ(audio->tags["title"], "Full");
}

TEST_F(ScriptedTest, BlocksDeliveredWhileTheStopWaitsInTheQueueReachTheFile) {
    ManualTicks ticks;
    auto session = CaptureSession::create(
        std::make_shared<LevelMeter>(), server_, [] { return 100.0; }, ticks.factory());
    // A fatal report holds the capture queue, as a busy queue would.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    session->setOnFatalError([&](const CaptureError&) {
        holding.set_value();
        released.wait();
    });
    const CaptureConfiguration config = take(dir_ / "end.wav");
    ASSERT_FALSE(startBlocking(*session, config));
    const auto& tapStream = firstStream();
    deliver(tapStream, std::vector<float>(480, 0.25f), std::vector<float>(480, 0.25f));

    // A second start fails and leaves the running take alone.
    auto second = startBlocking(*session, config);
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::exists(dir_ / "end.wav"));

    tapStream.callbacks.stateChanged(StreamState::error, "busy");
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the take is no longer running";
    std::promise<CaptureSession::TeardownOutcome> done;
    session->teardown(Discard::no, [&](auto outcome) { done.set_value(std::move(outcome)); });
    // The server's thread delivers after the stop was asked for, before it ran.
    deliver(tapStream, std::vector<float>(480, 0.5f), std::vector<float>(480, 0.5f));
    release.set_value();
    ASSERT_TRUE(std::holds_alternative<fs::path>(done.get_future().get()));

    auto audio = testing::decodeFile(dir_ / "end.wav");
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->frames(), 960u);
    EXPECT_EQ(audio->samples[0][100], 0.25f);
    EXPECT_EQ(audio->samples[0][480 + 100], 0.5f);
}

// The ticks move the rings' blocks in batches and in order; the stop takes
// what the last tick left; a ring the queue let fill up drops the newest
// blocks whole, and the gap is counted and logged.
TEST_F(ScriptedTest, TicksAndTheStopDrainTheRingsInOrderAndAnOverflowIsALoggedGap) {
    const fs::path log = dir_ / "MAVOLIN.log";
    RLog::restartForTesting(log);
    ManualTicks ticks;
    auto session = CaptureSession::create(
        std::make_shared<LevelMeter>(), server_, [] { return 100.0; }, ticks.factory());
    ASSERT_FALSE(startBlocking(*session, take(dir_ / "batches.wav")));
    const auto& tapStream = firstStream();
    // Block k holds k / 1024 on both sides.
    int next = 0;
    auto deliverBlocks = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            const std::vector<float> block(1024, float(next) / 1024.0f);
            deliver(tapStream, block, block);
        }
    };
    deliverBlocks(3);
    ticks.fire(*session);
    deliverBlocks(2);
    ticks.fire(*session);
    EXPECT_EQ(session->lostFrames(), 0u);
    // Far more than the ring holds without a tick: whatever does not fit is lost whole.
    const int filling = int(CaptureFeed::ringSeconds * 48000 / 1024) + 40;
    deliverBlocks(filling);
    ticks.fire(*session);
    const std::uint64_t lost = session->lostFrames();
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(lost % 1024, 0u);
    deliverBlocks(2); // left for the stop
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session)));

    auto audio = testing::decodeFile(dir_ / "batches.wav");
    ASSERT_TRUE(audio);
    const std::size_t kept = std::size_t(next) * 1024 - lost;
    ASSERT_EQ(audio->frames(), kept);
    // In order: the blocks up to the overflow, then the last two after it.
    const std::size_t keptBlocks = kept / 1024;
    for (std::size_t b = 0; b + 2 < keptBlocks; ++b)
        ASSERT_EQ(audio->samples[0][b * 1024 + 7], float(b) / 1024.0f) << "block " << b;
    EXPECT_EQ(audio->samples[1][(keptBlocks - 1) * 1024], float(next - 1) / 1024.0f);
    RLog::flush();
    EXPECT_TRUE(testing::fileContains(log, "capture: the application ring was full; the take has a gap of " +
                                               std::to_string(lost) + " frames"));
}

TEST_F(ScriptedTest, ADyingStreamIsReportedOnceAsFatal) {
    auto session = CaptureSession::create(std::make_shared<LevelMeter>(), server_);
    std::promise<CaptureError> fatal;
    std::atomic<int> calls{0};
    session->setOnFatalError([&](const CaptureError& error) {
        if (calls++ == 0)
            fatal.set_value(error);
    });
    CaptureConfiguration config;
    config.appIdentity = "org.test.A";
    ASSERT_FALSE(startBlocking(*session, config));
    const auto& tapStream = firstStream();
    tapStream.callbacks.stateChanged(StreamState::error, "node removed");
    tapStream.callbacks.stateChanged(StreamState::error, "node removed");
    EXPECT_EQ(fatal.get_future().get(),
              CaptureError::streamEnded(CaptureError::Side::application, "node removed"));
    teardownBlocking(*session);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace mavolin
