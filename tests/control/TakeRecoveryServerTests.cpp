// A real take on the private PipeWire server, killed with SIGKILL a few
// seconds in; the file must play as it is, and the next launch of the window
// must finish it into an ordinary .m4a with its title.
#include "control/CaptureSessionAdapter.h"

#include "audio/TakeFile.h"
#include "capture/AudioServer.h"
#include "control/TakeRecovery.h"
#include "core/RLog.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/Mp4Fragments.h"
#include "tests/support/ServerTestSupport.h"
#include "tests/support/TinyDisk.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace mavolin;
namespace fs = std::filesystem;

namespace {

// The parent hands these to a copy of this test binary: where to record, and the PID of the player
// to record. In an ordinary run they are unset and the child tests skip themselves.
constexpr const char* kChildOutput = "MAVOLIN_TEST_RECORDING_CHILD_OUTPUT";
constexpr const char* kChildTarget = "MAVOLIN_TEST_RECORDING_CHILD_PID";

using testsupport::fragmentsOnDisk;

// The duration ffprobe reads from the container, without decoding the audio. A failed run or
// output that isn't a number gives 0, which fails the lower bounds the tests put on it.
double ffprobeSeconds(const fs::path& file) {
    auto result = testsupport::runTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                        "default=noprint_wrappers=1:nokey=1", file.string()});
    // ffprobe prints "2.005333": read it the same way in every locale.
    double seconds = 0.0;
    if (result.status == 0)
        std::from_chars(result.output.data(), result.output.data() + result.output.size(), seconds);
    return seconds;
}

