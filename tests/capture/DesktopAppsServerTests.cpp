// Against the private server of scripts/pw-harness.sh (PipeWire, WirePlumber
// and pipewire-pulse). Tone players stand in for desktop applications: through
// libpulse as browsers and Electron apps play, natively, and as a "browser"
// whose second process plays too.
#include "audio/LevelMeter.h"
#include "capture/AudioProcesses.h"
#include "capture/CaptureSession.h"
#include "capture/ProcessTapCapture.h"
#include "capture/pipewire/LiveGraph.h"
#include "capture/pipewire/PwKeys.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"
#include "tests/support/BlockingSession.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/FeedRecording.h"
#include "tests/support/ServerTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <map>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mavolin {
namespace {

using testsupport::startBlocking;
using testsupport::teardownBlocking;

namespace fs = std::filesystem;
using testing::bestWindow;
using testing::DecodedAudio;
using testing::decodeFile;
using testing::energyShare;
using testing::gapless;
using testing::toneLevel;
constexpr std::size_t kWindow = 4800; // a tenth of a second at 48 kHz
using testsupport::ChildProcess;
using testsupport::readLines;
using testsupport::startTonePlayer;
using testsupport::waitUntil;

CaptureConfiguration takeOf(std::optional<std::string> app, std::optional<int32_t> pid, fs::path file) {
    CaptureConfiguration c;
    c.mode = StereoMixer::Mode::application;
    c.appIdentity = std::move(app);
    c.appPID = pid;
    c.outputPath = std::move(file);
    c.preset = FormatPreset::lossless; // exact samples to measure
    c.title = "test";
    return c;
}

// Four decimals, the same in every locale.
std::string text(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

class DesktopAppsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Desktop entries of the test's own, installed under share/.
        dir_ = testsupport::makeTestFolder("apps", "share");
        RLog::restartForTesting(dir_ / "MAVOLIN.log");
        ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
        ASSERT_TRUE(std::getenv("PULSE_SERVER"))
            << "no pipewire-pulse: run the tests through scripts/test.sh";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A browser installed the way its package does it: its own folder under
    // opt/, a command that links there, a desktop entry that runs the command.
    void installBrowser() {
        fs::create_directories(dir_ / "opt/testbrowser");
        fs::create_directories(dir_ / "bin");
        fs::copy_file(testsupport::tonePlayerPath(), dir_ / "opt/testbrowser/testbrowser");
        fs::create_symlink("../opt/testbrowser/testbrowser", dir_ / "bin/testbrowser");
        std::ofstream(dir_ / "share/applications/testbrowser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec="
            << (dir_ / "bin/testbrowser").string() << " %U\nIcon=web-browser\n";
    }
    std::string browserCommand() const { return (dir_ / "bin/testbrowser").string(); }

    // The peer of every PulseAudio client's connection.
    static pid_t pipewirePulsePid() {
        const std::optional<pw::RawGraph> graph = pw::LiveGraph().snapshot();
        for (const pw::GraphClient& client : graph->clients)
            if (client.property(pw::kClientApi) == pw::kClientApiPulse)
                return std::stoi(std::string(client.property(pw::kSecPid)));
        return -1;
    }

    // Runs the capture test on `target` for 1.5 s; answers the share of
    // `tone` in the take's left channel and that of the other application's 1000 Hz.
    std::pair<double, double> capturedShares(const std::string& target, double tone) {
        const std::string out = (dir_ / "session").string();
        auto run =
            testsupport::runTool({MAVOLIN_BINARY, "--sessiontest", target, "--out", out, "--seconds", "1.5"});
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> lines = readLines(out + ".log");
        std::optional<DecodedAudio> m4a = decodeFile(out + ".m4a");
        if (lines.empty() || !m4a) {
            ADD_FAILURE() << "no report or no file\n" << run.output;
            return {0.0, 1.0};
        }
        EXPECT_EQ(lines[0], "started mode=application tap=true mic=nil");
        EXPECT_EQ(lines.back(), "saved session.m4a");
        const std::size_t end = m4a->frames() - 4410;
        return {bestWindow(m4a->samples[0], m4a->sampleRate, 0, end, {tone}).share,
                energyShare(m4a->samples[0], 0, end, 1000, m4a->sampleRate)};
    }
    fs::path dir_;
};

// A PulseAudio client is listed and captured as itself: its identity from its
// connection, its own pid (not pipewire-pulse's), its stream's audio.
TEST_F(DesktopAppsServerTest, PulseAndNativeClientsAreListedWithTheirOwnPidAndCaptured) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string identity, name;
        double frequency;
    };
    const Case cases[] = {
        {"libpulse", {"--api", "pulse", "--frequency", "440"}, "org.test.PulseClient", "Pulse Client", 440},
        {"native, identity on the context",
         {"--identity-on", "context", "--frequency", "1000"},
         "org.test.NativeClient",
         "Native Client",
         1000},
    };
    auto other = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Other", "--frequency", "2000"});
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--app-id", c.identity, "--name", c.name});
        auto player = startTonePlayer(args);

