#include "audio/SampleRing.h"
#include "core/Ticker.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mavolin;

namespace {

// Reads whatever is waiting, in one rate's run at a time.
struct Run {
    std::uint32_t rate;
    std::vector<float> first, second;
};

std::vector<Run> readAll(SampleRing& ring, std::size_t maxFrames = 1 << 20) {
    std::vector<Run> runs;
    std::vector<float> a(maxFrames), b(maxFrames);
    std::array<float*, 2> planes{a.data(), b.data()};
    std::uint32_t rate = 0;
    while (const std::size_t n = ring.read(planes.data(), maxFrames, rate))
        runs.push_back({rate, {a.begin(), a.begin() + n}, {b.begin(), b.begin() + n}});
    return runs;
}

std::vector<float> ramp(float from, std::size_t n) {
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), from);
    return values;
}

} // namespace

TEST(SampleRing, FramesComeOutAsTheyWentInAcrossTheWrap) {
    SampleRing ring(2, 100); // 128 frames
    EXPECT_EQ(ring.capacity(), 128u);
    float next = 0;
    for (int round = 0; round < 5; ++round) {
        auto left = ramp(next, 90);
        auto right = ramp(-next - 1000, 90);
        const float* planes[] = {left.data(), right.data()};
        ASSERT_EQ(ring.write(planes, 2, 90, 48000), 90u);
        EXPECT_EQ(ring.available(), 90u);
        const auto runs = readAll(ring, 64);
        ASSERT_EQ(runs.size(), 2u) << "64 frames at most per read";
        EXPECT_EQ(runs[0].first, std::vector<float>(left.begin(), left.begin() + 64));
        EXPECT_EQ(runs[1].second, std::vector<float>(right.begin() + 64, right.end()));
        next += 90;
    }
    EXPECT_EQ(ring.droppedFrames(), 0u);
}

TEST(SampleRing, ChannelsOfTheSourceMapOntoTheRing) {
    const std::vector<float> a{1, 2, 3}, b{4, 5, 6};
    const float* planes[] = {a.data(), b.data()};
    {
        SampleRing stereo(2, 16);
        stereo.write(planes, 1, 3, 48000); // a mono source feeds both channels
        const auto runs = readAll(stereo);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].first, a);
        EXPECT_EQ(runs[0].second, a);
    }
    {
        SampleRing mono(1, 16);
        mono.write(planes, 2, 3, 48000); // a wider source gives its first channel
        std::vector<float> out(3);
        float* outPlanes[] = {out.data()};
        std::uint32_t rate = 0;
        EXPECT_EQ(mono.read(outPlanes, 16, rate), 3u);
        EXPECT_EQ(out, a);
    }
}

TEST(SampleRing, ABlockThatDoesNotFitIsDroppedWholeAndCounted) {
    SampleRing ring(1, 8);
    const auto six = ramp(0, 6);
    const float* planes[] = {six.data()};
    EXPECT_EQ(ring.write(planes, 1, 6, 48000), 6u);
    EXPECT_EQ(ring.write(planes, 1, 6, 48000), 0u);
    EXPECT_EQ(ring.droppedFrames(), 6u);
    EXPECT_EQ(ring.available(), 6u);
    readAll(ring);
    EXPECT_EQ(ring.write(planes, 1, 6, 48000), 6u) << "room again once read";
}

