#pragma once

#include "core/Clock.h"

#include <mutex>

namespace mavolin {

// Smoothed power meter shared by the capture side (feed) and the display (db).
// A reading holds for 50 ms after the last block, then decays with tau.
class LevelMeter {
public:
    static constexpr double tau = 0.25;         // seconds
    static constexpr double holdSeconds = 0.05; // a reading holds this long before it decays
    static constexpr float floorDb = -160.0f;

    explicit LevelMeter(Clock clock = systemClock());

    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;

    // meanSquare: mean of the squared samples over all channels of the block.
    void feed(float meanSquare, long frames, double sampleRate);
    float db() const;
    void reset();

private:
    Clock clock_;
    mutable std::mutex lock_;
    double power_ = 0.0;
    double stamp_ = 0.0;
};

} // namespace mavolin