        SourceCatalog::Environment environment;
        environment.processScanSeconds = 0;
        SourceCatalog catalog(environment);
        QCoro::waitFor(catalog.refresh()); // the player that just started, as the server confirms it
        std::optional<AudioSource> source = catalog.source(QString::fromStdString("app:" + c.identity));
        ASSERT_TRUE(source) << c.what;
        EXPECT_EQ(source->name.toStdString(), c.name) << c.what;
        ASSERT_TRUE(source->applicationKind());
        EXPECT_EQ(source->applicationKind()->pid, player->pid()) << c.what;
        const pid_t pulsePid = pipewirePulsePid();
        ASSERT_GT(pulsePid, 0);
        EXPECT_NE(source->applicationKind()->pid, pulsePid) << c.what;
        for (const AudioSource& app : catalog.applications())
            EXPECT_NE(app.name, "pipewire-pulse") << c.what;

        ProcessTapCapture tap(c.identity, source->applicationKind()->pid);
        testsupport::FeedRecording recording(tap.feed(),
                                             testsupport::FeedRecording::Drain::everyTenMilliseconds);
        tap.start();
        ASSERT_TRUE(waitUntil([&] { return recording.frames() >= 48000; }, 10.0)) << c.what;
        EXPECT_TRUE(tap.targetIsPlaying()) << c.what;
        tap.stop();
        const std::vector<float> left = recording.channel(0);
        EXPECT_GE(bestWindow(left, 48000, 0, left.size(), {c.frequency}).share, 0.9) << c.what;
        EXPECT_LT(energyShare(left, 0, left.size(), 2000, 48000), 0.01) << c.what;
    }
}

// The figures the note on this behaviour quotes, printed where the test log keeps them.
void report(const std::string& line) {
    std::printf("[ figures  ] %s\n", line.c_str());
    std::fflush(stdout);
}

