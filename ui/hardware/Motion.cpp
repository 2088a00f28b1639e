/*
 * Drives animated values and a half-second tick from Qt timers. The timers only decide when to
 * look: progress is computed from measured time, so a late tick changes the smoothness and not the
 * speed. An ease computes its value directly from the elapsed fraction, while a spring integrates
 * position and velocity from one tick to the next.
 */
#include "ui/hardware/Motion.h"

#include <cmath>
#include <numbers>

namespace mavolin {

AnimatedValue::AnimatedValue(double initial, QObject* parent)
    : QObject(parent), value_(initial), target_(initial) {
    ticker_.setInterval(16);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &AnimatedValue::tick);
}

void AnimatedValue::setImmediately(double value) {
    ticker_.stop();
    velocity_ = 0.0;
    target_ = value;
    // The target and velocity are already final here, so a listener sees a settled state; no
    // signal is sent if the value stays the same.
    if (value_ != value) {
        value_ = value;
        emit changed();
    }
}

void AnimatedValue::easeTo(double target, double seconds, QEasingCurve::Type curve) {
    // Asking again for the target already being approached must not restart the motion, so callers
    // may repeat the call freely.
    if (target == target_ && (isMoving() || value_ == target))
        return;
    if (seconds <= 0.0) {
        setImmediately(target);
        return;
    }
    kind_ = Kind::ease;
    from_ = value_;
    target_ = target;
    seconds_ = seconds;
    curve_ = QEasingCurve(curve);
    startTiming();
    ticker_.start();
}

void AnimatedValue::springTo(double target, double response, double dampingFraction) {
    if (target == target_ && (isMoving() || value_ == target))
        return;
    kind_ = Kind::spring;
    target_ = target;
    // Turns the period into the constants of a spring of unit mass. A response of 0.5 s with
    // damping fraction 1 gives omega 12.57, stiffness 157.9 and damping 25.1. `response` must be
    // above zero. velocity_ is left alone, so a spring retargeted in motion carries its speed on.
    const double omega = 2.0 * std::numbers::pi / response;
    stiffness_ = omega * omega;
    damping_ = 2.0 * dampingFraction * omega;
    lastElapsed_ = 0.0;
    startTiming();
    ticker_.start();
}

void AnimatedValue::startTiming() {
    if (clock_)
        startedAt_ = clock_();
    else
        elapsed_.start();
}

double AnimatedValue::secondsSinceStart() const {
    return clock_ ? clock_() - startedAt_ : double(elapsed_.nsecsElapsed()) / 1e9;
}

void AnimatedValue::tick() {
    const double now = secondsSinceStart();
    if (kind_ == Kind::ease) {
        const double t = std::min(1.0, now / seconds_);
        value_ = from_ + (target_ - from_) * curve_.valueForProgress(t);
        if (t >= 1.0) {
            value_ = target_;
            ticker_.stop();
        }
    } else {
        // Small fixed sub-steps keep the spring stable whatever the timer jitter.
        double remaining = std::min(now - lastElapsed_, 0.1);
        // Time beyond the 0.1 s cap is dropped, not caught up: after a 0.5 s stall the spring
        // advances by 0.1 s.
        lastElapsed_ = now;
        while (remaining > 0.0) {
            const double h = std::min(remaining, 0.002);
            velocity_ += (stiffness_ * (target_ - value_) - damping_ * velocity_) * h;
            value_ += velocity_ * h;
            remaining -= h;
        }
        // Both tests are needed, since a spring crossing its target is near it but still fast.
        if (std::abs(target_ - value_) < 1e-4 && std::abs(velocity_) < 1e-3) {
            value_ = target_;
            velocity_ = 0.0;
            ticker_.stop();
        }
    }
    emit changed();
}

HalfSecondClock::HalfSecondClock(Clock clock, QObject* parent) : QObject(parent), clock_(std::move(clock)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &HalfSecondClock::fire);
}

int HalfSecondClock::delayToNextTick(double t) {
    // 5 ms past the boundary: far enough that the tick reads the new phase.
    const double next = (std::floor(2.0 * t) + 1.0) / 2.0;
    return std::max(1, int(std::ceil((next - t) * 1000.0)) + 5);
}

void HalfSecondClock::start() {
    timer_.start(delayToNextTick(clock_()));
}

void HalfSecondClock::stop() {
    timer_.stop();
}

void HalfSecondClock::fire() {
    // Rescheduling comes before the signal so that a listener calling stop() has the last word.
    timer_.start(delayToNextTick(clock_()));
    emit tick();
}

} // namespace mavolin
