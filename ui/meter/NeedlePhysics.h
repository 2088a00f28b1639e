#pragma once

#include <optional>

namespace mavolin {

// A moving-coil needle: unit mass on a spring (stiffness 100 s^-2, damping
// 17 s^-1) that rebounds off its two stops with a quarter of its speed.
// Positions: 0 is the "-20" mark, 1 the "+3" mark.
class NeedlePhysics {
public:
    static constexpr double restStop = -0.045;
    static constexpr double pegStop = 1.06;

    // now: frame time in seconds; target: the position the needle is pulled toward.
    double step(double now, double target);

    double position() const { return position_; }
    double velocity() const { return velocity_; }
    std::optional<double> lastTime() const { return lastTime_; }

private:
    double position_ = restStop;
    double velocity_ = 0.0;
    std::optional<double> lastTime_;
};

} // namespace mavolin