// A libpulse player, a native player and a browser of two processes play
// different tones: the catalog lists each once, by name, and a take of the
// browser holds both of its processes' tones, the second one from the moment
// it appears mid-take, and nothing of the others.
TEST_F(DesktopAppsServerTest, ABrowserOfTwoProcessesIsListedOnceAndCapturedWholeAndAlone) {
    installBrowser();
    auto pulse = startTonePlayer({"--api", "pulse", "--app-id", "org.test.PulsePlayer", "--name",
                                  "Pulse Player", "--frequency", "440"});
    auto native = startTonePlayer(
        {"--app-id", "org.test.NativePlayer", "--name", "Native Player", "--frequency", "1000"});
    // The browser's helper starts when the test says so (SIGHUP), as a tab does.
    auto browser = std::make_unique<ChildProcess>(
        std::vector<std::string>{browserCommand(), "--api", "pulse", "--name", "Test Browser", "--frequency",
                                 "660", "--child-on-hup", "--child", "--api", "pulse", "--frequency", "880"});
    ASSERT_TRUE(browser->waitForLine("ready"));

    SourceCatalog::Environment environment;
    environment.processScanSeconds = 0;
    SourceCatalog catalog(environment);
    QCoro::waitFor(catalog.refresh()); // the players that just started, as the server confirms them
    std::map<std::string, int> listed;
    for (const AudioSource& app : catalog.applications())
        ++listed[app.id.toStdString() + " = " + app.name.toStdString()];
    for (const char* expected :
         {"app:org.test.PulsePlayer = Pulse Player", "app:org.test.NativePlayer = Native Player",
          "app:testbrowser = Test Browser"})
        EXPECT_EQ(listed[expected], 1) << expected;
    std::optional<AudioSource> source = catalog.source("app:testbrowser");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->applicationKind()->pid, browser->pid());
    EXPECT_EQ(SourceCatalog::firstProcessOf("testbrowser"), std::optional<int32_t>(browser->pid()));

    auto session = CaptureSession::create(std::make_shared<LevelMeter>());
    const fs::path file = dir_ / "browser.wav";
    ASSERT_FALSE(startBlocking(*session, takeOf("testbrowser", source->applicationKind()->pid, file)));
    browser->signal(SIGHUP);
    ASSERT_TRUE(browser->waitForLine("ready", 10.0)) << "the helper did not start";
    // Its helper process is listed under the browser too, once.
    QCoro::waitFor(catalog.refresh());
    int browsers = 0;
    for (const AudioSource& app : catalog.applications())
        browsers += app.id == "app:testbrowser";
    EXPECT_EQ(browsers, 1);
    // Some of both processes' sound.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 48000u + 9600u);
    // All of the take but the flush's padding.
    const std::size_t end = audio->frames() - 4800;
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& x = audio->samples[c];
        const auto [at, frames, weakest] = bestWindow(x, 48000, 0, end, {660.0, 880.0});
        std::string figures = std::string(c == 0 ? "left" : "right") +
                              " channel, the browser take's window holding both of its tones best:";
        double browserShare = 0;
        for (double f : {660.0, 880.0}) {
            const double share = energyShare(x, at, kWindow, f, 48000);
            figures += " " + std::to_string(int(f)) + " Hz " + text(share);
            browserShare += share;
        }
        EXPECT_GT(weakest, 0.3) << "no window holds both browser processes' tones, channel " << c;
        EXPECT_GT(browserShare, 0.95) << "channel " << c;
        figures += "; the others' share in the whole take:";
        for (double f : {440.0, 1000.0}) {
            const double share = energyShare(x, 0, end, f, 48000);
            figures += " " + std::to_string(int(f)) + " Hz " + text(share);
            EXPECT_LT(share, 0.001) << f << " Hz, channel " << c;
        }
        report(figures);
    }
}

// A browser whose main process plays nothing and whose audio helper declares
// an identity of its own: the capture test finds the browser's process by its
// identity and takes the helper through the process tree.
TEST_F(DesktopAppsServerTest, TheCaptureTestTakesTheFirstProcessOfTheApplication) {
    installBrowser();
    auto other = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Other", "--frequency", "1000"});
    auto browser = std::make_unique<ChildProcess>(std::vector<std::string>{
        browserCommand(), "--no-stream", "--child-binary", testsupport::tonePlayerPath(), "--child", "--api",
        "pulse", "--app-id", "org.test.AudioService", "--frequency", "770"});
    ASSERT_TRUE(browser->waitForLine("ready node=0"));
    browser->signal(SIGHUP);
    ASSERT_TRUE(browser->waitForLine("ready", 10.0));
    EXPECT_EQ(SourceCatalog::firstProcessOf("testbrowser"), std::optional<int32_t>(browser->pid()));

    const auto [service, others] = capturedShares("testbrowser", 770.0);
    report("--sessiontest testbrowser: 770 Hz (helper) " + text(service) + ", 1000 Hz (other app) " +
           text(others));
    EXPECT_GT(service, 0.9);
    EXPECT_LT(others, 0.01);
}