// How the PulseAudio streams deliver: interleaved frames, and holes the
// server reports as silence; a reader that starts over forgets the rest.
TEST(SampleRing, InterleavedFramesAndHolesComeOutAsPlanesAcrossTheWrap) {
    SampleRing ring(2, 4);
    const float a[] = {1, -1, 2, -2, 3, -3};
    ASSERT_EQ(ring.writeInterleaved(a, 2, 3, 48000), 3u);
    std::vector<float> left(4), right(4);
    float* planes[] = {left.data(), right.data()};
    std::uint32_t rate = 0;
    ASSERT_EQ(ring.read(planes, 2, rate), 2u);
    // Across the wrap; a block without room is refused whole, not overwritten.
    const float b[] = {4, -4, 5, -5, 6, -6, 7, -7};
    EXPECT_EQ(ring.writeInterleaved(b, 2, 4, 48000), 0u);
    EXPECT_EQ(ring.writeInterleaved(b, 2, 3, 48000), 3u);
    EXPECT_EQ(ring.writeSilence(1, 48000), 0u);
    EXPECT_EQ(ring.droppedFrames(), 5u);
    const auto runs = readAll(ring);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(runs[0].second, (std::vector<float>{-3, -4, -5, -6}));

    EXPECT_EQ(ring.writeSilence(2, 48000), 2u);
    EXPECT_EQ(readAll(ring).at(0).first, (std::vector<float>{0, 0}));

    ring.writeInterleaved(a, 2, 3, 44100);
    ring.clear();
    EXPECT_EQ(ring.available(), 0u);
    ring.writeInterleaved(a, 2, 1, 44100);
    ASSERT_EQ(ring.read(planes, 4, rate), 1u);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(left[0], 1.0f);
}

TEST(SampleRing, EachReadHasOneRateAndRateChangesFallBetweenReads) {
    SampleRing ring(1, 1024);
    const auto frames = ramp(0, 100);
    const float* planes[] = {frames.data()};
    ring.write(planes, 1, 100, 48000);
    ring.write(planes, 1, 50, 44100);
    ring.write(planes, 1, 30, 44100);
    ring.write(planes, 1, 10, 48000);
    const auto runs = readAll(ring);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].rate, 48000u);
    EXPECT_EQ(runs[0].first.size(), 100u);
    EXPECT_EQ(runs[1].rate, 44100u);
    EXPECT_EQ(runs[1].first.size(), 80u);
    EXPECT_EQ(runs[2].rate, 48000u);
    EXPECT_EQ(runs[2].first.size(), 10u);

    // More changes in flight than the ring keeps: the block that would be one too many is dropped.
    for (std::size_t i = 0; i < SampleRing::maxPendingRates + 1; ++i)
        ring.write(planes, 1, 1, i % 2 ? 48000 : 32000);
    EXPECT_EQ(ring.droppedFrames(), 1u);
}

TEST(SampleRing, AProducerAndAConsumerThreadPassEveryFrameInOrder) {
    SampleRing ring(2, 4096);
    constexpr std::size_t total = 2'000'000, block = 333;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::vector<float> left(block), right(block);
        for (std::size_t at = 0; at < total && !stop;) {
            const std::size_t n = std::min(block, total - at);
            for (std::size_t i = 0; i < n; ++i) {
                left[i] = static_cast<float>((at + i) % 1'000'000);
                right[i] = -left[i];
            }
            const float* planes[] = {left.data(), right.data()};
            if (ring.write(planes, 2, n, 48000) == n)
                at += n;
            else
                std::this_thread::yield(); // full: this test wants every frame, so it tries again
        }
    });
    std::vector<float> left(1000), right(1000);
    float* planes[] = {left.data(), right.data()};
    std::size_t received = 0;
    std::uint32_t rate = 0;
    // Only a lost frame keeps the count from being reached: a generous bound
    // turns that hang into a failure.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (received < total) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "frames lost: " << received << " of " << total;
            break;
        }
        const std::size_t n = ring.read(planes, 1000, rate);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(left[i], static_cast<float>((received + i) % 1'000'000)) << "frame " << received + i;
            ASSERT_EQ(right[i], -left[i]);
        }
        received += n;
        if (n == 0)
            std::this_thread::yield();
    }
    stop = true;
    producer.join();
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ring.available(), 0u);
}

