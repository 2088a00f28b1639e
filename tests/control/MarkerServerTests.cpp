// Markers set in real takes on the private PipeWire server, read back from the
// finished files as players and audio editors read them.
#include "control/CaptureSessionAdapter.h"

#include "capture/AudioServer.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace mavolin;
namespace fs = std::filesystem;

namespace {

struct Chapter {
    double start = 0, end = 0;
    std::string title;
};

// What `ffprobe -show_chapters` lists, from its JSON.
std::vector<Chapter> ffprobeChapters(const fs::path& file) {
    const auto result = mavolin::testsupport::runTool(
        {"ffprobe", "-v", "error", "-show_chapters", "-of", "json", file.string()});
    // Output that is not valid JSON parses to a null document, and that yields an empty array
    // here. The caller's check on the number of chapters then fails, so a failed tool run does not
    // pass unnoticed.
    std::vector<Chapter> chapters;
    const QJsonArray list =
        QJsonDocument::fromJson(QByteArray::fromStdString(result.output)).object()["chapters"].toArray();
    for (const QJsonValue& entry : list) {
        const QJsonObject chapter = entry.toObject();
        // The times are read as decimal strings and converted; a JSON number in that place would
        // come out as 0 through toString(). A chapter without a title tag gets an empty title.
        chapters.push_back({chapter["start_time"].toString().toDouble(),
                            chapter["end_time"].toString().toDouble(),
                            chapter["tags"].toObject()["title"].toString().toStdString()});
    }
    return chapters;
}

// A take of the tone player's application with three markers: two while it
// records, a third while it is paused. Answers the markers' frames and the
// frames the application delivered between the pause and the end.
struct MarkedTake {
    std::vector<std::int64_t> markers;
    std::uint64_t framesFromPause = 0;
    QString file;
};

MarkedTake recordMarkedTake(pid_t player, const fs::path& file, FormatPreset preset, const fs::path& state) {
    MarkedTake take;
    CaptureSessionAdapter adapter(std::make_shared<LevelMeter>(), audioServer(), state);
    CaptureConfiguration config;
    config.mode = StereoMixer::Mode::application;
    config.appPID = static_cast<std::int32_t>(player);
    config.outputPath = file;
    config.preset = preset;
    config.title = "Marked take";
    const auto failure = QCoro::waitFor(adapter.start(config));
    EXPECT_FALSE(failure) << failure->description.toStdString();
    // A function that returns a value cannot use ASSERT, so a failed start is recorded above and
    // the empty take goes back. The caller then stops at its check of the file name.
    if (failure)
        return take;
    // Each step waits for another half second of the application's audio.
    auto waitForAudio = [&](double seconds) {
        // The count is read anew at each call, so a wait measures from its own beginning: 0.5 s
        // asks for 24000 frames more than were delivered at that moment, within at most 30 s.
        const std::uint64_t from = adapter.applicationActivity().frames;
        const auto frames = static_cast<std::uint64_t>(seconds * 48000);
        EXPECT_TRUE(mavolin::testsupport::waitUntil(
            [&] { return adapter.applicationActivity().frames >= from + frames; }, 30.0));
    };
    auto mark = [&] {
        const auto marker = QCoro::waitFor(adapter.addMarker());
        EXPECT_TRUE(marker);
        if (marker) {
            // The new marker is compared before it is stored, so the first one, with the list
            // still empty, must carry number 1.
            EXPECT_EQ(marker->number, take.markers.size() + 1);
            take.markers.push_back(marker->frame);
        }
    };
    waitForAudio(0.5);
    mark();
    waitForAudio(0.5);
    mark();
    waitForAudio(0.5);
    adapter.setPaused(true);
    // Taken right after the pause and before the third marker. The difference formed after the
    // teardown therefore contains the paused half second as well as the resumed one.
    const std::uint64_t pausedAt = adapter.applicationActivity().frames;
    mark();
    waitForAudio(0.5); // heard, not written
    adapter.setPaused(false);
    waitForAudio(0.5);
    const TeardownResult result = QCoro::waitFor(adapter.teardown(Discard::no));
    take.framesFromPause = adapter.applicationActivity().frames - pausedAt;
    EXPECT_TRUE(std::holds_alternative<QString>(result));
    if (const auto* path = std::get_if<QString>(&result))
        take.file = *path;
    return take;
}

} // namespace

TEST(MarkerServerTest, ThreeMarkersOfARealTakeAreChaptersInAnM4aAndCuePointsInAWav) {
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    mavolin::testing::TempFolder folder;
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it.
    int argc = 1;
    char name[] = "marker_server_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto player =
        mavolin::testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                               "org.mavolin.test.Marked", "--name", "Marked"});
    ASSERT_TRUE(player);

    for (FormatPreset preset : {FormatPreset::music, FormatPreset::lossless}) {
        const fs::path file = folder.path() / ("Marked." + std::string(presets::fileExtension(preset)));
        SCOPED_TRACE(file.filename().string());
        const MarkedTake take = recordMarkedTake(player->pid(), file, preset, folder.path() / "state");
        ASSERT_EQ(take.file.toStdString(), file.string());
        ASSERT_EQ(take.markers.size(), 3u);
        EXPECT_LT(take.markers[0], take.markers[1]);
        EXPECT_LT(take.markers[1], take.markers[2]);
        const auto audio = mavolin::testing::decodeFile(file);
        ASSERT_TRUE(audio);
        const auto fileFrames = static_cast<std::int64_t>(audio->frames());
        // The third marker holds the pause point: what follows it in the file is
        // what came after the resume, not the paused half second before it.
        EXPECT_LT(fileFrames - take.markers[2], static_cast<std::int64_t>(take.framesFromPause) - 48000 / 5);

        if (preset == FormatPreset::lossless) {
            const auto chunks = mavolin::testing::readWavChunks(file);
            ASSERT_TRUE(chunks) << "the RIFF sizes add up";
            // A frame takes 6 bytes: two channels of 3 bytes each.
            EXPECT_EQ(chunks->dataBytes, static_cast<std::uint64_t>(fileFrames) * 6);
            ASSERT_EQ(chunks->cues.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(chunks->cues[i],
                          (mavolin::testing::CuePoint{std::uint32_t(i + 1), std::uint32_t(take.markers[i]),
                                                      "Marker " + std::to_string(i + 1)}));
            continue;
        }
        const std::vector<Chapter> chapters = ffprobeChapters(file);
        // Three markers cut the file into four chapters. The one before the first marker bears the
        // take's title, and chapter i starts at marker i - 1, so a marker at frame 24000 gives a
        // start of 0.5 s.
        ASSERT_EQ(chapters.size(), 4u);
        const double end = double(fileFrames) / audio->sampleRate;
        EXPECT_EQ(chapters[0].title, "Marked take");
        EXPECT_EQ(chapters[0].start, 0.0);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(chapters[i].title, "Marker " + std::to_string(i));
            EXPECT_NEAR(chapters[i].start, double(take.markers[i - 1]) / 48000, 0.001);
            EXPECT_NEAR(chapters[i - 1].end, chapters[i].start, 0.001);
        }
        // The last chapter has no successor to meet, so it is measured against the decoded length,
        // with a wider tolerance than the marker positions.
        EXPECT_NEAR(chapters[3].end, end, 0.01);
    }
}