// An application installed behind a wrapper script in a folder of its own
// next to its binary's: the script execs the binary, which leaves no process
// of the script to follow. The binary is listed by its entry's name and
// icon, and the capture test records it by the entry's id.
TEST_F(DesktopAppsServerTest, AnApplicationBehindAWrapperScriptIsKnownByItsEntry) {
    fs::create_directories(dir_ / "opt/wrapped/bin");
    fs::create_directories(dir_ / "opt/wrapped/lib");
    fs::copy_file(testsupport::tonePlayerPath(), dir_ / "opt/wrapped/lib/wrapped-bin");
    const fs::path script = dir_ / "opt/wrapped/bin/wrapped";
    std::ofstream(script) << "#!/bin/sh\nHERE=\"$(dirname \"$(readlink -f \"$0\")\")\"\n"
                             "exec \"$HERE/../lib/wrapped-bin\" \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    const fs::path icon = dir_ / "wrapped.png";
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(QString::fromStdString(icon.string())));
    std::ofstream(dir_ / "share/applications/wrapped.desktop")
        << "[Desktop Entry]\nType=Application\nName=Wrapped Player\nExec=" << script.string()
        << " %U\nIcon=" << icon.string() << "\n";
    auto other = startTonePlayer({"--api", "pulse", "--app-id", "org.test.Other", "--frequency", "1000"});
    auto player = std::make_unique<ChildProcess>(
        std::vector<std::string>{script.string(), "--api", "pulse", "--frequency", "550"});
    ASSERT_TRUE(player->waitForLine("ready"));

    SourceCatalog::Environment environment;
    environment.processScanSeconds = 0;
    SourceCatalog catalog(environment);
    QCoro::waitFor(catalog.refresh());
    std::optional<AudioSource> source = catalog.source("app:wrapped");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->name.toStdString(), "Wrapped Player");
    EXPECT_FALSE(source->icon.isNull());
    EXPECT_EQ(source->applicationKind()->pid, player->pid());

    const auto [wrapped, others] = capturedShares("wrapped", 550.0);
    report("--sessiontest wrapped: 550 Hz (the wrapped binary) " + text(wrapped) + ", 1000 Hz (other app) " +
           text(others));
    EXPECT_GT(wrapped, 0.9);
    EXPECT_LT(others, 0.01);
}

// A parent and its child process play: both are captured for the parent's
// pid, the child also when it starts mid-take; a third application is not.
TEST_F(DesktopAppsServerTest, StreamsOfAParentAndItsChildAreCapturedAndNoOtherApplication) {
    auto third = startTonePlayer({"--app-id", "org.test.Third", "--frequency", "1000"});
    auto parent = std::make_unique<ChildProcess>(std::vector<std::string>{
        testsupport::tonePlayerPath(), "--app-id", "org.test.Parent", "--frequency", "440", "--child-on-hup",
        "--child", "--app-id", "org.test.Child", "--frequency", "880"});
    ASSERT_TRUE(parent->waitForLine("ready"));

    ProcessTapCapture tap("org.test.Parent", parent->pid());
    testsupport::FeedRecording recording(tap.feed(), testsupport::FeedRecording::Drain::everyTenMilliseconds);
    tap.start();
    EXPECT_EQ(tap.linkCount(), 2u);
    parent->signal(SIGHUP);
    ASSERT_TRUE(parent->waitForLine("ready", 10.0));
    ASSERT_TRUE(waitUntil([&] { return tap.linkCount() == 4u; }, 10.0))
        << "the child's stream was not linked";
    const std::size_t from = recording.frames();
    // Until a window holds both processes' tones.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::vector<float> left = recording.channel(0);
            return bestWindow(left, 48000, from, left.size(), {440.0, 880.0}).share > 0.3;
        },
        20.0))
        << "no window holds both the parent's and the child's tone";
    tap.stop();

    const std::vector<float> left = recording.channel(0);
    EXPECT_LT(energyShare(left, 0, left.size(), 1000, 48000), 0.001) << "the third application was captured";
}

