// Takes cut short by SIGKILL, recovered the way the next launch does it.
#include "control/AudioRecorderManager.h"

#include "audio/AudioFileWriter.h"
#include "audio/BufferedFileWriter.h"
#include "audio/StereoMixer.h"
#include "audio/TakeFile.h"
#include "control/TakeRecovery.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/Mp4Fragments.h"
#include "tests/support/ToneBlock.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mavolin;
using mavolin::testing::decodeFile;
using mavolin::testing::TempFolder;
using mavolin::testing::toneBlock;
namespace fs = std::filesystem;

namespace {

TakeRecord recordFor(const fs::path& file) {
    TakeRecord record;
    record.file = file;
    record.preset = file.extension() == ".wav" ? FormatPreset::lossless : FormatPreset::music;
    record.title = "Interview";
    record.comment = "  second take\n";
    record.startTime = "2026-12-16T14:00:00.000";
    return record;
}

// A recording process: marks the take as the recorder does and records a
// tone through the writer queue until it is killed (a minute at most).
pid_t startRecordingChild(const fs::path& markers, const fs::path& file) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    auto marker = TakeMarker::create(markers, recordFor(file));
    const auto record = recordFor(file);
    BufferedFileWriter writer(std::make_shared<AudioFileWriter>(file, record.preset,
                                                                record.title.toStdString(),
                                                                record.comment.toStdString()),
                              {});
    for (std::int64_t at = 0; at < 48000 * 600 && marker; at += 4800) {
        writer.append(*toneBlock(4800, at));
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // ten times real time
    }
    ::_exit(3);
}

// Leaves what a process that dies right away leaves: its marker, unlocked.
void leaveMarkerBehind(const fs::path& markers, const TakeRecord& record, bool createEmptyTake = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto marker = TakeMarker::create(markers, record);
        if (createEmptyTake)
            new AudioFileWriter(record.file, record.preset, "", ""); // never finished
        marker.release();                                            // never removed
        ::_exit(marker ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

using testsupport::fragmentsOnDisk;

// Seconds the WAVE header's data size covers: it grows with each refresh.
double secondsInWavHeader(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    double seconds = 0;
    if (auto layout = TakeFile::readWavLayout(fd)) {
        unsigned char size[4] = {};
        if (::pread(fd, size, 4, layout->dataOffset + 4) == 4) {
            const std::uint32_t bytes = size[0] | size[1] << 8 | size[2] << 16 | std::uint32_t(size[3]) << 24;
            if (bytes != 0xFFFFFFFFu)
                seconds = double(bytes) / layout->blockAlign / layout->sampleRate;
        }
    }
    ::close(fd);
    return seconds;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

std::size_t markersIn(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        count += entry.path().filename().string().starts_with("unfinished-take-");
    return count;
}

} // namespace

TEST(TakeRecovery, ATakeKilledAfterThreeSecondsOnDiskPlaysAndIsRecoveredWithItsMetadata) {
    // The longest name a take gets: its finished copy's temporary name just fits.
    const std::string longest = std::string(255 - TakeFile::temporaryNameExtraBytes(4) - 4, 'x') + ".m4a";
    struct Case {
        std::string name;
        unsigned umask;
    };
    for (const Case& c : {Case{"Interview.m4a", 022}, Case{"Interview.wav", 022}, Case{"Interview.m4a", 077},
                          Case{longest, 077}}) {
        SCOPED_TRACE(c.name + " umask 0" + std::to_string(c.umask >> 3 & 7) + std::to_string(c.umask & 7));
        const std::string& name = c.name;
        // The recording child inherits it, and the recovery creates its copy under it.
        mavolin::testing::ScopedUmask umask(c.umask);
        TempFolder folder;
        const fs::path markers = folder.path() / "state";
        const fs::path file = folder.path() / name;
        const bool wav = fs::path(name).extension() == ".wav";
        RLog::restartForTesting(markers / "MAVOLIN.log");

        // Killed once three seconds are on disk: three fragments, or a header
        // refreshed to cover three seconds.
        const pid_t child = startRecordingChild(markers, file);
        ASSERT_GT(child, 0);
        bool reached = false;
        for (int i = 0; i < 6000 && !reached; ++i) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                FAIL() << "the recording child ended by itself";
            reached =
                fs::exists(file) && (wav ? secondsInWavHeader(file) >= 3.0 : fragmentsOnDisk(file) >= 3);
            if (!reached)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(reached);
        ASSERT_EQ(markersIn(markers), 1u);

        const auto killed = decodeFile(file);
        ASSERT_TRUE(killed) << "the file a kill leaves behind must play";
        EXPECT_GE(killed->frames(), 2u * 48000);
        if (!wav) {
            EXPECT_TRUE(TakeFile::isFragmented(file));
        }

        const auto results = TakeRecovery::recoverAll(markers);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0].seconds) << results[0].error.toStdString();
        EXPECT_GE(*results[0].seconds, 2.0);
        EXPECT_EQ(markersIn(markers), 0u);
        EXPECT_EQ(TakeRecovery::message(results),
                  QString("Recovered an unfinished recording: ") + QString::fromStdString(name));

        const auto recovered = decodeFile(file);
        ASSERT_TRUE(recovered);
        // The priming the fragments still played is gone again (give or take
        // part of a frame at the cut); nothing else is.
        EXPECT_GE(recovered->frames() + (wav ? 0 : 2 * TakeFile::aacPrimingSamples), killed->frames());
        EXPECT_NEAR(double(recovered->frames()) / 48000.0, *results[0].seconds, 0.03);
        EXPECT_EQ(mavolin::testing::permissionBits(file), 0666u & ~c.umask);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 2)
            << "the take and the state folder";
        if (!wav) {
            EXPECT_FALSE(TakeFile::isFragmented(file));
            EXPECT_EQ(recovered->tags.at("title"), "Interview");
            EXPECT_EQ(recovered->tags.at("comment"), "second take");
            EXPECT_EQ(recovered->tags.at("encoder"), "MAVOLIN");
        }
        RLog::flush();
        EXPECT_NE(readText(markers / "MAVOLIN.log")
                      .find("recovered take: " + file.string() + " (" +
                            QString::number(*results[0].seconds, 'f', 2).toStdString() + " s)"),
                  std::string::npos);
        // A second launch finds nothing more to do.
        EXPECT_TRUE(TakeRecovery::recoverAll(markers).empty());
    }
}

