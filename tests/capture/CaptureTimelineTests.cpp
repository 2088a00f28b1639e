// Finding the stretches a capture missed, on simulated clocks: ticks every
// 20 ms, a device that hands over blocks at its own rate.
#include "capture/CaptureTimeline.h"
#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace mavolin {
namespace {

struct Capture {
    const char* name;
    double seconds;
    double deviceRate;   // frames per second of the monotonic clock
    double blockSeconds; // the device hands over blocks this long
    double lossAt = 0;   // the device's blocks completed in [lossAt, lossAt + lossSeconds) are lost
    double lossSeconds = 0;
    bool ticksStop = false; // the process is stopped too: no tick in that time
    std::vector<double> gaps;
};

// The gaps (seconds) the timeline finds over the run.
std::vector<double> simulate(const Capture& run) {
    constexpr double tick = 0.02;
    CaptureTimeline timeline(0.0);
    const auto blockFrames = static_cast<std::uint64_t>(std::llround(run.blockSeconds * 48000));
    const double blockDuration = double(blockFrames) / run.deviceRate;
    std::uint64_t blocksSeen = 0;
    std::vector<double> gaps;
    for (long i = 1; double(i) * tick < run.seconds; ++i) {
        const double now = double(i) * tick;
        const bool inLoss = now >= run.lossAt && now < run.lossAt + run.lossSeconds;
        if (inLoss && run.ticksStop)
            continue;
        std::uint64_t waiting = 0;
        for (; double(blocksSeen + 1) * blockDuration <= now; ++blocksSeen) {
            const double completed = double(blocksSeen + 1) * blockDuration;
            if (!(completed >= run.lossAt && completed < run.lossAt + run.lossSeconds))
                waiting += blockFrames;
        }
        if (const std::uint64_t missing = timeline.missingFrames(now, {0, waiting})) {
            gaps.push_back(double(missing) / 48000);
            timeline.advanceAll(missing);
        }
        timeline.advance(1, waiting);
        timeline.settle(now);
    }
    return gaps;
}

// A device clock that drifts from the monotonic one, or hands over long
// blocks, is no gap, however long the take; a loss of more than a second is
// one gap of its length, found once, whether ticks went on or not.
TEST(CaptureTimeline, FindsLostTimeButNotDriftOrLongBlocks) {
    const std::vector<Capture> runs = {
        {"a device 0.2% slow for two hours", 7200, 47904, 1024.0 / 48000, 0, 0, false, {}},
        {"a device 0.2% fast for two hours", 7200, 48096, 1024.0 / 48000, 0, 0, false, {}},
        {"blocks of 0.9 s", 60, 48000, 0.9, 0, 0, false, {}},
        {"stopped for 0.8 s", 30, 48000, 0.01, 10, 0.8, true, {}},
        {"stopped for 1.5 s", 30, 48000, 0.01, 10, 1.5, true, {1.5}},
        {"stopped for 20 s on a slow device", 60, 47904, 0.01, 10, 20, true, {20}},
        {"stalled for 3 s while the ticks went on", 30, 48000, 0.01, 10, 3, false, {3}},
    };
    for (const Capture& run : runs) {
        SCOPED_TRACE(run.name);
        const std::vector<double> gaps = simulate(run);
        ASSERT_EQ(gaps.size(), run.gaps.size());
        for (std::size_t i = 0; i < gaps.size(); ++i)
            EXPECT_NEAR(gaps[i], run.gaps[i], 0.03); // a block and a tick either way
    }
}

TEST(CaptureTimeline, DescribesAGapTheSameInEveryLocale) {
    testsupport::ScopedCommaLocale comma;
    ASSERT_TRUE(comma.active());
    EXPECT_EQ(CaptureTimeline::describeGap(961440, 595200),
              "capture gap: 20.03 s of silence inserted at 00:00:12.40");
    // Hours, and a position that rounds up into the next minute.
    EXPECT_EQ(CaptureTimeline::describeGap(48000, (3723 * 100 + 45) * 480),
              "capture gap: 1.00 s of silence inserted at 01:02:03.45");
    EXPECT_EQ(CaptureTimeline::describeGap(48001, 59999 * 48 - 1),
              "capture gap: 1.00 s of silence inserted at 00:01:00.00");
}

} // namespace
} // namespace mavolin
