/*
 * Drives a StereoMixer with short blocks and compares what reaches its sink, its level meter and
 * its frame counters with values worked out by hand. Most behaviour sits in one table: a row picks
 * a mode and a callback that pushes audio, pauses, inserts silence or flushes, and a shared loop
 * checks the result, block boundaries included. Separate tests cover the level computed for the
 * meter, pairing that goes on during a pause, and non-finite samples, which go through a real
 * encoder and decoder. Microphone audio enters as plain float vectors, application audio as PCM
 * buffers.
 */
#include "audio/StereoMixer.h"

#include "audio/AudioFileWriter.h"
#include "tests/support/DecodedAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace mavolin;
using Mode = StereoMixer::Mode;
using Samples = std::vector<float>;

namespace {

// Holds one append call. The defaulted equality compares floats exactly and has no tolerance, so
// an expected value must be the very float the mixer's arithmetic gives.
struct Block {
    Samples left, right;
    bool operator==(const Block&) const = default;
};

// GoogleTest finds this through the argument's namespace. It keeps a failed comparison readable
// where a block holds up to 12480 samples per channel.
void PrintTo(const Block& block, std::ostream* os) {
    *os << block.left.size() << " frames";
}

class RecordingSink : public AudioBlockSink {
public:
    // Samples are copied, so a recorded block does not depend on the buffer after the call.
    // Channel 1 is read unconditionally: the mixer has to deliver two channels even when its input
    // was mono.
    void append(const PcmBuffer& buffer) override {
        const auto n = buffer.frameLength();
        blocks.push_back({Samples(buffer.floatChannelData(0), buffer.floatChannelData(0) + n),
                          Samples(buffer.floatChannelData(1), buffer.floatChannelData(1) + n)});
    }
    std::vector<Block> blocks;
};

// An empty right side selects the mono format, so two empty vectors give a mono buffer of zero
// frames.
std::shared_ptr<PcmBuffer> appBlock(const Samples& left, const Samples& right = {}) {
    const auto& format = right.empty() ? StereoMixer::monoFormat() : StereoMixer::stereoFormat();
    auto buffer = PcmBuffer::make(format, static_cast<std::uint32_t>(left.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(left.size()));
    std::copy(left.begin(), left.end(), buffer->floatChannelData(0));
    if (!right.empty())
        std::copy(right.begin(), right.end(), buffer->floatChannelData(1));
    return buffer;
}

Samples ramp(std::size_t n, float scale) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = scale * static_cast<float>(i) / static_cast<float>(n);
    return s;
}

// One row of the table. The callback runs on a fresh mixer, and written lists the complete output
// in order, so an extra or differently split block fails the row.
struct MixerCase {
    const char* name;
    Mode mode;
    std::function<void(StereoMixer&)> act;
    std::vector<Block> written;
    // Kept apart from written because the two can differ: a paused mixer feeds the meter without
    // writing.
    bool meterFed;
    std::size_t pendingFrames = 0; // left in the voip FIFOs afterwards
    std::uint64_t padded = 0;      // silence the pairing gave a late side (not gaps, not the flush)
};

} // namespace

