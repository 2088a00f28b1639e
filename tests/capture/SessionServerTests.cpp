// Against the private server of scripts/pw-harness.sh: a null sink
// "test.sink" (the default output) and a virtual microphone "test.mic" (the
// default input). Tone players stand in for applications.
#include "audio/LevelMeter.h"
#include "capture/AudioProcesses.h"
#include "capture/CaptureSession.h"
#include "capture/MicrophoneCapture.h"
#include "capture/ProcessTapCapture.h"
#include "capture/pipewire/PwKeys.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "tests/capture/SessionScenarios.h"
#include "tests/support/BlockingSession.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/FeedRecording.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;
using testing::bestWindow;
using testing::DecodedAudio;
using testing::decodeFile;
using testsupport::readLines;
using testsupport::startBlocking;
using testsupport::startTonePlayer;
using testsupport::takeConfiguration;
using testsupport::teardownBlocking;
using testsupport::waitUntil;

// The number a report or log text begins with ("2.43 s …"), read the same in
// every locale; NaN when there is none.
double leadingNumber(std::string_view text) {
    return wholeNumber<double>(text.substr(0, text.find(' '))).value_or(std::nan(""));
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nodes of ours (taps, microphone streams) that the server still has.
std::vector<std::string> ourNodes() {
    std::vector<std::string> names;
    const std::optional<AudioGraph> graph = audioServer().snapshot();
    for (const AudioNode& node : graph->nodes)
        if (node.name.rfind("org.mavolin.MAVOLIN.", 0) == 0)
            names.push_back(node.name);
    return names;
}

// The same, one line for a failure message; empty for none.
std::string ourNodesListed() {
    std::string names;
    for (const std::string& name : ourNodes())
        names += name + " ";
    return names;
}

// Applications play natively; the microphone is played into directly.
const testsupport::SessionBackend& pipeWire() {
    static const testsupport::SessionBackend backend{
        audioServer(), {}, {"--mic", "test.mic"}, ourNodesListed};
    return backend;
}

class SessionServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::makeTestFolder("session");
        ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::shared_ptr<LevelMeter> meter_ = std::make_shared<LevelMeter>();
};

TEST_F(SessionServerTest, TapCapturesOnlyItsApplicationWhileItKeepsPlaying) {
    auto a = startTonePlayer({"--app-id", "org.test.A", "--frequency", "440"});
    auto b = startTonePlayer({"--app-id", "org.test.B", "--frequency", "1000"});

    ProcessTapCapture tap("org.test.A", std::nullopt);
    testsupport::FeedRecording recording(tap.feed(), testsupport::FeedRecording::Drain::everyTenMilliseconds);
    tap.start();
    EXPECT_EQ(tap.linkCount(), 2u); // FL -> FL, FR -> FR
    EXPECT_TRUE(waitUntil([&] { return recording.frames() >= 48000; }));
    EXPECT_TRUE(tap.targetIsPlaying());
    EXPECT_TRUE(tap.sawSignal());
    EXPECT_GT(tap.ioCycles(), 0u);
    EXPECT_EQ(tap.lastInputBufferCount(), 2);
    tap.stop();
    recording.stop();

    const std::vector<float> left = recording.channel(0), right = recording.channel(1);
    for (const std::vector<float>* channel : {&left, &right}) {
        EXPECT_GE(bestWindow(*channel, 48000, 0, channel->size(), {440}).share, 0.9);
        EXPECT_LT(testing::energyShare(*channel, 0, channel->size(), 1000, 48000), 0.01);
    }
    // The tapped application still plays to its device: its stream runs on.
    EXPECT_TRUE(AudioProcesses::isRunningOutput("org.test.A", std::nullopt));
    EXPECT_TRUE(ourNodes().empty());
}

