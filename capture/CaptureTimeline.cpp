/*
 * Compares received audio with the clock and turns an unusual shortfall into a number of silent
 * frames. At a tick, missingFrames judges the lag before the rings are drained, and settle
 * afterwards records the new lag. That recorded lag is the baseline for the next ticks.
 */
#include "capture/CaptureTimeline.h"

#include "core/NumberText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mavolin {

void CaptureTimeline::advanceAll(std::uint64_t frames) {
    for (std::uint64_t& side : frames_)
        side += frames;
}

double CaptureTimeline::lagFrames(double now, std::uint64_t progress) const {
    return (now - startedAt_) * sampleRate - static_cast<double>(progress);
}

std::optional<std::uint64_t> CaptureTimeline::missingFrames(double now, std::array<std::uint64_t, 2> waiting,
                                                            bool ending) {
    // Before any audio has moved there is no baseline, so a late tick holds nothing.
    if (now - lastTick_ > gapSeconds && settled_)
        resumedAt_ = now;
    lastTick_ = now;
    const bool resumed = resumedAt_.has_value();
    if (resumed && !ending && now - *resumedAt_ < resumeSeconds)
        return std::nullopt;
    resumedAt_.reset();
    if (!settled_ || (waiting[0] == 0 && waiting[1] == 0 && !resumed))
        return 0;
    const std::uint64_t reached = std::max(frames_[0] + waiting[0], frames_[1] + waiting[1]);
    // With a usual lag of 2400 frames, a lag of 962400 yields 960000 frames, 20 s of silence.
    const double behind = lagFrames(now, reached) - usualLag_;
    if (!(behind > gapSeconds * sampleRate))
        return 0;
    return static_cast<std::uint64_t>(std::llround(behind));
}

void CaptureTimeline::settle(double now) {
    // Without new audio the baseline must stay, or a stall would be absorbed into it tick by tick
    // and never measured.
    if (progress() == settledAt_)
        return;
    settledAt_ = progress();
    usualLag_ = lagFrames(now, settledAt_);
    settled_ = true;
}

std::string CaptureTimeline::describeGap(std::uint64_t frames, std::uint64_t atFrame) {
    const std::uint64_t centiseconds = (atFrame * 100 + sampleRate / 2) / sampleRate;
    char at[48];
    std::snprintf(at, sizeof at, "%02llu:%02llu:%02llu.%02llu",
                  static_cast<unsigned long long>(centiseconds / 360000),
                  static_cast<unsigned long long>(centiseconds / 6000 % 60),
                  static_cast<unsigned long long>(centiseconds / 100 % 60),
                  static_cast<unsigned long long>(centiseconds % 100));
    return "capture gap: " + fixedText(static_cast<double>(frames) / sampleRate, 2) +
           " s of silence inserted at " + at;
}

} // namespace mavolin
