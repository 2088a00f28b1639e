#include "audio/AudioFileWriter.h"
#include "audio/BufferedFileWriter.h"
#include "audio/StereoMixer.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ToneBlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace mavolin;
using mavolin::testing::decodeFile;
using mavolin::testing::TempFolder;

namespace {

// The tone with its right side inverted, which keeps the channels apart in a decoded file.
std::shared_ptr<PcmBuffer> toneBlock(std::uint32_t frames, std::int64_t start) {
    return mavolin::testing::toneBlock(frames, start, -1.0f);
}

// A disk that hangs until the test lets it go; counts what reached it.
class HangingSink : public AudioFileSink {
public:
    void append(const PcmBuffer& block) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return free_; });
        frames_ += block.frameLength();
    }
    void finish(const Completion& completion) override {
        finished_ = true;
        completion(std::nullopt);
    }
    std::optional<WriterError> failure() const override { return std::nullopt; }
    const std::filesystem::path& path() const override { return path_; }

    void release() {
        std::lock_guard lock(mutex_);
        free_ = true;
        released_.notify_all();
    }
    std::int64_t frames() const { return frames_; }
    bool finished() const { return finished_; }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
    std::int64_t frames_ = 0; // writer queue only, read after finish
    bool finished_ = false;
    std::filesystem::path path_ = "/nonexistent/hanging.wav";
};

// In a child: records a tone under a file size limit until the writer
// reports the write error, finishes, prints both outcomes and exits.
[[noreturn]] void recordUntilTheLimit(const std::filesystem::path& path, FormatPreset preset, rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::mutex mutex;
    std::condition_variable told;
    std::optional<WriterError> failure;
    {
        BufferedFileWriter writer(std::make_shared<AudioFileWriter>(path, preset, "Limited", ""),
                                  [&](const WriterError& error) {
                                      std::lock_guard lock(mutex);
                                      failure = error;
                                      told.notify_all();
                                  });
        // Real-time pace is not needed: the buffer holds 10 s, so write in
        // bursts and let the writer catch up.
        for (std::int64_t at = 0; at < 48000 * 60; at += 4800) {
            writer.append(*toneBlock(4800, at));
            std::unique_lock lock(mutex);
            if (told.wait_for(lock, std::chrono::milliseconds(20), [&] { return failure.has_value(); }))
                break;
        }
        std::optional<WriterError> finished;
        writer.finish([&](std::optional<WriterError> error) { finished = std::move(error); });
        std::fprintf(stderr, "failure=[%s] finish=[%s]\n", failure ? failure->description().c_str() : "none",
                     finished ? finished->description().c_str() : "ok");
    }
    std::exit(failure ? 0 : 1);
}

} // namespace

TEST(BufferedFileWriter, BlocksOfAnyLengthReachTheFileWholeAndInOrder) {
    TempFolder folder;
    const auto path = folder.path() / "batched.wav";
    std::int64_t position = 0;
    {
        BufferedFileWriter writer(
            std::make_shared<AudioFileWriter>(path, FormatPreset::lossless, "Batched", ""),
            [](const WriterError& error) { ADD_FAILURE() << error.description(); });
        // Around the batch size, across it and many batches at once.
        for (const std::uint32_t frames : {1u, 480u, 4799u, 4800u, 4801u, 1u, 9607u, 24000u, 333u}) {
            writer.append(*toneBlock(frames, position));
            position += frames;
        }
        std::optional<WriterError> finished;
        writer.finish([&](std::optional<WriterError> error) { finished = std::move(error); });
        EXPECT_FALSE(finished);
    }
    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->frames(), static_cast<std::size_t>(position));
    const auto expected = toneBlock(static_cast<std::uint32_t>(position), 0);
    for (std::size_t i = 0; i < audio->frames(); ++i) {
        ASSERT_NEAR(audio->samples[0][i], expected->floatChannelData(0)[i], 1.0 / (1 << 22)) << "frame " << i;
        ASSERT_NEAR(audio->samples[1][i], expected->floatChannelData(1)[i], 1.0 / (1 << 22)) << "frame " << i;
    }
}

