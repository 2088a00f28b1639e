/*
 * Feeds generated sine tones through Resampler and checks the frame counts, samples, pitch and
 * buffer identity that come out. A tone split over several blocks is built with a running start
 * frame, so its phase continues across calls and a resampler that keeps state between blocks sees
 * one unbroken signal. Process hands back a shared buffer or null, while convertReusing hands back
 * a raw pointer, either to the input itself or to storage the resampler writes again on the next
 * call. Drain comes last, once the whole tone has been fed.
 */
#include "audio/Resampler.h"
#include "audio/StereoMixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace mavolin;

namespace {

// A buffer whose channel c holds gain[c] × sin(2π hz t), t counted from `start` frames.
std::shared_ptr<PcmBuffer> sine(const PcmFormat& format, std::uint32_t frames, double hz,
                                std::vector<float> gains, std::int64_t start = 0) {
    auto buffer = PcmBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    // Gains needs at least one entry per channel. Extra entries are ignored, so a mono format can
    // be given two.
    for (int c = 0; c < format.channelCount(); ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData(c)[i] =
                gains[static_cast<std::size_t>(c)] *
                static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) /
                                            format.sampleRate()));
    return buffer;
}

// Copies the valid frames only, up to frameLength and not frameCapacity, so two buffers of
// different capacity can compare equal.
std::vector<float> channel(const PcmBuffer& buffer, int c) {
    const float* data = buffer.floatChannelData(c);
    return {data, data + buffer.frameLength()};
}

// A null buffer adds nothing, so the result of process or drain can be passed straight in. Only
// channel 0 is kept.
void append(std::vector<float>& to, const std::shared_ptr<PcmBuffer>& buffer) {
    if (buffer)
        for (auto sample : channel(*buffer, 0))
            to.push_back(sample);
}

// A sine changes sign twice per period, so n crossings span (n - 1) / 2 periods between the first
// and the last. At 48000, 1 kHz crosses every 24 samples: 400 crossings lie 399 × 24 = 9576
// samples apart, and 199.5 × 48000 / 9576 = 1000. Fewer than three crossings give 0, which also
// keeps last - first from being zero in the division.
double zeroCrossingHz(const std::vector<float>& samples, int rate) {
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            if (!crossings)
                first = i;
            last = i;
            ++crossings;
        }
    return crossings < 3 ? 0.0 : (crossings - 1) / 2.0 * rate / static_cast<double>(last - first);
}

const PcmFormat writerFormat = *PcmFormat::make(44100, 2);
const PcmFormat stereo44k = *PcmFormat::make(44100, 2);

} // namespace

TEST(Resampler, OutputFormatPassesThroughAsTheSameBufferOrAsACopy) {
    Resampler resampler(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels);
    auto input = sine(StereoMixer::stereoFormat(), 256, 1000, {0.5f, -0.25f});

    // These two compare pointers, not samples: the very same buffer must come back.
    EXPECT_EQ(resampler.process(input), input);
    EXPECT_EQ(resampler.convertReusing(*input), input.get());

    auto copy = resampler.process(input, Resampler::Copy::always);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, input);
    EXPECT_EQ(copy->format(), input->format());
    EXPECT_EQ(copy->frameLength(), 256u);
    // The copy is sized exactly, without the 64 spare frames that a converted block gets.
    EXPECT_EQ(copy->frameCapacity(), 256u);
    EXPECT_EQ(channel(*copy, 0), channel(*input, 0));
    EXPECT_EQ(channel(*copy, 1), channel(*input, 1));

    // A copy of wrapped memory outlives that memory.
    std::vector<float> left(64, 0.125f), right(64, -0.125f);
    void* planes[] = {left.data(), right.data()};
    auto wrapped = PcmBuffer::wrap(StereoMixer::stereoFormat(), planes, 64);
    auto kept = resampler.process(wrapped, Resampler::Copy::always);
    // If the copy still pointed into the wrapped plane, its last left sample would now read 0.
    std::fill(left.begin(), left.end(), 0.0f);
    EXPECT_EQ(kept->floatChannelData(0)[63], 0.125f);
    EXPECT_EQ(kept->floatChannelData(1)[0], -0.125f);
}

