// A take's markers in its finished file: chapters in an .m4a, cue points in a
// .wav, read back the way players and audio editors read them.
#include "audio/AudioFileWriter.h"
#include "audio/StereoMixer.h"
#include "audio/TakeFile.h"
#include "audio/WavCues.h"
#include "tests/support/DecodedAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

using namespace mavolin;
using mavolin::testing::Chapter;
using mavolin::testing::CuePoint;
using mavolin::testing::decodeFile;
using mavolin::testing::readChapters;
using mavolin::testing::readWavChunks;
using mavolin::testing::TempFolder;

namespace {

// `seconds` of a quiet tone, written and finished with these markers.
void writeTake(const std::filesystem::path& path, FormatPreset preset, double seconds,
               TakeFile::MarkerFrames markers, std::uint64_t riffLimit = TakeFile::riffSizeLimit,
               const std::string& title = "Interview") {
    AudioFileWriter writer(path, preset, title, "", {AudioFileWriter::Layout::fragmented, riffLimit});
    auto block = PcmBuffer::make(StereoMixer::stereoFormat(), 4800);
    block->setFrameLength(4800);
    for (std::uint32_t i = 0; i < 4800; ++i)
        block->floatChannelData(0)[i] = block->floatChannelData(1)[i] = (i % 100) < 50 ? 0.1f : -0.1f;
    for (long i = 0; i < std::lround(seconds * 10); ++i)
        writer.append(*block);
    writer.setMarkers(std::move(markers));
    std::optional<WriterError> error{WriterError::noAudio()};
    writer.finish([&](std::optional<WriterError> result) { error = std::move(result); });
    ASSERT_FALSE(error) << error->description();
}

std::vector<unsigned char> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(WavCues, ChunksAreWordAlignedWithOneLabelPerPoint) {
    // One point, byte for byte: its label chunk is odd (13 bytes) and padded.
    const std::vector<unsigned char> one = WavCues::chunks({{48000, "Marker 1"}});
    // clang-format off
    const std::vector<unsigned char> expected = {
        'c', 'u', 'e', ' ', 28, 0, 0, 0, 1, 0, 0, 0,              // one point
        1, 0, 0, 0, 0x80, 0xBB, 0, 0, 'd', 'a', 't', 'a',         // id 1 at 48000, in "data"
        0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xBB, 0, 0,                 // chunk and block start, offset
        'L', 'I', 'S', 'T', 26, 0, 0, 0, 'a', 'd', 't', 'l',
        'l', 'a', 'b', 'l', 13, 0, 0, 0, 1, 0, 0, 0,              // the label of point 1
        'M', 'a', 'r', 'k', 'e', 'r', ' ', '1', 0, 0};            // its text, NUL, pad byte
    // clang-format on
    EXPECT_EQ(one, expected);

    struct Case {
        std::vector<WavCues::Cue> cues;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        // Label chunks of 6 (even, no pad), 7 (odd, padded) and 13 bytes.
        {{{0, "A"}, {17, "BC"}, {0xFFFFFFFFu, "Marker 3"}}, 12 + 3 * 24 + 12 + (14 + 16 + 22)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cues.size());
        const auto bytes = WavCues::chunks(c.cues);
        EXPECT_EQ(bytes.size(), c.bytes);
        const auto parsed = mavolin::testing::parseCueChunks(bytes);
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->size(), c.cues.size());
        for (std::size_t i = 0; i < c.cues.size(); ++i)
            EXPECT_EQ((*parsed)[i],
                      (CuePoint{std::uint32_t(i + 1), c.cues[i].sampleOffset, c.cues[i].label}));
    }
}

TEST(WavCues, MarkersAreConvertedToTheFilesRateAndThoseBeyondItsEndDropped) {
    const auto cues = WavCues::forMarkers({0, 48000, 48001, 96000, 96001}, 48000, 44100, 88200);
    ASSERT_EQ(cues.size(), 4u) << "the one past the end is dropped; the one at the end stays";
    EXPECT_EQ(cues[1].sampleOffset, 44100u);
    EXPECT_EQ(cues[2].sampleOffset, 44101u); // 44100.92, rounded
    EXPECT_EQ(cues[3].sampleOffset, 88200u);
    EXPECT_EQ(cues[3].label, "Marker 4");
}

TEST(TakeMarkers, M4aGetsAChapterNamedAfterTheTakeThenOnePerMarker) {
    for (auto preset : {FormatPreset::voice, FormatPreset::music}) {
        SCOPED_TRACE(std::string(presets::rawValue(preset)));
        TempFolder folder;
        const auto path = folder.path() / "Take.m4a";
        // The last marker lies past the audio (as one could after a crash) and is dropped.
        writeTake(path, preset, 3.0, {24000, 72000, 120000, 500000});
        const double end = 3.0;
        const std::vector<Chapter> expected = {
            {0.0, 0.5, "Interview"}, {0.5, 1.5, "Marker 1"}, {1.5, 2.5, "Marker 2"}, {2.5, end, "Marker 3"}};
        const auto chapters = readChapters(path);
        ASSERT_EQ(chapters.size(), expected.size());
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            EXPECT_EQ(chapters[i].title, expected[i].title);
            EXPECT_NEAR(chapters[i].startSeconds, expected[i].startSeconds, 0.001) << i;
            EXPECT_NEAR(chapters[i].endSeconds, expected[i].endSeconds, 0.001) << i;
        }
        const auto audio = decodeFile(path);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->frames(), std::size_t(3 * audio->sampleRate));
    }
}

