#include "capture/pulse/SampleRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mavolin::pulse {
namespace {

std::vector<float> drain(SampleRing& ring, std::size_t frames) {
    std::vector<float> out;
    ring.consume(frames, [&](std::size_t, const float* frame) { out.insert(out.end(), frame, frame + 2); });
    return out;
}

TEST(SampleRing, KeepsFramesInOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
    SampleRing ring(4, 2);
    const float a[] = {1, -1, 2, -2, 3, -3};
    EXPECT_EQ(ring.write(a, 3), 3u);
    EXPECT_EQ(drain(ring, 2), (std::vector<float>{1, -1, 2, -2}));
    // Wraps: one frame left at the end, three more written across the wrap.
    const float b[] = {4, -4, 5, -5, 6, -6, 7, -7};
    EXPECT_EQ(ring.write(b, 4), 3u); // room for three: the fourth is refused, not overwritten
    EXPECT_EQ(ring.available(), 4u);
    EXPECT_EQ(ring.writeSilence(1), 0u);
    EXPECT_EQ(drain(ring, 10), (std::vector<float>{3, -3, 4, -4, 5, -5, 6, -6}));
    EXPECT_EQ(ring.writeSilence(2), 2u);
    EXPECT_EQ(drain(ring, 10), (std::vector<float>{0, 0, 0, 0}));
}

// One writer and one reader on their own threads, as libpulse's thread and the pump.
TEST(SampleRing, HandsEveryFrameAcrossThreadsWithoutLoss) {
    SampleRing ring(64, 2);
    constexpr int total = 50000;
    std::thread writer([&] {
        int next = 0;
        while (next < total) {
            const float frame[2] = {float(next), float(-next)};
            if (ring.write(frame, 1) == 1)
                ++next;
            else
                std::this_thread::yield();
        }
    });
    int expected = 0;
    bool ordered = true;
    while (expected < total) {
        const std::size_t taken = ring.consume(16, [&](std::size_t, const float* frame) {
            ordered = ordered && frame[0] == float(expected) && frame[1] == float(-expected);
            ++expected;
        });
        if (taken == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(ordered);
}

} // namespace
} // namespace mavolin::pulse