TEST(Resampler, OutputCapacityIsScaledLengthPlusSixtyFour) {
    struct Case {
        PcmFormat in, out;
        std::uint32_t frames, capacity;
    };
    const Case cases[] = {
        {stereo44k, StereoMixer::stereoFormat(), 1024, 1178},  // 1024 × 48000/44100 + 64 = 1178.56
        {StereoMixer::stereoFormat(), writerFormat, 480, 505}, // 480 × 0.91875 + 64 = 505.0
    };
    for (const auto& c : cases) {
        Resampler resampler(c.out, Resampler::Downmix::firstChannels);
        // Repeated because the converter may yield a different length once it holds earlier
        // frames; the capacity has to stay the same, with its fraction cut off.
        for (int round = 0; round < 3; ++round) {
            auto output = resampler.process(sine(c.in, c.frames, 440, {0.5f, 0.5f}, round * c.frames));
            ASSERT_TRUE(output);
            EXPECT_EQ(output->frameCapacity(), c.capacity);
            EXPECT_LE(output->frameLength(), c.capacity);
            EXPECT_EQ(output->format(), c.out);
        }
    }
}

TEST(Resampler, MicrophoneDownmixMixesAllChannels) {
    const auto stereoMic = *PcmFormat::make(48000, 2);
    auto input = sine(stereoMic, 480, 1000, {0.4f, 0.2f});

    Resampler mixing(StereoMixer::monoFormat(), Resampler::Downmix::mixAll);
    auto mixed = mixing.process(input);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->frameLength(), 480u);
    // Both channels carry the same sine, so their average peaks at (0.4 + 0.2) / 2 = 0.3, which is
    // 0.75 times the left channel. Equal rates keep input and output frames one to one.
    for (std::uint32_t i = 0; i < 480; ++i)
        EXPECT_NEAR(mixed->floatChannelData(0)[i], 0.3f / 0.4f * input->floatChannelData(0)[i], 1e-6);

    Resampler firstOnly(StereoMixer::monoFormat(), Resampler::Downmix::firstChannels);
    auto left = firstOnly.process(input);
    ASSERT_TRUE(left);
    EXPECT_EQ(channel(*left, 0), channel(*input, 0));

    // A mono source fills both channels of a stereo target at full level.
    auto mono =
        sine(*PcmFormat::make(48000, 1, SampleType::float32, Interleaving::interleaved), 480, 1000, {0.5f});
    Resampler upmix(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels);
    auto both = upmix.process(mono);
    ASSERT_TRUE(both);
    EXPECT_EQ(channel(*both, 0), channel(*mono, 0));
    EXPECT_EQ(channel(*both, 1), channel(*mono, 0));
}

TEST(Resampler, ConverterFollowsTheSourceRateWhenItChanges) {
    // One resampler serves all the stretches, and 44100 comes round again at the end, so a return
    // to an earlier rate is covered too.
    Resampler resampler(StereoMixer::monoFormat(), Resampler::Downmix::mixAll);
    const auto at44k = *PcmFormat::make(44100, 2);
    const auto at48k = *PcmFormat::make(48000, 2, SampleType::float32, Interleaving::planar, 0);
    const auto at96k = *PcmFormat::make(96000, 1);

    // Each stretch is 0.2 s of a 1 kHz tone; whatever rate it comes at, it must
    // leave as 1 kHz at 48 kHz, about 9 600 frames.
    for (const auto& format : {at44k, at48k, at96k, at44k}) {
        std::vector<float> out;
        // Ten milliseconds: 441, 480 or 960 frames, twenty times over.
        const auto block = static_cast<std::uint32_t>(format.sampleRate() / 100);
        for (std::uint32_t start = 0; start < block * 20; start += block)
            append(out, resampler.process(sine(format, block, 1000, {0.5f, 0.5f}, start)));
        // Nothing is drained between stretches, so the tolerance leaves room for frames still held
        // in the filter.
        EXPECT_NEAR(static_cast<double>(out.size()), 9600.0, 64.0) << format.sampleRate();
        EXPECT_NEAR(zeroCrossingHz(out, 48000), 1000.0, 2.0) << format.sampleRate();
    }
}

