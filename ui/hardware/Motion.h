#pragma once

#include "core/Clock.h"

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace mavolin {

// A number that eases or springs toward a target, ticking only while it moves.
// Views read value() when they paint and repaint on changed().
class AnimatedValue : public QObject {
    Q_OBJECT
public:
    explicit AnimatedValue(double initial = 0.0, QObject* parent = nullptr);

    double value() const { return value_; }
    double target() const { return target_; }
    bool isMoving() const { return ticker_.isActive(); }

    // Time from `clock` instead of the animation's own timer, so that tests
    // step it; the clock must be monotonic.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    void setImmediately(double value);
    // Jumps to where the running ease or spring is heading.
    void finish() { setImmediately(target_); }
    void easeTo(double target, double seconds, QEasingCurve::Type curve);
    // response: period of the undamped spring in seconds; dampingFraction 1 is critical.
    void springTo(double target, double response, double dampingFraction);

signals:
    void changed();

private:
    void tick();
    void startTiming();
    double secondsSinceStart() const;

    enum class Kind { ease, spring };
    Kind kind_ = Kind::ease;
    double value_;
    double target_;
    double from_ = 0.0;
    double velocity_ = 0.0;
    double seconds_ = 0.0;
    double stiffness_ = 0.0;
    double damping_ = 0.0;
    double lastElapsed_ = 0.0;
    QEasingCurve curve_;
    QElapsedTimer elapsed_;
    Clock clock_;
    double startedAt_ = 0.0;
    QTimer ticker_;
};

// A 2 Hz clock whose ticks land just after each half-second boundary of
// `clock`, so a phase read at the tick (int(2t) even or odd) is the phase of the
// whole coming half second. Each tick is scheduled afresh on a precise timer:
// a coarse timer drifting by tens of milliseconds could otherwise sample the
// same phase twice and hold a blink for a whole second.
class HalfSecondClock : public QObject {
    Q_OBJECT
public:
    explicit HalfSecondClock(Clock clock, QObject* parent = nullptr);

    void start();
    void stop();
    bool isActive() const { return timer_.isActive(); }
    // Milliseconds from clock time t to just after the next half-second boundary.
    static int delayToNextTick(double t);

signals:
    void tick();

private:
    void fire();

    Clock clock_;
    QTimer timer_;
};

} // namespace mavolin