TEST(TakeMarkers, M4aChapterEdgesUntitledTakesAndMarkersAtTheStartAndTheEnd) {
    TempFolder folder;
    // No markers: no chapters, and no chapter track.
    writeTake(folder.path() / "plain.m4a", FormatPreset::music, 1.0, {});
    EXPECT_TRUE(readChapters(folder.path() / "plain.m4a").empty());
    EXPECT_FALSE(mavolin::testing::fileContains(folder.path() / "plain.m4a", "chpl"));
    // Untitled: the first chapter takes the file's name. A marker at 0 needs no first chapter.
    writeTake(folder.path() / "Call 3.m4a", FormatPreset::music, 1.0, {12000}, TakeFile::riffSizeLimit, "");
    EXPECT_EQ(readChapters(folder.path() / "Call 3.m4a").front().title, "Call 3");
    // Two at one point (set while paused) make a chapter of no length; one at
    // the very end (set while paused, then stopped) has nothing to mark.
    writeTake(folder.path() / "edges.m4a", FormatPreset::music, 1.0, {0, 24000, 24000, 48000});
    const std::vector<Chapter> expected = {
        {0.0, 0.5, "Marker 1"}, {0.5, 0.5, "Marker 2"}, {0.5, 1.0, "Marker 3"}};
    EXPECT_EQ(readChapters(folder.path() / "edges.m4a"), expected);
}

TEST(TakeMarkers, WavGetsCuePointsAfterItsAudioWithTheSizesUpdated) {
    struct Case {
        std::string name;
        std::uint64_t riffLimit;
        std::string form;
    };
    for (const Case& c : {Case{"riff", TakeFile::riffSizeLimit, "RIFF"}, Case{"rf64", 200000, "RF64"}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder.path() / "Take.wav";
        writeTake(path, FormatPreset::lossless, 2.5, {24000, 72000, 120000, 500000}, c.riffLimit);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fileBytes(path).data()), 4), c.form);
        const auto chunks = readWavChunks(path);
        ASSERT_TRUE(chunks) << "the sizes add up";
        EXPECT_EQ(chunks->dataBytes, 120000u * 6);
        EXPECT_EQ(chunks->ids.back(), "LIST");
        const std::vector<CuePoint> expected = {
            {1, 24000, "Marker 1"}, {2, 72000, "Marker 2"}, {3, 120000, "Marker 3"}};
        EXPECT_EQ(chunks->cues, expected);
        const auto audio = decodeFile(path);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->frames(), 120000u) << "the cues are not read as audio";

        // A crash after the finish leaves its recovery marker: repairing again
        // keeps the audio and the cues as they are.
        const auto before = fileBytes(path);
        const auto repaired = TakeFile::repairWav(path, {24000, 72000, 120000, 500000}, c.riffLimit);
        ASSERT_FALSE(repaired.error) << *repaired.error;
        EXPECT_DOUBLE_EQ(repaired.seconds, 2.5);
        EXPECT_EQ(fileBytes(path), before);
    }
    // No markers: the chunks of today, nothing after the data.
    TempFolder folder;
    writeTake(folder.path() / "plain.wav", FormatPreset::lossless, 1.0, {});
    const auto plain = readWavChunks(folder.path() / "plain.wav");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->ids.back(), "data");
}

TEST(TakeMarkers, RecoveredWavGetsItsMarkersAfterItsWholeFramesOnly) {
    TempFolder folder;
    const auto path = folder.path() / "Cut.wav";
    writeTake(path, FormatPreset::lossless, 2.0, {});
    // What a kill leaves: a header that lags a second behind, and part of a frame at the end.
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto layout = TakeFile::readWavLayout(fd);
        ASSERT_TRUE(layout);
        const unsigned char lagging[4] = {0x00, 0x65, 0x04, 0x00}; // one second: 288000 bytes
        const unsigned char partial[4] = {1, 2, 3, 4};
        EXPECT_EQ(::pwrite(fd, lagging, 4, layout->dataOffset + 4), 4);
        EXPECT_EQ(::pwrite(fd, partial, 4, static_cast<off_t>(std::filesystem::file_size(path))), 4);
        ::close(fd);
    }
    const auto repaired = TakeFile::repairWav(path, {48000, 96000, 96001});
    ASSERT_FALSE(repaired.error) << *repaired.error;
    EXPECT_DOUBLE_EQ(repaired.seconds, 2.0);
    const auto chunks = readWavChunks(path);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks->dataBytes, 96000u * 6);
    const std::vector<CuePoint> expected = {{1, 48000, "Marker 1"}, {2, 96000, "Marker 2"}};
    EXPECT_EQ(chunks->cues, expected) << "the marker past the audio is dropped";
    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frames(), 96000u);
}
