// Against the private server of scripts/pw-harness.sh: a null sink
// "test.sink" and a virtual microphone "test.mic".
#include "capture/AudioProcesses.h"
#include "capture/CaptureError.h"
#include "capture/pipewire/LiveGraph.h"
#include "capture/pipewire/PipeWireAudioServer.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;
using pw::GraphNode;
using pw::PortDirection;
using pw::RawGraph;
using testsupport::startTonePlayer;
using testsupport::waitUntil;

// Checks the capture code against a running PipeWire server: the mirrored graph and its typed
// listing, the matching of streams to applications, change notifications, capture streams and
// links. The fixture puts one LiveGraph behind a PipeWireAudioServer, so a test can make a change
// through graph_ or a tone player and look at the result through server_. The player is a separate
// process and the server answers in its own time, so most results are polled with waitUntil
// instead of read once. The last test uses no fixture, as it needs a server that cannot be
// reached.
class PipeWireServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so without a server each
        // test fails here with this hint.
        ASSERT_TRUE(server_.snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    }

    // Desktop entries of this machine must not decide identities here. A
    // folder per test: the desktop entries are cached per folder list. Set
    // before the server below is made: its queue starts PipeWire at once,
    // which reads the environment, and setenv beside a getenv can crash.
    static fs::path prepareDataDir() {
        // The process id keeps parallel runs apart, the test name keeps tests of one process
        // apart. current_test_info() is set here because googletest builds the fixture while its
        // test is current.
        fs::path dir =
            fs::temp_directory_path() / ("mavolin-pwtest-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "applications");
        // Both variables are needed: with XDG_DATA_DIRS unset, the standard falls back to the
        // system's own folders. They stay set after the test, and the next fixture overwrites
        // them.
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        setenv("XDG_DATA_DIRS", dir.c_str(), 1);
        return dir;
    }
    // Runs before the members are destroyed, so server_ still exists while the folder goes.
    void TearDown() override { fs::remove_all(dataDir_); }

    // Returns a copy, as the list it searches is gone after the loop; nullopt when no listed
    // process has this node.
    std::optional<AudioProcesses::Process> processOfNode(uint32_t nodeId) {
        for (const AudioProcesses::Process& p : AudioProcesses::all(server_))
            if (p.objectID == nodeId)
                return p;
        return std::nullopt;
    }

    const fs::path dataDir_ = prepareDataDir(); // first: before the server
    // Must stand before server_, whose initialiser copies this pointer; members are initialised in
    // the order of their declaration.
    std::shared_ptr<pw::LiveGraph> graph_ = std::make_shared<pw::LiveGraph>();
    PipeWireAudioServer server_{graph_};
};

TEST_F(PipeWireServerTest, MirrorsTheTestDevicesWithPortsAndDefaults) {
    std::optional<RawGraph> graph = graph_->snapshot();
    ASSERT_TRUE(graph);
    const GraphNode* mic = graph->nodeNamed("test.mic");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->mediaClass(), "Audio/Source/Virtual");
    // Bound properties, not only the registry's subset.
    EXPECT_EQ(mic->property("factory.name"), "support.null-audio-sink");
    // A virtual microphone has an input side too: what is played into it comes out as its captured
    // sound. It is mono, hence the single port.
    auto micInputs = graph->portsOf(mic->id, PortDirection::input);
    ASSERT_EQ(micInputs.size(), 1u);
    EXPECT_EQ(micInputs[0]->channel, "MONO");
    EXPECT_EQ(graph->defaultSinkName, "test.sink");
    EXPECT_EQ(graph->defaultSourceName, "test.mic");

    // And the same in the typed listing, which graph() serves without a round trip.
    server_.settleListing();
    std::shared_ptr<const AudioGraph> listing = server_.graph();
    ASSERT_TRUE(listing);
    const AudioNode* typedMic = listing->nodeNamed("test.mic");
    ASSERT_NE(typedMic, nullptr);
    EXPECT_EQ(typedMic->kind, NodeKind::inputDevice);
    EXPECT_EQ(listing->defaultInputName, "test.mic");
}

TEST_F(PipeWireServerTest, StreamsCarryPidAndIdentityWhereverTheApplicationSetsIt) {
    // One way of starting the player: what labels a failure, args go to its command line, and
    // identity is the appIdentity expected from them.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string identity;
    };
    const Case cases[] = {
        {"on the stream", {"--app-id", "org.test.OnStream", "--identity-on", "stream"}, "org.test.OnStream"},
        {"on the context",
         {"--app-id", "org.test.OnContext", "--identity-on", "context"},
         "org.test.OnContext"},
        {"binary only", {"--binary", "tonebin", "--identity-on", "stream"}, "tonebin"},
        {"nothing set", {}, "mavolin_tone_player"},
    };
    for (const Case& c : cases) {
        uint32_t node = 0;
        // The player lives for one round of the loop, so it is gone before the next case starts
        // its own.
        auto player = startTonePlayer(c.args, &node);
        std::optional<AudioProcesses::Process> process = processOfNode(node);
        ASSERT_TRUE(process) << c.what;
        EXPECT_EQ(process->pid, player->pid()) << c.what;
        EXPECT_EQ(process->appIdentity, c.identity) << c.what;
    }
}

