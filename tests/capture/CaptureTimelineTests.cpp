// Finding the stretches a capture missed, on simulated clocks: ticks every
// 20 ms, a device that hands over blocks at its own rate.
#include "capture/CaptureTimeline.h"
#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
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
    double keptSeconds = 0; // of the loss's start, the server kept and hands over after it
    std::vector<double> gaps;
};

// The gaps (seconds) the timeline finds over the run.
std::vector<double> simulate(const Capture& run) {
    constexpr double tick = 0.02;
    CaptureTimeline timeline(0.0);
    const auto blockFrames = static_cast<std::uint64_t>(std::llround(run.blockSeconds * 48000));
    const double blockDuration = double(blockFrames) / run.deviceRate;
    const double lossEnd = run.lossAt + run.lossSeconds;
    std::uint64_t blocksSeen = 0;
    std::uint64_t waiting = 0; // in the ring
    std::uint64_t kept = 0;    // by the server
    std::vector<double> gaps;
    for (long i = 1; double(i) * tick < run.seconds; ++i) {
        const double now = double(i) * tick;
        if (now >= run.lossAt && now < lossEnd && run.ticksStop)
            continue;
        for (; double(blocksSeen + 1) * blockDuration <= now; ++blocksSeen) {
            const double completed = double(blocksSeen + 1) * blockDuration;
            if (completed < run.lossAt || completed >= lossEnd)
                waiting += blockFrames;
            else if (completed < run.lossAt + run.keptSeconds)
                kept += blockFrames;
        }
        // Handed over after the first tick since the loss.
        if (now > lossEnd + tick) {
            waiting += kept;
            kept = 0;
        }
        const std::optional<std::uint64_t> missing = timeline.missingFrames(now, {0, waiting});
        if (!missing)
            continue; // the ring is held
        if (*missing > 0) {
            gaps.push_back(double(*missing) / 48000);
            timeline.advanceAll(*missing);
        }
        timeline.advance(1, waiting);
        waiting = 0;
        timeline.settle(now);
    }
    return gaps;
}

// A device clock that drifts from the monotonic one, or hands over long
// blocks, is no gap, however long the take; a loss of more than a second is
// one gap of its length, found once, whether ticks went on or not.
TEST(CaptureTimeline, FindsLostTimeButNotDriftOrLongBlocks) {
    const std::vector<Capture> runs = {
        {"a device 0.2% slow for two hours", 7200, 47904, 1024.0 / 48000, 0, 0, false, 0, {}},
        {"a device 0.2% fast for two hours", 7200, 48096, 1024.0 / 48000, 0, 0, false, 0, {}},
        {"blocks of 0.9 s", 60, 48000, 0.9, 0, 0, false, 0, {}},
        {"stopped for 0.8 s", 30, 48000, 0.01, 10, 0.8, true, 0, {}},
        {"stopped for 1.5 s", 30, 48000, 0.01, 10, 1.5, true, 0, {1.5}},
        {"stopped for 20 s on a slow device", 60, 47904, 0.01, 10, 20, true, 0, {20}},
        {"stalled for 3 s while the ticks went on", 30, 48000, 0.01, 10, 3, false, 0, {3}},
        {"stopped for 5 s on a server that kept 1.3 s", 30, 48000, 0.01, 10, 5, true, 1.3, {3.7}},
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
