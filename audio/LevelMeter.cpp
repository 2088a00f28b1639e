/*
 * Keeps an exponentially smoothed mean power under a lock. feed() blends each block in by its
 * duration, and db() works out the decay at reading time without storing it.
 */
#include "audio/LevelMeter.h"

#include <cmath>

namespace mavolin {

LevelMeter::LevelMeter(Clock clock) : clock_(std::move(clock)) {}

void LevelMeter::feed(float meanSquare, long frames, double sampleRate) {
    if (frames <= 0)
        return;
    // A block of 4800 frames at 48000 Hz lasts 0.1 s: alpha is exp(-0.4), about 0.67, so the block
    // weighs about 0.33.
    const double alpha = std::exp(-(static_cast<double>(frames) / sampleRate) / tau);
    std::lock_guard guard(lock_);
    const double now = clock_();
    double base = power_;
    // Applies the decay db() has been showing since the hold ended, so the level does not jump
    // back up.
    if (now - stamp_ > holdSeconds)
        base = power_ * std::exp(-((now - stamp_) - holdSeconds) / tau);
    power_ = base + (1.0 - alpha) * (static_cast<double>(meanSquare) - base);
    stamp_ = clock_();
}

float LevelMeter::db() const {
    std::lock_guard guard(lock_);
    double p = power_;
    const double dt = clock_() - stamp_;
    if (dt > holdSeconds)
        p *= std::exp(-(dt - holdSeconds) / tau);
    // 1e-16 is -160 dB, the floor; the test also keeps zero away from the logarithm.
    if (p > 1e-16)
        return static_cast<float>(10.0 * std::log10(p));
    return floorDb;
}

void LevelMeter::reset() {
    std::lock_guard guard(lock_);
    power_ = 0.0;
    stamp_ = 0.0;
}

} // namespace mavolin
