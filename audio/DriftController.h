#pragma once

#include <cstdint>

namespace mavolin {

// Keeps one side of a VoIP take at the pace of the other when their devices
// run on clocks a little apart (50-200 ppm is common: 0.2-0.7 s an hour).
// The reference side's frames are the time axis; the input is how far the
// corrected side runs ahead of it now (the mixer's FIFO difference), the
// output a small stretch for the corrected side's converter.
//
// Each side arrives in blocks, so the skew seen at a drain saws by up to a
// block and its mean wanders as the two block rhythms beat; the middle of its
// range over a window does not. A slow, critically damped PI loop on that
// holds the skew at its level over the first seconds, and the stretch moves
// by at most maxSlewPerSecond, so the correction is never heard. A jump in
// the skew is a gap, not a clock: the loop keeps its rate estimate and holds
// the new level from then on.
//
// Not thread-safe: the mixer's queue only.
class DriftController {
public:
    // Frames per second of the time axis.
    static constexpr double sampleRate = 48000.0;
    // The largest stretch: a larger difference is no clock drift.
    static constexpr double maxCorrection = 1000e-6;
    // How fast the stretch may change, per second of the reference.
    static constexpr double maxSlewPerSecond = 50e-6;
    // A skew that moves by more than this at once is a gap (0.1 s): more
    // than the blocks of both sides' streams ever make it saw.
    static constexpr double jumpFrames = 4800.0;
    // The window whose range gives one reading of the skew.
    static constexpr double windowSeconds = 2.0;
    // How long the readings are averaged into the level held, after the start or a gap.
    static constexpr double settleSeconds = 8.0;
    // The readings' low-pass, in seconds: a real server's blocks come late
    // by a few ms now and then, which no window's range escapes.
    static constexpr double readingSmoothingSeconds = 8.0;
    // The loop's natural frequency (rad/s): it settles within a few minutes.
    static constexpr double naturalFrequency = 0.015;

    // skewFrames: how far the corrected side is ahead now; elapsedFrames:
    // the reference frames since the last update.
    void update(double skewFrames, double elapsedFrames);
    // Holds the skew's level anew from the next update on (a side was padded).
    void reanchor() { anchored_ = false; }

    // The stretch for the corrected side: -200e-6 makes 200 ppm fewer frames.
    double correction() const { return correction_; }
    // The level held, in frames.
    double heldSkew() const { return setpoint_; }

private:
    void anchor(double skewFrames);
    // One window's reading, `seconds` long: into the level, or into the loop.
    void read(double reading, double seconds);

    bool anchored_ = false;
    double settled_ = 0; // seconds of readings in the level, up to settleSeconds
    double setpoint_ = 0;
    double reading_ = 0;
    double smoothed_ = 0; // the readings, low-passed
    // The window being read.
    double low_ = 0, high_ = 0, windowTime_ = 0;
    double integral_ = 0; // the loop's estimate of the clocks' difference
    double target_ = 0;   // where the stretch is heading
    double correction_ = 0;
};

} // namespace mavolin