// The entry wins over the id the stream declares: Exec is reduced to its binary, without folder
// and %U, and the identity is the file's name without ".desktop".
TEST_F(PipeWireServerTest, DesktopEntryNamingTheBinaryGivesItsId) {
    // The temporary stream closes the file at the end of this statement, so the entry is complete
    // before the player starts and the first lookup reads the folder.
    std::ofstream(dataDir_ / "applications" / "org.test.Desktop.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tone\nExec=/opt/tone/tonetest-bin %U\n";
    uint32_t node = 0;
    auto player = startTonePlayer({"--binary", "tonetest-bin", "--app-id", "org.declared"}, &node);
    std::optional<AudioProcesses::Process> process = processOfNode(node);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->appIdentity, "org.test.Desktop");
}

// The identity has to outlive the node: pausing ends the running state, and after the restart only
// the new node may match.
TEST_F(PipeWireServerTest, MatchingFollowsARestartedStreamAndItsRunningState) {
    uint32_t first = 0;
    auto player = startTonePlayer({"--app-id", "org.test.Restart"}, &first);
    EXPECT_TRUE(waitUntil(
        [&] { return AudioProcesses::isRunningOutput("org.test.Restart", std::nullopt, server_); }));

    player->signal(SIGUSR1); // pause
    ASSERT_TRUE(player->waitForLine("paused"));
    EXPECT_TRUE(waitUntil(
        [&] { return !AudioProcesses::isRunningOutput("org.test.Restart", std::nullopt, server_); }));

    player->signal(SIGUSR2); // a new stream node
    std::optional<std::string> restarted = player->waitForLine("restarted");
    ASSERT_TRUE(restarted);
    // Takes the number after the first '=': a line ending in "=57" gives 57. stoul throws if no
    // number stands there.
    uint32_t second = uint32_t(std::stoul(restarted->substr(restarted->find('=') + 1)));
    std::vector<AudioProcesses::Process> matched =
        AudioProcesses::matching("org.test.Restart", std::nullopt, server_);
    // Exactly one match shows that the node from before the restart is no longer listed.
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].objectID, second);
    EXPECT_NE(server_.snapshot()->node(second)->serial, 0u);
    // And by pid alone, with no identity asked.
    EXPECT_EQ(AudioProcesses::matching(std::nullopt, player->pid(), server_).size(), 1u);
}

TEST_F(PipeWireServerTest, StreamChangesAreNotifiedThroughTheExecutor) {
    // The executor below runs each task on whichever thread hands it over, which need not be the
    // test's, so both values are atomic.
    std::atomic<int> calls{0};
    std::atomic<bool> sawStreams{false};
    Subscription subscription = server_.subscribe(
        GraphChange::applications, [](std::function<void()> task) { task(); },
        [&](GraphChange change) {
            ++calls;
            // The change is a set of flags and may carry several, hence the mask instead of a
            // comparison.
            if (any(change & GraphChange::applications))
                sawStreams = true;
        });
    auto player = startTonePlayer({"--app-id", "org.test.Notify"});
    EXPECT_TRUE(waitUntil([&] { return sawStreams.load(); }));

    // Cancelled before the count is read; ending the player then causes a change that would raise
    // the count if the subscription still lived.
    subscription.cancel();
    int before = calls;
    player.reset();
    graph_->snapshot(); // the removal has been seen
    server_.settleListing();
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // past one batching period
    EXPECT_EQ(calls, before);
}