// How the PulseAudio path sums several streams on libpulse's one thread:
// each stages at its own place past the readable end, and what is committed
// is their sum, silence where none of them reached, across the ring's end.
TEST(SampleRing, StagedSourcesAreSummedAndOnlyCommittedFramesAreReadable) {
    SampleRing ring(2, 16);
    const std::vector<float> a{1, 2, 3, 4}, b{10, 20, 30, 40};
    const float* stereoA[] = {a.data(), a.data()};
    const float* monoB[] = {b.data()};
    for (int round = 0; round < 5; ++round) { // 7 frames a round: the third one wraps
        ASSERT_EQ(ring.stage(0, stereoA, 2, 4), 4u);
        ASSERT_EQ(ring.stage(2, monoB, 1, 4), 4u); // a mono source feeds both channels
        EXPECT_EQ(ring.staged(), 6u);
        EXPECT_EQ(ring.available(), 0u) << "staged frames are not readable";
        ASSERT_EQ(ring.commitStaged(3, 48000), 3u);
        EXPECT_EQ(ring.staged(), 3u);
        // What stays staged keeps its place: offsets now count from the new end.
        ASSERT_EQ(ring.stage(3, monoB, 1, 1), 1u);
        ASSERT_EQ(ring.commitStaged(7 - 3, 48000), 4u);
        const auto runs = readAll(ring);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].first, (std::vector<float>{1, 2, 13, 24, 30, 40, 10})) << "round " << round;
        EXPECT_EQ(runs[0].second, runs[0].first);
    }
    // Past what was staged, a commit is silence; a stage with no room is refused whole.
    EXPECT_EQ(ring.commitStaged(2, 48000), 2u);
    EXPECT_EQ(readAll(ring).at(0).first, (std::vector<float>{0, 0}));
    EXPECT_EQ(ring.stage(14, stereoA, 2, 4), 0u);
    EXPECT_EQ(ring.droppedFrames(), 4u);
    EXPECT_EQ(ring.staged(), 0u);
}

// The consumer is woken once a batch waits, by one write to the eventfd however
// many blocks arrive before it looks; not for less, and not by a ring that has
// no wake.
TEST(SampleRing, AWakeIsRaisedOnceABatchWaitsAndOncePerLook) {
    WakeSignal wake;
    SampleRing ring(1, 4096);
    const auto block = ramp(0, 240); // 5 ms at 48 kHz
    const float* planes[] = {block.data()};
    auto pending = [&] { // what the eventfd counts, taken off it
        std::uint64_t count = 0;
        return ::read(wake.fd(), &count, sizeof count) == sizeof count ? count : 0;
    };
    ring.write(planes, 1, 240, 48000);
    EXPECT_EQ(pending(), 0u) << "no wake asked for yet";
    ring.wakeAfter(&wake, 0.02);
    ring.write(planes, 1, 240, 48000);
    ring.write(planes, 1, 240, 48000);
    EXPECT_EQ(pending(), 0u) << "15 ms wait";
    for (int i = 0; i < 3; ++i)
        ring.write(planes, 1, 240, 48000);
    EXPECT_EQ(pending(), 1u) << "20 ms and more: one raise for the burst";
    EXPECT_FALSE(wake.take()) << "taken off already";
    ring.write(planes, 1, 240, 48000);
    EXPECT_TRUE(wake.take()) << "re-armed: the batch still waits";
    readAll(ring);
    ring.write(planes, 1, 240, 48000);
    EXPECT_FALSE(wake.take()) << "a fresh batch has begun";
    // A batch of 0 wakes for any frame, a commit of staged frames too.
    ring.wakeAfter(&wake, 0);
    readAll(ring);
    ring.stage(0, planes, 1, 1);
    EXPECT_FALSE(wake.take()) << "staged, not readable";
    ring.commitStaged(1, 48000);
    EXPECT_TRUE(wake.take());
    ring.wakeAfter(nullptr, 0);
    ring.write(planes, 1, 240, 48000);
    EXPECT_FALSE(wake.take());
}