// A paused application's links are only negotiated once it plays again: the
// tap starts on them anyway, and hears the application when it resumes.
TEST_F(SessionServerTest, TapStartsOnAPausedApplicationAndHearsItResume) {
    auto player =
        startTonePlayer({"--app-id", "org.test.Paused", "--frequency", "440", "--pause-after", "0.1"});
    ASSERT_TRUE(player->waitForLine("paused"));

    ProcessTapCapture tap("org.test.Paused", std::nullopt);
    testsupport::FeedRecording recording(tap.feed(), testsupport::FeedRecording::Drain::everyTenMilliseconds);
    tap.start();
    EXPECT_EQ(tap.linkCount(), 2u);

    player->signal(SIGUSR1); // resume
    ASSERT_TRUE(player->waitForLine("resumed"));
    EXPECT_TRUE(waitUntil([&] { return recording.frames() >= 24000; }));
    tap.stop();
    recording.stop();
    for (int channel : {0, 1}) {
        const std::vector<float> x = recording.channel(channel);
        EXPECT_GE(bestWindow(x, 48000, 0, x.size(), {440}).share, 0.9);
    }
}

TEST_F(SessionServerTest, SessionFollowsAnApplicationThatStartsLateStopsAndRestarts) {
    auto session = CaptureSession::create(meter_);
    const fs::path file = dir_ / "late.wav";
    const double starting = secondsNow();
    ASSERT_FALSE(
        startBlocking(*session, takeConfiguration(StereoMixer::Mode::application, "org.test.Late", file)));
    const double started = secondsNow();
    ASSERT_TRUE(session->usesProcessTap());

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Plays 0.7 s, gone for 1.2 s, then a new stream (a new node).
    auto player = startTonePlayer({"--app-id", "org.test.Late", "--restart-after", "0.7", "--gap", "1.2"});
    ASSERT_TRUE(player->waitForLine("restarted", 15.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double stopping = secondsNow();
    auto outcome = teardownBlocking(*session, Discard::no);
    const double stopped = secondsNow();
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    // No gap: the file covers the run. Capture begins and ends somewhere
    // inside the start and teardown calls, however long a busy machine makes
    // them. Where the application resumes (at its start and its restart) the
    // filler may by design leave out up to its idle threshold and a tick;
    // without the filler the 1.2 s gap alone would be missing.
    const double seconds = double(audio->frames()) / 48000.0;
    const double resumeSlack =
        2 * (CaptureSession::idleThresholdSeconds + CaptureSession::drainIntervalSeconds) + 0.1;
    EXPECT_GE(seconds, stopping - started - resumeSlack);
    EXPECT_LE(seconds, stopped - starting + 0.15);

    testsupport::expectToneSilenceAndToneAgain(audio->samples[1]);
}

TEST_F(SessionServerTest, VoipPutsTheMicrophoneLeftAndTheApplicationRight) {
    testsupport::checkVoipPutsTheMicrophoneLeftAndTheApplicationRight(pipeWire(), dir_);
}

TEST_F(SessionServerTest, PreRollJoinsTheTakeWithoutAGapOrARepeat) {
    testsupport::checkPreRollJoinsTheTakeWithoutAGapOrARepeat(pipeWire(), dir_);
}

TEST_F(SessionServerTest, MicrophoneModeRecordsTheDefaultInputOnBothChannels) {
    testsupport::checkMicrophoneTakeRecordsTheDefaultInputOnBothChannels(pipeWire(), dir_);
}

// Points the default output at a sink that does not exist, for one test.
class NoDefaultSink {
public:
    NoDefaultSink() { set(R"({"name":"mavolin.no.such.sink"})"); }
    ~NoDefaultSink() { set(R"({"name":"test.sink"})"); }

private:
    static void set(const std::string& value) {
        testsupport::runTool(
            {"pw-metadata", "-n", "default", "0", "default.audio.sink", value, "Spa:String:JSON"});
        const std::string name = value.substr(9, value.size() - 11);
        waitUntil([&] { return audioServer().snapshot()->defaultOutputName == name; });
    }
};

TEST_F(SessionServerTest, FailedStartsLeaveNothingRunningAndNoFile) {
    auto app = startTonePlayer({"--app-id", "org.test.Fail"});
    // A device chosen by its name that is not there (unplugged).
    const std::string unplugged = "test.unplugged.mic";
    const CaptureError noMicrophone =
        CaptureError::failedAt(CaptureError::Side::microphone, CaptureError::Step::openInputDevice, -ENOENT);
    testsupport::checkFailedStartsLeaveNothing(
        pipeWire(), dir_, "org.test.Fail",
        {
            {"vanished microphone", StereoMixer::Mode::microphone, unplugged, noMicrophone},
            {"vanished microphone in voip", StereoMixer::Mode::voip, unplugged, noMicrophone},
            {"no default sink", StereoMixer::Mode::application, unplugged,
             CaptureError::failedAt(CaptureError::Side::application, CaptureError::Step::findOutput, -ENODEV),
             [] { return std::make_shared<NoDefaultSink>(); }},
        });
}

TEST_F(SessionServerTest, TeardownDiscardsTheFileAndMonitorsYieldNoAudio) {
    auto app = startTonePlayer({"--app-id", "org.test.Meter", "--amplitude", "0.5"});
    const fs::path file = dir_ / "discarded.wav";
    auto take = CaptureSession::create(meter_);
    ASSERT_FALSE(
        startBlocking(*take, takeConfiguration(StereoMixer::Mode::application, "org.test.Meter", file)));
    EXPECT_TRUE(waitUntil([&] { return meter_->db() > -12.0f; }));
    auto outcome = teardownBlocking(*take, Discard::yes);
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome));
    EXPECT_EQ(std::get<fs::path>(outcome), file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(meter_->db(), LevelMeter::floorDb);

    auto monitor = CaptureSession::create(meter_);
    ASSERT_FALSE(startBlocking(
        *monitor, takeConfiguration(StereoMixer::Mode::application, "org.test.Meter", std::nullopt)));
    EXPECT_TRUE(waitUntil([&] { return meter_->db() > -12.0f; }));
    outcome = teardownBlocking(*monitor, Discard::no);
    ASSERT_TRUE(std::holds_alternative<WriterError>(outcome));
    EXPECT_EQ(std::get<WriterError>(outcome).kind(), WriterError::Kind::noAudio);
    EXPECT_EQ(meter_->db(), LevelMeter::floorDb);
    EXPECT_TRUE(ourNodes().empty());
}

TEST_F(SessionServerTest, DiagnosticsReportWhatTheyCaptured) {
    auto app = startTonePlayer({"--app-id", "org.test.Cli", "--amplitude", "0.5"});
    const std::string out = (dir_ / "session").string();
    // Under a locale that writes decimals with a comma, the report still reads the same.
    ASSERT_TRUE(testsupport::ensureCommaLocale());
    auto run = testsupport::runTool(
        {MAVOLIN_BINARY, "--sessiontest", "org.test.Cli", "--out", out, "--seconds", "1.5"},
        {std::string("LC_ALL=") + testsupport::kCommaLocale});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = readLines(out + ".log");
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[0], "started mode=application tap=true mic=nil");
    // A sine of peak 0.5 on both channels: a mean square of 0.125, -9.03 dB.
    ASSERT_EQ(lines[1].rfind("maxRMS=", 0), 0u);
    EXPECT_NEAR(leadingNumber(lines[1].substr(7)), -9.03, 1.0);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " dBFS");
    EXPECT_EQ(lines[2].rfind("needle VU: mean ", 0), 0u);
    EXPECT_EQ(lines[2].find(','), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("%  avg step "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "saved session.m4a");
    std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
    ASSERT_TRUE(m4a);
    EXPECT_EQ(m4a->codec, "aac");
    EXPECT_GE(bestWindow(m4a->samples[0], m4a->sampleRate, 0, m4a->frames() - 4410, {440}).share, 0.9);

    const std::string tapOut = (dir_ / "tap").string();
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
    EXPECT_GE(bestWindow(wav->samples[1], 48000, 0, wav->frames(), {440}).share, 0.9);
}