TEST(TakeRecovery, LockedTakesAreLeftAloneAndHopelessOnesAreReportedWithoutLosingAudio) {
    TempFolder folder;
    const fs::path markers = folder.path() / "state";
    RLog::restartForTesting(markers / "MAVOLIN.log");

    // A take this process is still recording: its marker is locked.
    const fs::path running = folder.path() / "running.m4a";
    auto live = TakeMarker::create(markers, recordFor(running));
    ASSERT_TRUE(live);
    std::ofstream(running) << "being written";
    // A take whose file was moved away, and one that died before any audio.
    leaveMarkerBehind(markers, recordFor(folder.path() / "moved.m4a"));
    const fs::path empty = folder.path() / "empty.m4a";
    leaveMarkerBehind(markers, recordFor(empty), true);
    ASSERT_TRUE(fs::exists(empty));
    // And one cut before even its header reached the disk.
    const fs::path cut = folder.path() / "cut.wav";
    std::ofstream(cut).close();
    leaveMarkerBehind(markers, recordFor(cut));
    ASSERT_EQ(markersIn(markers), 4u);

    const auto results = TakeRecovery::recoverAll(markers);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(TakeRecovery::message(results));
    RLog::flush();
    const std::string log = readText(markers / "MAVOLIN.log");
    EXPECT_NE(log.find("recovery failed: " + (folder.path() / "moved.m4a").string() + ": the file is gone"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("recovery failed: " + empty.string() + ": it held no audio and was removed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("recovery failed: " + cut.string() + ": it held no audio and was removed"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_EQ(readText(running), "being written");
    EXPECT_EQ(markersIn(markers), 1u);
    live.reset();
    EXPECT_EQ(markersIn(markers), 0u) << "a finished take takes its marker with it";
}

namespace {

// What a recording killed after two seconds leaves: its marker, and WAVE data without sizes.
void leaveCutTake(const fs::path& markers, const fs::path& file) {
    leaveMarkerBehind(markers, recordFor(file));
    AudioFileWriter writer(file, FormatPreset::lossless, "", "");
    writer.append(*toneBlock(48000, 0));
    writer.append(*toneBlock(48000, 48000));
    ASSERT_FALSE(::truncate(file.c_str(), fs::file_size(file)) != 0);
    writer.finish([](auto) {});
}

// A take cut after two seconds, recovered at launch into a recorder of an
// application object of the test's own.
class LaunchRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { leaveCutTake(markers, file); }

    // The guard only matters when the condition never comes.
    static bool runEventsUntil(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 30000);
    }

    TempFolder folder;
    const fs::path markers = folder.path() / "state";
    const fs::path file = folder.path() / "Call.wav";
    int argc = 1;
    char name[20] = "take_recovery_tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

} // namespace

TEST_F(LaunchRecoveryTest, LaunchRecoveryShowsTheRecoveredTakeInTheRecorder) {
    AudioRecorderManager recorder;
    SerialQueue queue("test.recovery");
    TakeRecovery::recoverAtLaunch(queue, &recorder, markers);
    runEventsUntil([&] { return recorder.errorMessage().has_value(); });
    EXPECT_EQ(recorder.errorMessage(), QString("Recovered an unfinished recording: Call.wav"));
    EXPECT_EQ(recorder.lastRecordingPath(), QString::fromStdString(file.string()));
}

// Quitting while a take is being finished: the recorder goes first, the
// queue's owner waits for the take, and the answer reaches no recorder.
TEST_F(LaunchRecoveryTest, ARecorderGoneBeforeTheLaunchRecoveryEndsIsLeftAlone) {
    auto recorder = std::make_unique<AudioRecorderManager>();
    auto queue = std::make_unique<SerialQueue>("test.recovery");
    std::atomic<bool> recorderGone{false};
    queue->async([&] {
        while (!recorderGone.load())
            std::this_thread::yield();
    });
    bool finished = false;
    TakeRecovery::recoverAtLaunch(*queue, recorder.get(), markers).then([&] { finished = true; });
    recorder.reset();
    recorderGone.store(true);
    queue.reset();
    EXPECT_EQ(markersIn(markers), 0u) << "the take was finished before the queue's owner let go";
    const auto recovered = decodeFile(file);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->frames(), 2u * 48000);
    EXPECT_TRUE(runEventsUntil([&] { return finished; }));
}