// One metadata tag of the container, without the line end ffprobe prints after it, so that it can
// be compared with the exact title or comment.
std::string ffprobeTag(const fs::path& file, const std::string& tag) {
    auto result = testsupport::runTool({"ffprobe", "-v", "error", "-show_entries", "format_tags=" + tag,
                                        "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A file that can't be opened reads as empty text, so a wait can poll the log before the window
// has created it.
std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// A child's take: the tone player's application audio into `output`, as .m4a.
CaptureConfiguration childTake(const char* output, const char* target, const std::string& title) {
    CaptureConfiguration config;
    config.mode = StereoMixer::Mode::application;
    config.appPID = std::atoi(target);
    config.outputPath = std::filesystem::path(output);
    config.preset = FormatPreset::music;
    config.title = title;
    return config;
}

// Each comparison adds 0 or 1. The folder must exist, since this iterator throws otherwise.
std::size_t markersIn(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        count += entry.path().filename().string().starts_with("unfinished-take-");
    return count;
}

} // namespace

// The recording process of the test below, run as this test binary with only
// this test selected; it records through the recorder's own session adapter
// (so it keeps the take's marker) until it is killed.
TEST(TakeRecoveryServerTest, RecordingChild) {
    const char* output = std::getenv(kChildOutput);
    const char* target = std::getenv(kChildTarget);
    if (!output || !target)
        GTEST_SKIP() << "runs only as the child of AKilledTakePlaysAndTheNextLaunchFinishesIt";
    // QCoreApplication keeps references to argc and argv, so both are locals that outlive it.
    int argc = 1;
    char name[] = "recording-child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CaptureSessionAdapter adapter(std::make_shared<LevelMeter>());
    CaptureConfiguration config = childTake(output, target, "Killed take");
    config.comment = "recorded until SIGKILL";
    // The outcome isn't looked at here: if the start fails, no fragments appear and the parent's
    // wait runs out. The event loop below then keeps the process alive until the kill.
    auto started = adapter.start(config);
    app.exec();
}

// Two processes take part besides the player: a recorder that is killed, then the real window,
// which must find the marker by itself. Both inherit XDG_STATE_HOME from this process, and that is
// how the window comes to look in the folder where the recorder left it.
TEST(TakeRecoveryServerTest, AKilledTakePlaysAndTheNextLaunchFinishesIt) {
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    mavolin::testing::TempFolder folder;
    const fs::path state = folder.path() / "state";
    const fs::path take = folder.path() / "Killed take.m4a";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);

    // The player comes first, because the recorder is told its PID through the environment.
    auto player = testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                                "org.mavolin.test.Killed", "--name", "Killed"});
    ASSERT_TRUE(player);
    ::setenv(kChildOutput, take.c_str(), 1);
    ::setenv(kChildTarget, std::to_string(player->pid()).c_str(), 1);
    // /proc/self/exe is this test binary, and the filter has it run the child test alone. The
    // child gets its copy of the variables as it starts, so they are unset here right after and
    // the window below doesn't inherit them.
    testsupport::ChildProcess recorder({fs::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=TakeRecoveryServerTest.RecordingChild"});
    ::unsetenv(kChildOutput);
    ::unsetenv(kChildTarget);

    // Three seconds into the take: three one-second fragments on disk.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(take) && fragmentsOnDisk(take) >= 3; }, 30.0));
    // SIGKILL can't be caught, so no teardown or destructor runs in the recorder: what lies on
    // disk now is all that recovery gets.
    recorder.signal(SIGKILL);
    const double killedSeconds = ffprobeSeconds(take);
    // Measured before the window starts, so this is the file as the kill left it. Three fragments
    // of a second each were seen, and the bound leaves one of them as slack.
    EXPECT_GE(killedSeconds, 2.0);
    const fs::path markers = state / "MAVOLIN";
    ASSERT_TRUE(fs::exists(markers));

    // The next launch of the window.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testsupport::ChildProcess window({MAVOLIN_BINARY});
    const fs::path log = markers / "MAVOLIN.log";
    // The log line is the sign that recovery is over; stopping the window before it could cut the
    // work short.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return readText(log).find("recovered take: ") != std::string::npos; }, 30.0))
        << readText(log);
    window.signal(SIGTERM);

    // The wait accepted any recovered take; this asks for the one killed above. The text stops at
    // the bracket because the length that follows varies from run to run.
    EXPECT_NE(readText(log).find("recovered take: " + take.string() + " ("), std::string::npos)
        << readText(log);
    EXPECT_FALSE(TakeFile::isFragmented(take));
    // The window was given neither title nor comment, so both have to come from what the recorder
    // left on disk.
    EXPECT_EQ(ffprobeTag(take, "title"), "Killed take");
    EXPECT_EQ(ffprobeTag(take, "comment"), "recorded until SIGKILL");
    EXPECT_GE(ffprobeSeconds(take), 2.0);
    const auto audio = mavolin::testing::decodeFile(take);
    ASSERT_TRUE(audio);
    EXPECT_GE(
        mavolin::testing::bestWindow(audio->samples[0], audio->sampleRate, 0, audio->frames(), {440}).share,
        0.9);
    // A marker left here would make each later launch take up the finished file again.
    for (const auto& entry : fs::directory_iterator(markers))
        EXPECT_FALSE(entry.path().filename().string().starts_with("unfinished-take-")) << entry.path();
}

namespace {

// Required besides the output and the target, so that those two alone don't set off the marking
// child.
constexpr const char* kMarkingChild = "MAVOLIN_TEST_MARKING_CHILD";

// The markers the take's recovery record holds, in frames.
std::vector<std::int64_t> recordedMarkers(const fs::path& folder) {
    std::vector<std::int64_t> frames;
    // With an error code the iterator is simply empty while the folder doesn't exist, instead of
    // throwing. The parent polls from the moment it starts the child, which may be before the
    // folder is there.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        if (!entry.path().filename().string().starts_with("unfinished-take-"))
            continue;
        // A record that doesn't parse gives an empty object and so adds no frames; the caller just
        // polls again.
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(readText(entry.path()))).object();
        for (const QJsonValue& frame : record["markerFrames"].toArray())
            frames.push_back(frame.toInteger());
    }
    return frames;
}

} // namespace

// The recording process of the test below: a second into its take it sets a
// marker, another second on a second one, and records on until it is killed.
TEST(TakeRecoveryServerTest, MarkingChild) {
    const char* output = std::getenv(kChildOutput);
    const char* target = std::getenv(kChildTarget);
    if (!output || !target || !std::getenv(kMarkingChild))
        GTEST_SKIP() << "runs only as the child of AKilledTakeKeepsTheMarkersSetBeforeTheKill";
    int argc = 1;
    char name[] = "marking-child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CaptureSessionAdapter adapter(std::make_shared<LevelMeter>());
    const CaptureConfiguration config = childTake(output, target, "Marked and killed");
    // The start yields an error or nothing, so an empty result means that the take is running.
    ASSERT_FALSE(QCoro::waitFor(adapter.start(config)));
    // The thresholds are 48000 and 96000 frames of the application's audio, so the markers follow
    // what was captured and not the wall clock. A slow start delays them but can't put them before
    // the sound.
    for (std::uint64_t seconds : {1, 2}) {
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return adapter.applicationActivity().frames >= seconds * 48000; }, 30.0));
        // Waiting for each marker keeps the two in order.
        ASSERT_TRUE(QCoro::waitFor(adapter.addMarker()));
    }
    app.exec();
}