// A microphone that disappears and a server that dies in the middle of a
// capture test: the run ends at once with a "fatal: " line, and the audio
// captured so far is a finished, decodable file. Each case breaks a server
// of its own, so the shared one stays intact.
TEST_F(SessionServerTest, MidTakeFatalErrorsEndTheCaptureTestAtOnceAndKeepTheAudio) {
    enum class Fault { microphoneDestroyed, serverKilled };
    for (Fault fault : {Fault::microphoneDestroyed, Fault::serverKilled}) {
        const std::string name = fault == Fault::microphoneDestroyed ? "mic" : "server";
        SCOPED_TRACE(name);
        testsupport::PrivateServer server((dir_ / ("pw-" + name)).string());
        ASSERT_TRUE(server.ready());
        const testsupport::EnvironmentOverrides& env = server.environment();
        auto pwCli = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv{"pw-cli"};
            argv.insert(argv.end(), args.begin(), args.end());
            return testsupport::runTool(argv, env).output;
        };
        auto app = startTonePlayer({"--app-id", "org.test.Fatal", "--amplitude", "0.5"}, nullptr, env);

        const std::string out = (dir_ / ("fatal-" + name)).string();
        // Far longer than the test waits: only the fault can end it in time.
        testsupport::ChildProcess run(
            {MAVOLIN_BINARY, "--sessiontest", "org.test.Fatal", "--voip", "--out", out, "--seconds", "60"},
            env);
        // Both the tap and the microphone stream of the run are in the graph.
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string nodes = pwCli({"ls", "Node"});
                return nodes.find("org.mavolin.MAVOLIN.tap.") != std::string::npos &&
                       nodes.find("org.mavolin.MAVOLIN.microphone") != std::string::npos;
            },
            20.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // some audio to keep

        const double faultAt = secondsNow();
        if (fault == Fault::microphoneDestroyed) {
            const std::string mics = pwCli({"ls", "Node"});
            // "id 31, type PipeWire:Interface:Node/3" a few lines above node.name = "test.mic"
            const std::size_t named = mics.find("node.name = \"test.mic\"");
            ASSERT_NE(named, std::string::npos);
            const std::size_t idAt = mics.rfind("id ", mics.rfind("PipeWire:Interface:Node", named));
            const std::string id = mics.substr(idAt + 3, mics.find(',', idAt) - idAt - 3);
            pwCli({"destroy", id});
        } else {
            server.kill();
        }
        const std::optional<int> status = run.waitForExit(30.0);
        ASSERT_TRUE(status) << "the run did not end after the fault";
        EXPECT_EQ(*status, 0);
        const double endedAfter = secondsNow() - faultAt;
        RecordProperty("ended_after_fault_ms_" + name, std::to_string(std::lround(endedAfter * 1000)));
        std::cout << name << ": the run ended " << endedAfter << " s after the fault\n";

        std::vector<std::string> lines = readLines(out + ".log");
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0].rfind("started mode=voip tap=true mic=Optional(", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("fatal: ", 0), 0u) << lines[1];
        EXPECT_GT(lines[1].size(), 7u);
        EXPECT_EQ(lines.back(), "saved fatal-" + name + ".m4a");
        std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
        ASSERT_TRUE(m4a);
        EXPECT_EQ(m4a->codec, "aac");
        EXPECT_GT(m4a->frames(), 0u);
    }
}

