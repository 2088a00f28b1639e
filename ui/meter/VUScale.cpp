/*
 * Converts levels in decibels to needle positions, and positions to angles and points on a dial
 * proportioned to its size.
 */
#include "ui/meter/VUScale.h"

#include "ui/meter/NeedlePhysics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mavolin::VUScale {

// Positions are linear in amplitude, not in decibels, so equal decibel steps widen toward the loud
// end.
double markPosition(double vu) {
    return (std::pow(10.0, vu / 20.0) - minAmp) / (maxAmp - minAmp);
}

double needlePosition(double db) {
    // The meter reads dBFS; the printed 0 VU sits at -12 dBFS.
    const double p = markPosition(db + 12.0);
    return std::min(std::max(p, NeedlePhysics::restStop), NeedlePhysics::pegStop);
}

double angleDegrees(double position) {
    return 100.0 * position - 50.0;
}

Geometry geometry(double width, double height) {
    return {0.4 * width, 0.5 * width, 0.34 * height + 0.4 * width};
}

Point pointAt(const Geometry& g, double position, double r) {
    // Angles are measured from straight up, from -50° at position 0 to 50° at 1; y grows downward,
    // hence the subtracted cosine.
    const double theta = angleDegrees(position) * std::numbers::pi / 180.0;
    return {g.pivotX + r * std::sin(theta), g.pivotY - r * std::cos(theta)};
}

} // namespace mavolin::VUScale