// Here recovery runs in this process instead of a window, so its results can be compared with the
// frames the child recorded.
TEST(TakeRecoveryServerTest, AKilledTakeKeepsTheMarkersSetBeforeTheKill) {
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    mavolin::testing::TempFolder folder;
    const fs::path state = folder.path() / "state";
    const fs::path take = folder.path() / "Marked and killed.m4a";
    const fs::path markers = state / "MAVOLIN";
    auto player = testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                                "org.mavolin.test.MarkedKilled", "--name", "MarkedKilled"});
    ASSERT_TRUE(player);
    // The variables go to the child alone; this process keeps its environment and passes the
    // marker folder to the recovery by hand.
    testsupport::ChildProcess recorder(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=TakeRecoveryServerTest.MarkingChild"},
        {"XDG_STATE_HOME=" + state.string(), std::string(kChildOutput) + "=" + take.string(),
         std::string(kChildTarget) + "=" + std::to_string(player->pid()), std::string(kMarkingChild) + "=1"});

    // Killed once both markers are in its record and the audio past the second is on disk.
    std::vector<std::int64_t> set;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            set = recordedMarkers(markers);
            // The size is checked before set[1] is read. With the second marker at frame 98000,
            // 98000 / 48000 gives 2, so four fragments are needed: the audio then reaches to about
            // 4 s, well past the marker at 2.04 s.
            return set.size() == 2 && fs::exists(take) && fragmentsOnDisk(take) >= int(set[1] / 48000) + 2;
        },
        30.0));
    recorder.signal(SIGKILL);
    // The marker is locked for as long as the recorder lives, and recovery leaves locked takes
    // alone. Without this wait it could run too early and return no result.
    ASSERT_TRUE(recorder.waitForExit(10.0));

    const auto results = TakeRecovery::recoverAll(markers);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].seconds) << results[0].error.toStdString();
    const auto chapters = mavolin::testing::readChapters(take);
    // Two markers cut the take into three chapters: one from the start, which bears the take's
    // title, and one from each marker.
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].title, "Marked and killed");
    // Chapter i starts at marker i - 1 of the record: a marker at frame 48960 must start its
    // chapter at 1.02 s, to within a millisecond.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(chapters[i].title, "Marker " + std::to_string(i));
        EXPECT_NEAR(chapters[i].startSeconds, double(set[i - 1]) / 48000, 0.001);
    }
    // The last chapter has no marker after it and runs to the end of the recovered take.
    EXPECT_NEAR(chapters[2].endSeconds, *results[0].seconds, 0.01);
}