// Ctrl+C or a kill ends a capture test as its time would: the run exits 0
// with its report and a finished file of the time it ran. Before the first
// row's signal the process was stopped (SIGSTOP) for 2 s: that time is in the
// file as silence, and logged.
TEST_F(SessionServerTest, ASignalEndsTheCaptureTestWithItsFileAndReport) {
    auto app = startTonePlayer({"--app-id", "org.test.Signal", "--amplitude", "0.5"});
    struct Case {
        int signal;
        const char* name;
        bool stoppedFirst;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", true}, Case{SIGTERM, "SIGTERM", false}}) {
        SCOPED_TRACE(c.name);
        const std::string out = (dir_ / c.name).string();
        const fs::path log = dir_ / (std::string("state-") + c.name) / "MAVOLIN" / "MAVOLIN.log";
        const double spawned = secondsNow();
        testsupport::ChildProcess run(
            {MAVOLIN_BINARY, "--sessiontest", "org.test.Signal", "--out", out, "--seconds", "60"},
            {"XDG_STATE_HOME=" + (dir_ / (std::string("state-") + c.name)).string()});
        // Far more than the file's header: its first fragment of audio is written.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::error_code error;
                const std::uintmax_t size = fs::file_size(out + ".m4a", error);
                return !error && size > 4096;
            },
            30.0));
        if (c.stoppedFirst) {
            run.signal(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(2)); // the time the process stands still
            run.signal(SIGCONT);
            ASSERT_TRUE(waitUntil([&] { return testing::fileContains(log, "capture gap: "); }, 20.0)) << [&] {
                std::string text;
                for (const std::string& line : readLines(log))
                    text += line + "\n";
                return text;
            }();
        }
        run.signal(c.signal);
        const std::optional<int> status = run.waitForExit(30.0);
        const double lifetime = secondsNow() - spawned;
        ASSERT_TRUE(status) << "the run did not end after the signal";
        EXPECT_EQ(*status, 0);

        const std::vector<std::string> lines = readLines(out + ".log");
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "started mode=application tap=true mic=nil");
        const std::string stopped = std::string("stopped by ") + c.name + " after ";
        ASSERT_EQ(lines[1].rfind(stopped, 0), 0u) << lines[1];
        const double ran = leadingNumber(lines[1].substr(stopped.size()));
        EXPECT_EQ(lines[2].rfind("maxRMS=", 0), 0u) << lines[2];
        EXPECT_EQ(lines.back(), std::string("saved ") + c.name + ".m4a");
        std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
        ASSERT_TRUE(m4a);
        const double seconds = double(m4a->frames()) / m4a->sampleRate;
        // The whole run, its stopped time too, and no more than the process lived.
        if (c.stoppedFirst) {
            EXPECT_GE(ran, 2.0);
        }
        EXPECT_GE(seconds, ran - 0.1);
        EXPECT_LE(seconds, lifetime);
        std::cout << c.name << ": ran " << ran << " s, the file holds " << seconds << " s\n";
        if (c.stoppedFirst) {
            // "... capture gap: 2.01 s of silence inserted at 00:00:01.20"
            const std::vector<std::string> logged = readLines(log);
            const auto gap = std::find_if(logged.begin(), logged.end(), [](const std::string& line) {
                return line.find("capture gap: ") != std::string::npos;
            });
            ASSERT_NE(gap, logged.end());
            const double length = leadingNumber(gap->substr(gap->find("capture gap: ") + 13));
            EXPECT_GE(length, 1.9) << *gap;
            EXPECT_LE(length, lifetime) << *gap;
        }
    }
}