// A stretch of silence far longer than the buffer is queued without filling
// it, and lands in the file in its place.
TEST(BufferedFileWriter, SilenceLongerThanTheBufferTakesNoRoomInIt) {
    TempFolder folder;
    const auto path = folder.path() / "gap.wav";
    constexpr std::int64_t silence = 48000 * 30;
    {
        BufferedFileWriter writer(
            std::make_shared<AudioFileWriter>(path, FormatPreset::lossless, "Gap", ""),
            [](const WriterError& error) { ADD_FAILURE() << error.description(); }, 0.1);
        writer.append(*toneBlock(480, 0));
        writer.appendSilence(silence);
        writer.append(*toneBlock(4000, 480));
        std::optional<WriterError> finished;
        writer.finish([&](std::optional<WriterError> error) { finished = std::move(error); });
        EXPECT_FALSE(finished);
    }
    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->frames(), static_cast<std::size_t>(480 + silence + 4000));
    const auto before = toneBlock(480, 0);
    const auto after = toneBlock(4000, 480);
    EXPECT_NEAR(audio->samples[0][479], before->floatChannelData(0)[479], 1.0 / (1 << 22));
    EXPECT_EQ(audio->samples[0][480], 0.0f);
    EXPECT_EQ(audio->samples[1][480 + silence - 1], 0.0f);
    EXPECT_NEAR(audio->samples[1][480 + silence + 7], after->floatChannelData(1)[7], 1.0 / (1 << 22));
}

TEST(BufferedFileWriter, AStalledDiskFailsOnceWhenTheBufferIsFullAndKeepsWhatWasBuffered) {
    auto sink = std::make_shared<HangingSink>();
    std::vector<WriterError> failures;
    std::mutex failuresMutex;
    // 0.1 s of buffer: 4800 frames.
    BufferedFileWriter writer(
        sink,
        [&](const WriterError& error) {
            std::lock_guard lock(failuresMutex);
            failures.push_back(error);
        },
        0.1);
    // The capture side goes on while the disk hangs: none of these waits.
    for (int i = 0; i < 30; ++i)
        writer.append(*toneBlock(480, i * 480));
    {
        std::lock_guard lock(failuresMutex);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].description(),
                  "The recording file could not be finished: The disk could not keep up with the recording.");
    }
    EXPECT_EQ(writer.failure(), BufferedFileWriter::stalled());

    sink->release();
    std::optional<WriterError> finishError;
    writer.finish([&](std::optional<WriterError> error) { finishError = std::move(error); });
    EXPECT_FALSE(finishError);
    EXPECT_TRUE(sink->finished());
    // Everything that fitted in the buffer before it overflowed reached the disk.
    EXPECT_EQ(sink->frames(), 4800);
}

TEST(BufferedFileWriterDeathTest, AFileSizeLimitEndsTheTakeAtOnceAndTheFileKeepsTheAudioBeforeIt) {
    // Forked (the default style), so that the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const char* name : {"limited.m4a", "limited.wav"}) {
        SCOPED_TRACE(name);
        TempFolder folder;
        const auto path = folder.path() / name;
        const auto preset = path.extension() == ".wav" ? FormatPreset::lossless : FormatPreset::music;
        // 256 kbit/s AAC or 288 kB/s PCM: a limit a few seconds in.
        const rlim_t limit = preset == FormatPreset::lossless ? 1'000'000 : 100'000;
        EXPECT_EXIT(recordUntilTheLimit(path, preset, limit), ::testing::ExitedWithCode(0),
                    "failure=\\[The recording file could not be finished: File too large\\] "
                    "finish=\\[The recording file could not be finished: File too large\\]");
        const auto audio = decodeFile(path);
        ASSERT_TRUE(audio);
        EXPECT_GE(audio->frames(), 48000u * 2);
        EXPECT_LE(std::filesystem::file_size(path), limit);
    }
}