TEST(StereoMixer, ProducesTheBlocksOfEachMode) {
    const Samples up = ramp(1024, 0.5f), down = ramp(1024, -0.5f);
    const Samples mic480(480, 0.1f);
    const Samples mic300(300, 0.2f);
    const Samples app100(100, 0.6f);

    const std::vector<MixerCase> cases = {
        {"application passes stereo through",
         Mode::application,
         [&](StereoMixer& m) { m.pushApplication(*appBlock(up, down)); },
         {{up, down}},
         true},
        {"application mono serves both channels",
         Mode::application,
         [&](StereoMixer& m) { m.pushApplication(*appBlock(up)); },
         {{up, up}},
         true},
        {"application ignores the microphone",
         Mode::application,
         [&](StereoMixer& m) { m.pushMicrophone(mic480); },
         {},
         false},
        {"microphone goes on both channels",
         Mode::microphone,
         [&](StereoMixer& m) { m.pushMicrophone(up); },
         {{up, up}},
         true},
        {"microphone ignores the application",
         Mode::microphone,
         [&](StereoMixer& m) { m.pushApplication(*appBlock(up, down)); },
         {},
         false},
        {"voip pairs mic left with app folded right",
         Mode::voip,
         [&](StereoMixer& m) {
             // The two channels are averaged: (0.2 + 0.6) / 2 = 0.4 and (0.4 + 0) / 2 = 0.2.
             // Nothing can pair until the microphone delivers its two frames.
             m.pushApplication(*appBlock({0.2f, 0.4f}, {0.6f, 0.0f}));
             m.pushMicrophone(Samples{0.1f, 0.1f});
         },
         {{{0.1f, 0.1f}, {0.4f, 0.2f}}},
         true},
        {"voip waits while the microphone is at most 12000 ahead",
         Mode::voip,
         [&](StereoMixer& m) {
             // 25 * 480 is exactly 12000, which is not yet over the limit, so everything stays
             // pending and the meter stays at its floor.
             for (int i = 0; i < 25; ++i)
                 m.pushMicrophone(mic480);
         },
         {},
         false,
         12000},
        {"voip pads the stalled application once the microphone is more than 12000 ahead",
         Mode::voip,
         [&](StereoMixer& m) {
             // 26 * 480 = 12480 crosses the limit. The whole backlog is then released as one
             // block, not just the 480 frames that arrived last.
             for (int i = 0; i < 26; ++i)
                 m.pushMicrophone(mic480);
         },
         {{Samples(12480, 0.1f), Samples(12480, 0.0f)}},
         true,
         0,
         12480},
        {"voip with exactly 12000 of skew emits only the pairs",
         Mode::voip,
         [&](StereoMixer& m) {
             // 100 frames pair and 12100 - 100 = 12000 remain, so the limit applies to the lead
             // left after pairing, not to the size of the push.
             m.pushApplication(*appBlock(app100));
             m.pushMicrophone(Samples(12100, 0.1f));
         },
         {{Samples(100, 0.1f), Samples(100, 0.6f)}},
         true,
         12000},
        {"voip pads a stalled microphone the same way",
         Mode::voip,
         [&](StereoMixer& m) { m.pushApplication(*appBlock(Samples(12001, 0.6f))); },
         {{Samples(12001, 0.0f), Samples(12001, 0.6f)}},
         true,
         0,
         12001},
        {"voip flush pads the shorter side with silence",
         Mode::voip,
         [&](StereoMixer& m) {
             // The second push already writes the 100 pairs. Flush adds the remaining 200
             // microphone frames over silence, and that silence is not counted as padded.
             m.pushMicrophone(mic300);
             m.pushApplication(*appBlock(app100));
             m.flush();
         },
         {{Samples(100, 0.2f), app100}, {Samples(200, 0.2f), Samples(200, 0.0f)}},
         true},
        {"flush with nothing pending does nothing",
         Mode::voip,
         [&](StereoMixer& m) { m.flush(); },
         {},
         false},
        {"flush outside voip does nothing",
         Mode::application,
         [&](StereoMixer& m) {
             // The microphone push is discarded in this mode, so flush finds nothing pending.
             m.pushMicrophone(mic300);
             m.flush();
         },
         {},
         false},
        {"paused feeds the meter but writes nothing",
         Mode::voip,
         [&](StereoMixer& m) {
             // The two sides still pair up during the pause, which is why no frames are pending at
             // the end.
             m.setPaused(true);
             m.pushMicrophone(mic300);
             m.pushApplication(*appBlock(Samples(300, 0.6f)));
         },
         {},
         true},
        {"a gap's silence follows the audio on both channels",
         Mode::application,
         [&](StereoMixer& m) {
             m.pushApplication(*appBlock(app100));
             m.insertSilence(300);
         },
         {{app100, app100}, {Samples(300, 0.0f), Samples(300, 0.0f)}},
         true},
        {"voip: the side ahead keeps its lead across a gap",
         Mode::voip,
         [&](StereoMixer& m) {
             // After 100 pairs the microphone leads by 200. The gap queues 500 zeros on both
             // sides, so 500 more frames pair: 200 of the lead over silence, then 300 silent on
             // both sides. The last 200 zeros of the microphone stay pending, which preserves the
             // lead.
             m.pushMicrophone(mic300);
             m.pushApplication(*appBlock(app100));
             m.insertSilence(500);
         },
         {{Samples(100, 0.2f), app100},
          {Samples(200, 0.2f), Samples(200, 0.0f)},
          {Samples(300, 0.0f), Samples(300, 0.0f)}},
         true,
         200},
        {"voip: a gap shorter than the lead",
         Mode::voip,
         [&](StereoMixer& m) {
             // The application leads by 200 after the first pairs. The gap pairs 50 microphone
             // zeros with 50 frames of that lead, leaving 150 frames of 0.6 followed by 50 zeros.
             // The last push pairs 200 of its 250 frames with them, and 50 microphone frames wait.
             m.pushApplication(*appBlock(Samples(300, 0.6f)));
             m.pushMicrophone(Samples(100, 0.2f));
             m.insertSilence(50);
             m.pushMicrophone(Samples(250, 0.3f));
         },
         {{Samples(100, 0.2f), Samples(100, 0.6f)},
          {Samples(50, 0.0f), Samples(50, 0.6f)},
          {Samples(200, 0.3f),
           [] {
               Samples app(200, 0.6f); // the application's own silence, after its lead
               std::fill(app.begin() + 150, app.end(), 0.0f);
               return app;
           }()}},
         true,
         50},
        {"paused: a gap's silence is not written",
         Mode::microphone,
         [&](StereoMixer& m) {
             m.setPaused(true);
             m.insertSilence(48000);
         },
         {},
         false},
        {"empty pushes change nothing",
         Mode::voip,
         [&](StereoMixer& m) {
             // An empty push must not produce a block of zero frames either, since the sink would
             // record it as an entry.
             m.pushMicrophone(Samples{});
             m.pushApplication(*appBlock(Samples{}, Samples{}));
             m.flush();
         },
         {},
         false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<RecordingSink>();
        // The clock stands still, so elapsed time cannot change the level between the pushes and
        // the check.
        double now = 100.0;
        auto meter = std::make_shared<LevelMeter>([&] { return now; });
        StereoMixer mixer(c.mode, sink, meter);
        c.act(mixer);
        EXPECT_EQ(sink->blocks, c.written);
        EXPECT_EQ(meter->db() > LevelMeter::floorDb, c.meterFed);
        // The two FIFOs are summed, so a row does not say which side is ahead.
        EXPECT_EQ(mixer.pendingMicrophoneFrames() + mixer.pendingApplicationFrames(), c.pendingFrames);
        EXPECT_EQ(mixer.paddedFrames(), c.padded);
        // Derived from the expected blocks: writtenFrames counts inserted and padded silence along
        // with audio, and nothing that was withheld during a pause.
        std::uint64_t written = 0;
        for (const Block& block : c.written)
            written += block.left.size();
        EXPECT_EQ(mixer.writtenFrames(), written);
    }
}

// One silent channel tells the mean from a sum or a maximum. Here 4 * 1024 / 48000 is about
// 0.0853, the weight about 0.0818 and the power about 0.01022, which gives roughly -19.9 dB.
TEST(StereoMixer, MeterGetsTheMeanSquareOfBothChannelsAtTheMixerRate) {
    double now = 100.0;
    auto meter = std::make_shared<LevelMeter>([&] { return now; });
    StereoMixer mixer(Mode::application, nullptr, meter); // monitoring: no sink
    mixer.pushApplication(*appBlock(Samples(1024, 0.5f), Samples(1024, 0.0f)));

    // One feed of 1024 frames at 48 kHz with mean square (0.25 + 0) / 2.
    const double power = (1.0 - std::exp(-4.0 * 1024 / 48000)) * 0.125;
    EXPECT_NEAR(meter->db(), 10.0 * std::log10(power), 1e-4);
}

// Whether a frame is written is decided when it pairs, not when it was pushed: the first
// microphone block arrives before the pause but is dropped because its partner comes during it.
// The application side goes 1024 - 480 - 480 = 64, so the last push writes 64 pairs and leaves 480
// - 64 = 416 microphone frames.
TEST(StereoMixer, PausedMixerKeepsPairingSoResumedAudioStaysAligned) {
    auto sink = std::make_shared<RecordingSink>();
    StereoMixer mixer(Mode::voip, sink, std::make_shared<LevelMeter>());
    mixer.pushMicrophone(Samples(480, 0.1f));
    mixer.setPaused(true);
    mixer.pushApplication(*appBlock(Samples(1024, 0.6f))); // pairs 480, unwritten
    mixer.pushMicrophone(Samples(480, 0.2f));              // pairs 480 more, unwritten
    mixer.setPaused(false);
    mixer.pushMicrophone(Samples(480, 0.3f)); // 64 app frames left to pair
    ASSERT_EQ(sink->blocks.size(), 1u);
    EXPECT_EQ(sink->blocks[0], (Block{Samples(64, 0.3f), Samples(64, 0.6f)}));
    EXPECT_EQ(mixer.pendingMicrophoneFrames(), 416u);
    EXPECT_EQ(mixer.pendingApplicationFrames(), 0u);
}

// One bad sample from a source must not end an AAC take or stick the meter.
TEST(StereoMixer, NonFiniteSamplesBecomeSilenceInTheFileAndTheMeter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (Mode mode : {Mode::application, Mode::microphone, Mode::voip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        mavolin::testing::TempFolder folder;
        const auto path = folder.path() / "bad.m4a";
        auto writer = std::make_shared<AudioFileWriter>(path, FormatPreset::voice, "t", "");
        auto meter = std::make_shared<LevelMeter>();
        StereoMixer mixer(mode, writer, meter);
        // A block is 0.1 s at 48 kHz, so the ten blocks pushed below make the one second that the
        // decoded file is checked for.
        Samples tone(4800);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
        Samples bad = tone;
        bad[10] = nan;
        bad[20] = inf;
        bad[30] = -inf;
        for (int block = 0; block < 10; ++block) {
            // Only the fourth block is bad. Good audio on both sides of it shows that the writer
            // and the meter carry on afterwards.
            const Samples& samples = block == 3 ? bad : tone;
            // Both sources are pushed in each mode. A single-source mode ignores the other one,
            // and voip needs both to form pairs.
            mixer.pushApplication(*appBlock(samples, samples));
            mixer.pushMicrophone(samples);
            EXPECT_TRUE(std::isfinite(meter->db())) << "block " << block;
        }
        // Flush comes before finish, because it may still hand frames to the writer.
        mixer.flush();
        std::optional<WriterError> failed;
        writer->finish([&](std::optional<WriterError> error) { failed = std::move(error); });
        // GoogleTest evaluates the streamed message only when the check fails, so the optional
        // holds an error whenever it is dereferenced.
        EXPECT_FALSE(failed) << failed->description();
        auto audio = mavolin::testing::decodeFile(path);
        ASSERT_TRUE(audio);
        // Every block reached the file: one second, at the preset's rate.
        EXPECT_NEAR(double(audio->frames()) / audio->sampleRate, 1.0, 0.001);
        // A sine of amplitude 0.5 has a mean square of 0.125, about -9 dB, so this bound leaves
        // room for the meter's smoothing.
        EXPECT_GT(meter->db(), -20.0f);
    }
}
