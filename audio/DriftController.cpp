/*
 * Turns skew measurements into a slowly moving stretch. update() collects the lowest and highest
 * skew of a window, and read() takes the midpoint, first into the held level and later into the PI
 * loop that sets the target. The correction then creeps toward that target on every update that
 * does not anchor.
 */
#include "audio/DriftController.h"

#include <algorithm>
#include <cmath>

namespace mavolin {

// Leaves integral_, target_ and correction_ alone, so the clock estimate survives a gap.
void DriftController::anchor(double skewFrames) {
    anchored_ = true;
    settled_ = 0;
    setpoint_ = reading_ = smoothed_ = low_ = high_ = skewFrames;
    windowTime_ = 0;
}

void DriftController::update(double skewFrames, double elapsedFrames) {
    // Compared with the last window's reading, not with the previous call's skew.
    if (!anchored_ || std::fabs(skewFrames - reading_) > jumpFrames) {
        anchor(skewFrames);
        return;
    }
    const double dt = std::max(elapsedFrames, 0.0) / sampleRate;
    low_ = std::min(low_, skewFrames);
    high_ = std::max(high_, skewFrames);
    windowTime_ += dt;
    if (windowTime_ >= windowSeconds) {
        read((low_ + high_) / 2, windowTime_);
        low_ = high_ = skewFrames;
        windowTime_ = 0;
    }
    const double slew = maxSlewPerSecond * dt;
    correction_ += std::clamp(target_ - correction_, -slew, slew);
}

void DriftController::read(double reading, double seconds) {
    reading_ = reading;
    if (settled_ < settleSeconds) {
        settled_ += seconds;
        // With 2 s windows the weights are 1, 1/2, 1/3 and 1/4, so the first reading fully
        // replaces the anchoring value.
        setpoint_ += (reading - setpoint_) * seconds / settled_; // the mean so far
        smoothed_ = setpoint_;
        return;
    }
    smoothed_ += (reading - smoothed_) * seconds / (readingSmoothingSeconds + seconds);
    const double error = (smoothed_ - setpoint_) / sampleRate; // seconds ahead
    // Critically damped: error'' + 2w error' + w^2 error = 0 once the drift is constant.
    integral_ = std::clamp(integral_ + naturalFrequency * naturalFrequency * error * seconds, -maxCorrection,
                           maxCorrection);
    target_ = std::clamp(-(2 * naturalFrequency * error + integral_), -maxCorrection, maxCorrection);
}

} // namespace mavolin