// Links of the server with an end at a node of ours. Other links (the
// session manager's, from the players to the sink) come and go on their own
// schedule and say nothing about what a session leaves behind.
std::size_t linksTouchingOurNodes() {
    std::set<std::string> ours;
    const std::optional<AudioGraph> graph = audioServer().snapshot();
    for (const AudioNode& node : graph->nodes)
        if (node.name.rfind("org.mavolin.MAVOLIN.", 0) == 0)
            ours.insert(std::to_string(node.id));
    // pw-cli prints each end as: link.output.node = "29"
    auto endOf = [](const std::string& line) {
        const std::size_t open = line.find('"'), close = line.rfind('"');
        return open < close ? line.substr(open + 1, close - open - 1) : std::string();
    };
    std::istringstream out(testsupport::runTool({"pw-cli", "ls", "Link"}).output);
    std::size_t count = 0;
    bool counted = false; // the current link already counts
    for (std::string line; std::getline(out, line);) {
        if (line.find("PipeWire:Interface:Link") != std::string::npos)
            counted = false;
        else if (!counted &&
                 (line.find(pw::kLinkOutputNode) != std::string::npos ||
                  line.find(pw::kLinkInputNode) != std::string::npos) &&
                 ours.count(endOf(line))) {
            counted = true;
            ++count;
        }
    }
    return count;
}

