#include "audio/CaptureFeed.h"

#include "audio/StereoMixer.h"
#include "tests/support/DecodedAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace mavolin;
using mavolin::testing::toneAmplitude;
using mavolin::testing::toneFrequency;

namespace {

// Keeps every sample the mixer produces.
class CollectingSink : public AudioBlockSink {
public:
    void append(const PcmBuffer& block) override {
        left.insert(left.end(), block.floatChannelData(0), block.floatChannelData(0) + block.frameLength());
        right.insert(right.end(), block.floatChannelData(1), block.floatChannelData(1) + block.frameLength());
    }
    std::vector<float> left, right;
};

// Writes `seconds` of a server's cycles of `frames`: channel c carries
// gains[c] × a tone of `hz`, continuing from `position`.
std::int64_t writeTone(CaptureFeed& feed, std::uint32_t rate, std::uint32_t frames, double seconds, double hz,
                       const std::vector<float>& gains, std::int64_t position = 0) {
    std::vector<std::vector<float>> planes(gains.size(), std::vector<float>(frames));
    std::vector<const float*> pointers;
    for (const auto& plane : planes)
        pointers.push_back(plane.data());
    const auto total = static_cast<std::int64_t>(seconds * rate);
    for (std::int64_t done = 0; done < total; done += frames) {
        for (std::size_t c = 0; c < gains.size(); ++c)
            for (std::uint32_t i = 0; i < frames; ++i)
                planes[c][i] = gains[c] * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                                      double(position + done + i) / rate));
        feed.write(pointers.data(), static_cast<std::uint32_t>(gains.size()), frames, rate);
    }
    return position + total;
}

} // namespace

TEST(CaptureFeed, ApplicationAudioReachesTheMixerAtItsRateAcrossARateChange) {
    auto sink = std::make_shared<CollectingSink>();
    StereoMixer mixer(StereoMixer::Mode::application, sink, nullptr);
    CaptureFeed feed(CaptureFeed::Side::application, 2);
    // Silence alone is no signal.
    writeTone(feed, 48000, 480, 0.1, 440, {0.0f, 0.0f});
    feed.drainInto(mixer);
    EXPECT_FALSE(feed.sawSignal());

    // Cycles of a 44.1 kHz graph, then of a 48 kHz one; several drains' worth each.
    for (int drain = 0; drain < 5; ++drain) {
        writeTone(feed, 44100, 441, 0.2, 440, {0.5f, 0.25f});
        feed.drainInto(mixer);
    }
    const std::size_t at48k = sink->left.size();
    std::int64_t position = 0;
    for (int drain = 0; drain < 5; ++drain) {
        position = writeTone(feed, 48000, 1024, 0.2, 1000, {0.5f, 0.25f}, position);
        feed.drainInto(mixer);
    }
    EXPECT_TRUE(feed.sawSignal());
    EXPECT_EQ(feed.droppedFrames(), 0u);
    // Whole cycles: 0.1 s, 1 s converted from 44.1 kHz, 5 × 10 cycles of 1024
    // frames, less what the converter still holds at the change.
    EXPECT_NEAR(static_cast<double>(sink->left.size()), 4800 + 48000 + 5 * 10 * 1024, 100.0);
    EXPECT_NEAR(toneFrequency(sink->left, 48000, 4800 + 4800, at48k - 4800), 440.0, 2.0);
    EXPECT_NEAR(toneAmplitude(sink->right, 4800 + 4800, at48k - 4800), 0.25, 0.01);
    EXPECT_NEAR(toneFrequency(sink->right, 48000, at48k + 4800, sink->right.size()), 1000.0, 2.0);
    EXPECT_NEAR(toneAmplitude(sink->left, at48k + 4800, sink->left.size()), 0.5, 0.01);
}

TEST(CaptureFeed, MicrophoneChannelsAreMixedToMonoAndWhatTheRingCannotHoldIsCounted) {
    auto sink = std::make_shared<CollectingSink>();
    StereoMixer mixer(StereoMixer::Mode::microphone, sink, nullptr);
    CaptureFeed feed(CaptureFeed::Side::microphone, 2);
    writeTone(feed, 48000, 1024, 1.0, 660, {0.8f, 0.0f});
    feed.drainInto(mixer);
    ASSERT_NEAR(static_cast<double>(sink->left.size()), 48000.0, 1024.0);
    // The mean of the device's channels, on both sides.
    EXPECT_NEAR(toneAmplitude(sink->left, 4800, sink->left.size()), 0.4, 0.01);
    EXPECT_EQ(sink->left, sink->right);

    // A consumer that does not come for far longer than the ring holds loses
    // the blocks that do not fit, whole, and only those.
    sink->left.clear();
    writeTone(feed, 48000, 1024, 2 * CaptureFeed::ringSeconds + 1, 660, {0.8f, 0.0f});
    EXPECT_GT(feed.droppedFrames(), 0u);
    feed.drainInto(mixer);
    EXPECT_EQ(static_cast<double>(sink->left.size() + feed.droppedFrames()),
              std::ceil((2 * CaptureFeed::ringSeconds + 1) * 48000 / 1024) * 1024);
}

namespace {

class NullSink : public AudioBlockSink {
public:
    void append(const PcmBuffer&) override {}
};

// The microphone's skew over `seconds` of a VoIP take whose microphone runs
// 300 ppm fast (blocks of 1024, drained with the application's every 20 ms):
// how far its level moved from the start's, in ms, and what the mixer padded.
std::pair<double, std::uint64_t> microphoneDrift(bool correct, double seconds) {
    StereoMixer mixer(StereoMixer::Mode::voip, std::make_shared<NullSink>(), nullptr);
    mixer.setDriftCorrection(correct);
    CaptureFeed application(CaptureFeed::Side::application, 2), microphone(CaptureFeed::Side::microphone, 1);
    std::vector<float> block(1024, 0.25f);
    const float* planes[2] = {block.data(), block.data()};
    double micMade = 0, appMade = 0, startLevel = 0, endLevel = 0;
    const auto ticks = static_cast<long>(seconds * 50);
    for (long tick = 1; tick <= ticks; ++tick) {
        for (micMade += 960 * 1.0003; micMade >= 1024; micMade -= 1024)
            microphone.write(planes, 1, 1024, 48000);
        for (appMade += 960; appMade >= 480; appMade -= 480)
            application.write(planes, 2, 480, 48000);
        microphone.drainInto(mixer);
        application.drainInto(mixer);
        const double skew = (static_cast<double>(mixer.pendingMicrophoneFrames()) -
                             static_cast<double>(mixer.pendingApplicationFrames())) /
                            48.0;
        if (tick > 50 && tick <= 550) // seconds 1 to 11
            startLevel += skew / 500;
        if (tick > ticks - 500)
            endLevel += skew / 500;
    }
    return {endLevel - startLevel, mixer.paddedFrames()};
}

} // namespace

// With drift correction on, the microphone's converter takes the mixer's
// stretch: six minutes 300 ppm apart end where they began, not 108 ms apart.
TEST(CaptureFeed, MicrophoneFollowsTheMixersDriftCorrection) {
    const auto [plainDrift, plainPadded] = microphoneDrift(false, 360);
    EXPECT_NEAR(plainDrift, 108.0, 12.0);
    EXPECT_EQ(plainPadded, 0u);
    const auto [drift, padded] = microphoneDrift(true, 360);
    EXPECT_LT(std::fabs(drift), 5.0);
    EXPECT_EQ(padded, 0u);
}
