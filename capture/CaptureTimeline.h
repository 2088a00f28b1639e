#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace mavolin {

// How far a capture's audio has come against the monotonic clock, to find the
// stretches it missed: the process was stopped (a debugger, a frozen desktop)
// or the server stalled, and neither the server's blocks nor the silence
// filler stood for that time.
//
// The audio always lags the clock a little (the server's buffering, the
// drain's pace), and the lag drifts with the device's clock: the usual lag is
// the one after the last tick that moved audio. A gap is the capture falling
// behind that by more than gapSeconds. Sides are indexed as the session's
// rings: 0 the microphone, 1 the application; the capture has come as far as
// its side that is furthest on (the mixer pads the other).
//
// Threads: the capture queue only.
class CaptureTimeline {
public:
    static constexpr double gapSeconds = 1.0;
    // After a tick that came late (the process was stopped), how long the
    // rings are left to fill before the gap is measured: a server that kept
    // audio meanwhile hands it over within this time.
    static constexpr double resumeSeconds = 0.25;
    static constexpr int sampleRate = 48000;

    explicit CaptureTimeline(double startedAt = 0) : startedAt_(startedAt), lastTick_(startedAt) {}

    // Mixer frames a side received: captured, filled in or inserted.
    void advance(int side, std::uint64_t frames) { frames_.at(static_cast<std::size_t>(side)) += frames; }
    // Silence inserted on every side at once.
    void advanceAll(std::uint64_t frames);
    // At a tick, before the rings are drained (`waiting` frames per side in
    // them): the silence that brings the capture back to its usual lag when it
    // has fallen further behind than gapSeconds, else 0; nothing while the
    // rings are to be held, for resumeSeconds after a tick that came late (the
    // process did not run). A stall is measured once, when it ends: when
    // audio waits again or that time is over. `ending`: the capture stops now,
    // the rings are never held.
    std::optional<std::uint64_t> missingFrames(double now, std::array<std::uint64_t, 2> waiting,
                                               bool ending = false);
    // At the end of a tick: after a tick that moved audio, its lag is the usual one.
    void settle(double now);

    // "capture gap: 20.03 s of silence inserted at 00:00:12.40", the same in every locale.
    static std::string describeGap(std::uint64_t frames, std::uint64_t atFrame);

private:
    double lagFrames(double now, std::uint64_t progress) const;
    std::uint64_t progress() const { return std::max(frames_[0], frames_[1]); }

    double startedAt_;
    double lastTick_;
    std::array<std::uint64_t, 2> frames_{0, 0};
    std::optional<double> resumedAt_; // a late tick's time, while the rings are held
    bool settled_ = false;            // a tick has moved audio: the usual lag is known
    double usualLag_ = 0;             // frames
    std::uint64_t settledAt_ = 0;     // progress() when it was measured
};

} // namespace mavolin