TEST(Resampler, BlockByBlockOutputEqualsOneShotOutput) {
    const std::uint32_t total = 44100;
    std::vector<float> oneShot;
    {
        Resampler resampler(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels);
        append(oneShot, resampler.process(sine(stereo44k, total, 440, {0.5f, 0.5f})));
        // The drain brings out the tail the filter holds back; without it the count would fall
        // short of 48000.
        append(oneShot, resampler.drain());
    }
    std::vector<float> blocks;
    {
        Resampler resampler(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels);
        for (std::uint32_t start = 0; start < total; start += 441)
            append(blocks, resampler.process(sine(stereo44k, 441, 440, {0.5f, 0.5f}, start)));
        append(blocks, resampler.drain());
    }
    // The same through the resampler's own output buffer, in blocks that grow
    // and shrink, so that it is regrown and partly overwritten.
    std::vector<float> reused;
    {
        Resampler resampler(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels);
        static constexpr std::uint32_t sizes[] = {441, 7, 4410, 1, 2000};
        std::size_t next = 0;
        for (std::uint32_t start = 0; start < total;) {
            // The five sizes add up to 6859, so six rounds cover 41154 frames. The last 2946 go as
            // 441, 7 and a 4410 cut down to 2498.
            const std::uint32_t n = std::min(sizes[next++ % std::size(sizes)], total - start);
            const PcmBuffer* out = resampler.convertReusing(*sine(stereo44k, n, 440, {0.5f, 0.5f}, start));
            ASSERT_TRUE(out);
            // Copied out before the next call overwrites the buffer. The temporary input is
            // already gone here, which does no harm because the formats differ and the result is
            // not the input.
            const auto samples = channel(*out, 0);
            reused.insert(reused.end(), samples.begin(), samples.end());
            start += n;
        }
        append(reused, resampler.drain());
    }
    EXPECT_NEAR(static_cast<double>(oneShot.size()), 48000.0, 1.0);
    // Fatal on a mismatch, since the loop below indexes all three vectors by the length of
    // oneShot.
    ASSERT_EQ(blocks.size(), oneShot.size());
    ASSERT_EQ(reused.size(), oneShot.size());
    for (std::size_t i = 0; i < oneShot.size(); ++i) {
        ASSERT_NEAR(blocks[i], oneShot[i], 1e-6) << "frame " << i;
        ASSERT_NEAR(reused[i], oneShot[i], 1e-6) << "frame " << i;
    }
}

namespace {

// Frames convertReusing yields for ten seconds of `format` in 1024-frame blocks at `stretch`.
std::uint64_t stretchedFrames(const PcmFormat& format, double stretch) {
    Resampler resampler(StereoMixer::monoFormat(), Resampler::Downmix::mixAll);
    resampler.setStretch(stretch);
    const auto rate = static_cast<std::uint32_t>(format.sampleRate());
    std::uint64_t frames = 0;
    // Only whole blocks are fed: 468 at 48000 and 430 at 44100, with the remainder of the ten
    // seconds left out.
    for (std::uint32_t at = 0; at + 1024 <= 10 * rate; at += 1024) {
        // Held in a variable so that it lives until frameLength is read; a temporary would leave
        // the returned pointer dangling.
        const auto in = sine(format, 1024, 440, {0.5f, 0.5f}, at); // may come back as the output
        const PcmBuffer* out = resampler.convertReusing(*in);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A null
        // therefore counts as 0 frames below.
        EXPECT_NE(out, nullptr);
        frames += out ? out->frameLength() : 0;
    }
    return frames;
}

} // namespace

// The stretch changes the length by its ratio, in the output format too, and
// keeps the tone whole: no frame dropped or repeated makes a click.
TEST(Resampler, StretchLengthensOrShortensByItsRatio) {
    const PcmFormat mono = StereoMixer::monoFormat();
    const PcmFormat stereo44 = *PcmFormat::make(44100, 2);
    struct Case {
        const PcmFormat* format;
        double stretch;
    } cases[] = {{&mono, 0}, {&mono, 200e-6}, {&mono, -200e-6}, {&mono, 1000e-6}, {&stereo44, -500e-6}};
    const std::uint64_t plain = stretchedFrames(mono, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stretch);
        // The whole blocks of ten seconds, at 48 kHz; the filter holds back a few.
        const double blocks = std::floor(10.0 * c.format->sampleRate() / 1024);
        // For mono at 200e-6 this is 479232 × 1.0002, about 479327.8.
        const double expected = blocks * 1024 * 48000 / c.format->sampleRate() * (1 + c.stretch);
        // Centred 16 below the expected length, this accepts from 32 frames too few up to the
        // exact length. The smallest stretch shifts the length by about 96 frames, so a stretch
        // that was ignored would fail.
        EXPECT_NEAR(static_cast<double>(stretchedFrames(*c.format, c.stretch)), expected - 16, 16.0);
    }
    // Exactly 468 × 1024: no frame is held back.
    EXPECT_EQ(plain, 479232u); // passes through untouched without a stretch
}