// One tone per channel at full scale on a 5.1 sink of its own: on the stereo
// test sink WirePlumber would remix the stream to two ports.
TEST_F(DesktopAppsServerTest, ASurroundStreamIsMixedDownToStereoWithoutClipping) {
    testsupport::SurroundSink sink;
    ASSERT_TRUE(sink.loaded());
    ASSERT_TRUE(waitUntil([] { return audioServer().snapshot()->nodeNamed("test.surround") != nullptr; }));
    // FL FR FC LFE RL RR
    const double tones[6] = {300, 500, 700, 900, 1100, 1300};
    uint32_t node = 0;
    auto player =
        startTonePlayer({"--app-id", "org.test.Surround", "--channels", "6", "--channel-frequencies",
                         "300,500,700,900,1100,1300", "--amplitude", "0.9", "--target", "test.surround"},
                        &node);
    // The stream plays to all six ports of the sink.
    ASSERT_TRUE(waitUntil([&] { return audioServer().snapshot()->node(node)->positions.size() == 6; }));

    auto session = CaptureSession::create(std::make_shared<LevelMeter>());
    const fs::path file = dir_ / "surround.wav";
    ASSERT_FALSE(startBlocking(*session, takeOf("org.test.Surround", std::nullopt, file)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    std::optional<DecodedAudio> audio = decodeFile(file);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 48000u);
    // Levels are read in the last window the player filled without a gap.
    const std::size_t end = audio->frames() - 4800;
    std::optional<std::size_t> begin;
    for (std::size_t at = end - kWindow; at >= kWindow && !begin; at -= kWindow)
        if (gapless(audio->samples[0], at, kWindow) && gapless(audio->samples[1], at, kWindow))
            begin = at;
    ASSERT_TRUE(begin) << "the player left a gap in every window";
    double level[2][6];
    for (int c = 0; c < 2; ++c) {
        std::string figures =
            std::string(c == 0 ? "left" : "right") + " peak levels of the 5.1 tones (FL FR FC LFE RL RR):";
        for (int k = 0; k < 6; ++k) {
            level[c][k] = toneLevel(audio->samples[c], *begin, kWindow, tones[k], 48000);
            figures += " " + text(level[c][k]);
        }
        float peak = 0;
        for (std::size_t i = 0; i < end; ++i)
            peak = std::max(peak, std::fabs(audio->samples[c][i]));
        report(figures + ", sample peak " + text(peak));
        // All six at 0.9 sum to 0.9 at most on each side (folded by links, up to 3.6: clipped).
        EXPECT_LE(peak, 0.9f + 1e-3f) << "channel " << c;
    }
    // swresample's matrix for 5.1, normalised: front 1/(1+sqrt2), centre and rear sqrt(1/2) of that.
    const double front = 0.9 / (1.0 + M_SQRT2), side = 0.9 * M_SQRT1_2 / (1.0 + M_SQRT2);
    EXPECT_NEAR(level[0][0], front, 0.02);
    EXPECT_NEAR(level[1][1], front, 0.02);
    EXPECT_LT(level[0][1], 0.005); // FR not on the left
    EXPECT_LT(level[1][0], 0.005); // FL not on the right
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(level[c][2], side, 0.02) << "centre in both";
        EXPECT_LT(level[c][2], level[c][c]) << "centre below the front";
        EXPECT_LT(level[c][3], 0.005) << "no LFE";
    }
    EXPECT_NEAR(level[0][4], side, 0.02);
    EXPECT_NEAR(level[1][5], side, 0.02);
    EXPECT_LT(level[0][5], 0.005);
    EXPECT_LT(level[1][4], 0.005);
}

} // namespace
} // namespace mavolin