// Captures from the virtual microphone while the player feeds it; then the
// same tone through a link of ours straight from the player's port into a
// node with ports of its own, as the tap has.
TEST_F(PipeWireServerTest, CaptureStreamsAndLinksCarryTheTone) {
    auto player = startTonePlayer({"--mic", "test.mic", "--amplitude", "0.5", "--frequency", "1000"});

    // Keeps the loudest absolute sample of the first channel and the latest rate. The callback
    // holds this object's address, so a Peak is declared before its stream and outlives it.
    struct Peak {
        std::atomic<float> peak{0};
        std::atomic<uint32_t> rate{0};
        pw::StreamCallbacks callbacks() {
            pw::StreamCallbacks cb;
            cb.process = [this](const float* const* planes, uint32_t, uint32_t frames, uint32_t sampleRate) {
                // Loaded once and stored once per block. That loses nothing, as each Peak serves
                // one stream and so has one writer.
                float p = peak;
                for (uint32_t i = 0; i < frames; ++i)
                    p = std::max(p, std::fabs(planes[0][i]));
                peak = p;
                rate = sampleRate;
            };
            return cb;
        }
    };

    Peak fromMic;
    pw::StreamSpec micSpec;
    micSpec.name = "mic capture";
    micSpec.properties = {{"target.object", "test.mic"}, {"node.name", "mavolin-test-mic-capture"}};
    // With autoconnect the session manager makes the link to target.object; the tap further down
    // goes without and is linked by hand.
    micSpec.autoconnect = pw::Autoconnect::yes;
    micSpec.channels = 1;
    micSpec.positions = {"MONO"};
    auto micStream = graph_->createStream(micSpec, fromMic.callbacks());
    EXPECT_TRUE(waitUntil([&] { return fromMic.peak > 0.4f; }));
    // The tone's amplitude is 0.5. The upper bound would catch a signal added twice, which would
    // peak near 1.0.
    EXPECT_LT(fromMic.peak, 0.6f);
    EXPECT_EQ(fromMic.rate, 48000u);
    micStream.reset();

    Peak fromLink;
    pw::StreamSpec tapSpec;
    tapSpec.name = "tap";
    tapSpec.properties = {{"node.name", "org.mavolin.MAVOLIN.tap.test"}};
    tapSpec.channels = 2;
    tapSpec.positions = {"FL", "FR"};
    tapSpec.ports = pw::StreamSpec::Ports::dsp;
    auto tap = graph_->createStream(tapSpec, fromLink.callbacks());
    std::optional<RawGraph> graph;
    // The node and its ports appear some time after createStream returns. nodeId() is tested
    // before it is dereferenced, and the snapshot that met the condition stays in graph for the
    // lookups below.
    ASSERT_TRUE(waitUntil([&] {
        graph = graph_->snapshot();
        return tap->nodeId() && graph && graph->portsOf(*tap->nodeId(), PortDirection::input).size() == 2;
    }));
    const GraphNode* tone = graph->nodeNamed("mavolin-tone");
    ASSERT_NE(tone, nullptr);
    auto out = graph->portsOf(tone->id, PortDirection::output);
    auto in = graph->portsOf(*tap->nodeId(), PortDirection::input);
    ASSERT_FALSE(out.empty());
    // One link into the first input is enough, as Peak reads plane 0 only.
    auto link = graph_->createLink(tone->id, out[0]->id, *tap->nodeId(), in[0]->id);
    EXPECT_TRUE(waitUntil([&] { return fromLink.peak > 0.4f; }));
    EXPECT_LT(fromLink.peak, 0.6f);
    EXPECT_EQ(fromLink.rate, 48000u);
    EXPECT_FALSE(link->failed());
    ASSERT_TRUE(link->id());
    // Copied now, because the handle is gone when the server is asked about this id.
    uint32_t linkId = *link->id();

    // Our links are not kept by the server once we let go of them.
    link.reset();
    EXPECT_TRUE(waitUntil([&] {
        auto result = testsupport::runTool({"pw-cli", "info", std::to_string(linkId)});
        return result.output.find("PipeWire:Interface:Link") == std::string::npos;
    }));
}

// The teardown order of the connection, over and over (under ASan in CI).
TEST_F(PipeWireServerTest, ConnectionsComeAndGoCleanly) {
    // Each round opens a connection of its own beside the fixture's. The subscription is declared
    // after the server and so ends before it, and its executor drops every task, so the callback
    // never runs.
    for (int i = 0; i < 100; ++i) {
        PipeWireAudioServer server;
        auto subscription = server.subscribe(
            GraphChange::all, [](std::function<void()>) {}, [](GraphChange) {});
        ASSERT_TRUE(server.snapshot()) << "round " << i;
    }
}

// Queries answer with nothing, while starting a capture throws, so a caller can tell why no
// recording began.
TEST(PipeWireNoServerTest, UnreachableServerGivesNothingAndThrowsOnCreation) {
    PipeWireAudioServer server("mavolin-no-such-socket");
    EXPECT_FALSE(server.snapshot());
    EXPECT_TRUE(AudioProcesses::all(server).empty());
    EXPECT_FALSE(server.graph());
    EXPECT_THROW(server.captureDevice({}, {}), CaptureError);
    EXPECT_THROW(server.captureApplications({}, {}), CaptureError);
}

} // namespace
} // namespace mavolin
