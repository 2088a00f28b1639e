#include "ui/meter/NeedlePhysics.h"

#include <algorithm>

namespace mavolin {

double NeedlePhysics::step(double now, double target) {
    constexpr double firstFrame = 1.0 / 60.0;
    // A paused meter resumes with one long gap; treating it as 50 ms keeps the
    // integration stable and the needle from jumping.
    constexpr double longestFrame = 0.05;
    constexpr double stiffness = 100.0;
    constexpr double damping = 17.0;
    constexpr double rebound = -0.25;

    const double dt = lastTime_ ? now - *lastTime_ : firstFrame;
    lastTime_ = now;
    const double h = dt <= 0.0 ? 0.0 : std::min(dt, longestFrame) / 4.0;

    for (int i = 0; i < 4; ++i) {
        velocity_ += (stiffness * (target - position_) - damping * velocity_) * h;
        position_ += velocity_ * h;
        if (position_ < restStop) {
            position_ = restStop;
            velocity_ *= rebound;
        } else if (position_ > pegStop) {
            position_ = pegStop;
            velocity_ *= rebound;
        }
    }
    return position_;
}

} // namespace mavolin