// The clocks a microphone capture of test.mic and a tap of `app` run by,
// once both have run; each absent when it never ran.
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> clocksOf(const std::string& app,
                                                                     const std::string& group) {
    MicrophoneCapture microphone;
    microphone.setNodeGroup(group);
    microphone.start("test.mic");
    ProcessTapCapture tap(app, std::nullopt);
    tap.setNodeGroup(group);
    tap.start();
    waitUntil([&] { return microphone.clockId() && tap.clockId(); });
    return {microphone.clockId(), tap.clockId()};
}

// The harness's sink and microphone are null devices that each drive
// themselves: two drivers, as a USB headset and a sound card are.
TEST_F(SessionServerTest, VoipSidesRunByOneDriverWhileTheDevicesHaveTwo) {
    auto mic = pipeWire().playMicrophone(660);
    auto app = startTonePlayer({"--app-id", "org.test.Clocks"});
    const std::optional<AudioGraph> graph = audioServer().snapshot();
    ASSERT_TRUE(graph && graph->nodeNamed("test.sink") && graph->nodeNamed("test.mic"));
    const std::set<uint32_t> drivers{graph->nodeNamed("test.sink")->id, graph->nodeNamed("test.mic")->id};

    // Apart, each side runs by its own device.
    const auto [micApart, appApart] = clocksOf("org.test.Clocks", "");
    ASSERT_TRUE(micApart && appApart);
    std::cout << "apart: microphone driver " << *micApart << ", application driver " << *appApart << '\n';
    EXPECT_NE(*micApart, *appApart);
    EXPECT_TRUE(drivers.count(*micApart) && drivers.count(*appApart));

    // A VoIP session groups them: its log names one driver for both.
    const fs::path log = dir_ / "MAVOLIN.log";
    RLog::restartForTesting(log);
    auto session = CaptureSession::create(meter_);
    ASSERT_FALSE(
        startBlocking(*session, takeConfiguration(StereoMixer::Mode::voip, "org.test.Clocks", std::nullopt)));
    std::string line;
    EXPECT_TRUE(waitUntil([&] {
        RLog::flush();
        for (const std::string& l : readLines(log))
            if (l.find("voip clocks: ") != std::string::npos)
                line = l;
        return !line.empty();
    })) << "no clock line";
    teardownBlocking(*session, Discard::yes);
    std::cout << line << '\n';
    const std::size_t at = line.find("microphone driver "), sep = line.find(", application driver ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(sep, std::string::npos);
    const auto micDriver = wholeNumber<uint32_t>(line.substr(at + 18, sep - at - 18));
    const auto appDriver = wholeNumber<uint32_t>(line.substr(sep + 21));
    ASSERT_TRUE(micDriver && appDriver) << line;
    EXPECT_EQ(*micDriver, *appDriver) << line;
    EXPECT_TRUE(drivers.count(*micDriver)) << line;
}

// The teardown order of a session, over and over (under ASan in CI).
TEST_F(SessionServerTest, HundredMonitorSessionsLeaveNothingBehind) {
    auto app = startTonePlayer({"--app-id", "org.test.Loop"});
    for (int i = 0; i < 100; ++i) {
        auto session = CaptureSession::create(meter_);
        ASSERT_FALSE(startBlocking(
            *session, takeConfiguration(StereoMixer::Mode::application, "org.test.Loop", std::nullopt)))
            << "round " << i;
        if (i == 0) { // the count sees a running tap's links (FL -> FL, FR -> FR)
            EXPECT_TRUE(waitUntil([] { return linksTouchingOurNodes() == 2; }, 10.0));
        }
        ASSERT_TRUE(std::holds_alternative<WriterError>(teardownBlocking(*session, Discard::no)));
    }
    EXPECT_TRUE(ourNodes().empty());
    EXPECT_TRUE(waitUntil([] { return linksTouchingOurNodes() == 0; }, 10.0));
}

} // namespace
} // namespace mavolin