// A take on a disk that fills: it ends at once, keeps only whole fragments,
// and its marker stays until a later launch finds room to finish it.
TEST(TakeRecoveryServerTest, ADiskFullM4aKeepsWholeFragmentsAndIsFinishedOnceThereIsRoom) {
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    constexpr std::size_t diskBytes = 512 * 1024;
    testsupport::TinyDisk disk(diskBytes);
    // Where the small disk can't be mounted the test is skipped, with the reason given.
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    mavolin::testing::TempFolder folder;
    // Markers and log lie outside the small disk, so they can still be written when it is full.
    const fs::path markers = folder.path() / "state";
    RLog::restartForTesting(markers / "MAVOLIN.log");
    const fs::path take = disk.path() / "Full.m4a";
    // All but about three seconds of the disk is taken; removing it later makes room.
    const fs::path filler = disk.path() / "filler";
    {
        // The inner scope closes the stream, so the filler is fully written before the take begins
        // to compete for the space.
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        // Stops 100 KiB short of the disk's size: 103 blocks of 4096 bytes, 421888 of 524288,
        // leave at most 102400 bytes for the take.
        for (std::size_t written = 0; written + 100 * 1024 < diskBytes; written += block.size())
            out << block;
    }

    auto player = testsupport::startTonePlayer(
        {"--frequency", "440", "--amplitude", "0.5", "--app-id", "org.mavolin.test.Full", "--name", "Full"});
    ASSERT_TRUE(player);
    int argc = 1;
    char name[] = "take_recovery_server_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The marker folder is passed in directly, so that the recoveries below can be pointed at the
    // same one.
    CaptureSessionAdapter adapter(std::make_shared<LevelMeter>(), audioServer(), markers);
    std::atomic<bool> failed{false};
    adapter.setOnFatalError([&](const SessionError&) { failed = true; });
    CaptureConfiguration config;
    config.mode = StereoMixer::Mode::application;
    config.appPID = static_cast<std::int32_t>(player->pid());
    config.outputPath = take;
    config.preset = FormatPreset::music;
    config.title = "Full";
    const auto startFailure = QCoro::waitFor(adapter.start(config));
    ASSERT_FALSE(startFailure) << startFailure->description.toStdString();
    // The disk fills through the recording itself, so the fatal error is what ends the wait; the
    // limit catches a take that goes on regardless.
    ASSERT_TRUE(testsupport::waitUntil([&] { return failed.load(); }, 60.0)) << "the disk never filled";
    // Even after the fatal error the teardown must answer with the take's path, not with an error:
    // what reached the disk is kept.
    const TeardownResult result = QCoro::waitFor(adapter.teardown(Discard::no));
    ASSERT_TRUE(std::holds_alternative<QString>(result))
        << std::get<SessionError>(result).description.toStdString();
    EXPECT_EQ(std::get<QString>(result).toStdString(), take.string());

    // Every second the fragments claim decodes; no ordinary copy fitted.
    EXPECT_TRUE(TakeFile::isFragmented(take));
    const double claimed = ffprobeSeconds(take);
    const auto cut = mavolin::testing::decodeFile(take);
    ASSERT_TRUE(cut);
    EXPECT_GE(claimed, 1.0);
    // Compares what the container promises with what really decodes. A fragment cut off halfway
    // would make the two drift apart by more than 0.05 s.
    EXPECT_NEAR(static_cast<double>(cut->decodedFrames) / cut->sampleRate, claimed, 0.05);
    EXPECT_EQ(markersIn(markers), 1u) << "the marker stays until an ordinary copy is made";

    // Launches without room: the marker stays, and the user hears of it once.
    const auto first = TakeRecovery::recoverAll(markers);
    // Each call to recoverAll stands for one launch. The take is still reported as a result when
    // it can't be finished, with `noSpace` telling this case from a hopeless one.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].noSpace) << first[0].error.toStdString();
    EXPECT_EQ(
        TakeRecovery::message(first),
        QString(
            "Could not finish Full.m4a: no space left on the disk. It will be finished when there is room."));
    const auto second = TakeRecovery::recoverAll(markers);
    ASSERT_EQ(second.size(), 1u);
    // The attempt is made and reported again, but without a message for the user, so a disk that
    // stays full doesn't bring the same words at each launch.
    EXPECT_FALSE(TakeRecovery::message(second)) << "told once";
    EXPECT_EQ(markersIn(markers), 1u);
    EXPECT_TRUE(TakeFile::isFragmented(take));

    // Room again: the next launch finishes it and says so.
    fs::remove(filler);
    const auto third = TakeRecovery::recoverAll(markers);
    ASSERT_EQ(third.size(), 1u);
    ASSERT_TRUE(third[0].seconds) << third[0].error.toStdString();
    EXPECT_EQ(TakeRecovery::message(third), QString("Recovered an unfinished recording: Full.m4a"));
    // Only now, with an ordinary file in place, does the marker go.
    EXPECT_EQ(markersIn(markers), 0u);
    EXPECT_FALSE(TakeFile::isFragmented(take));
    const auto finished = mavolin::testing::decodeFile(take);
    ASSERT_TRUE(finished);
    // The fragmented file still played the encoder's priming samples and the finished one skips
    // them, so it is shorter by just that much; a larger gap would mean lost audio.
    EXPECT_NEAR(ffprobeSeconds(take), claimed - double(TakeFile::aacPrimingSamples) / 48000, 0.05);
    // The length alone would also fit silence, so the player's 440 Hz has to make up nearly all of
    // the sound.
    EXPECT_GE(
        mavolin::testing::bestWindow(finished->samples[0], finished->sampleRate, 0, finished->frames(), {440})
            .share,
        0.9);
}
