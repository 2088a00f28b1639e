#include "ui/meter/NeedlePhysics.h"
#include "ui/meter/VUScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace mavolin;

namespace {
constexpr double zeroMarkTarget = 0.6856946711255223;
}

TEST(NeedlePhysics, FirstStepAdvancesOneSixtiethWhateverTheClockReads) {
    // Four semi-implicit Euler sub-steps of 1/240 s from rest toward 1.0, worked out by hand.
    for (double now : {0.0, -5.0, 1.7e9}) {
        NeedlePhysics needle;
        EXPECT_DOUBLE_EQ(needle.step(now, 1.0), -0.028142432962774674) << now;
        EXPECT_DOUBLE_EQ(needle.velocity(), 1.558170757696538) << now;
        EXPECT_EQ(needle.lastTime(), now);
    }
}

TEST(NeedlePhysics, StepAtOrBeforeTheLastTimeOnlyMovesTheClock) {
    NeedlePhysics needle;
    needle.step(10.0, 1.0);
    needle.step(10.02, 1.0);
    const double position = needle.position();
    const double velocity = needle.velocity();
    for (double now : {10.02, 9.0}) {
        EXPECT_EQ(needle.step(now, 0.0), position) << now;
        EXPECT_EQ(needle.velocity(), velocity) << now;
        EXPECT_EQ(needle.lastTime(), now);
    }
}

TEST(NeedlePhysics, LongGapActsAsFiftyMilliseconds) {
    NeedlePhysics paused;
    NeedlePhysics reference;
    paused.step(0.0, 0.8);
    reference.step(0.0, 0.8);
    paused.step(4.0, 0.8); // the meter's clock was stopped for four seconds
    reference.step(0.05, 0.8);
    EXPECT_EQ(paused.position(), reference.position());
    EXPECT_EQ(paused.velocity(), reference.velocity());
}

TEST(NeedlePhysics, SettlesOnTheZeroMarkWithASmallOvershoot) {
    NeedlePhysics needle;
    double highest = needle.position();
    for (int frame = 0; frame < 180; ++frame)
        highest = std::max(highest, needle.step(frame / 60.0, zeroMarkTarget));
    EXPECT_GT(highest, zeroMarkTarget);
    EXPECT_LT(highest, zeroMarkTarget + 0.02);
    EXPECT_NEAR(needle.position(), zeroMarkTarget, 1e-4);
}

TEST(NeedlePhysics, PegStopsTheNeedleAndSendsItBackAtAQuarterOfItsSpeed) {
    // Driven at the peg from rest, the needle overshoots into it during frame 30.
    // Worked out by hand from the model: a needle that merely stopped there
    // would read 1.06 with no speed; one without a peg would pass 1.06.
    NeedlePhysics needle;
    for (int frame = 0; frame < 30; ++frame)
        EXPECT_LE(needle.step(frame / 60.0, NeedlePhysics::pegStop), NeedlePhysics::pegStop);
    needle.step(30 / 60.0, NeedlePhysics::pegStop);
    EXPECT_NEAR(needle.position(), 1.0598804751054833, 1e-9);
    EXPECT_NEAR(needle.velocity(), -0.028685974683997528, 1e-9);

    // The rest stop holds the needle from the other side.
    for (int frame = 31; frame < 150; ++frame)
        EXPECT_GE(needle.step(frame / 60.0, -1.0), NeedlePhysics::restStop);
    EXPECT_EQ(needle.position(), NeedlePhysics::restStop);
}

TEST(VUScale, MapsMeterReadingsToNeedleTargets) {
    const std::pair<double, double> cases[] = {
        {-160.0, -0.045},        // the meter's floor rests the needle
        {-39.76, -0.045},        // just below the rest stop
        {-32.0, 0.0},            // "-20" on the scale
        {-12.0, zeroMarkTarget}, // 0 VU
        {-9.0, 1.0},             // "+3"
        {-8.0, 1.06},            // beyond +3 the needle is held at the peg
        {20.0, 1.06},
    };
    for (const auto& [db, expected] : cases)
        EXPECT_NEAR(VUScale::needlePosition(db), expected, 1e-6) << db << " dB";
    const double between = VUScale::needlePosition(-36.0);
    EXPECT_GT(between, -0.045);
    EXPECT_LT(between, 0.0);
}

TEST(VUScale, PlacesMarksAndAnglesOnTheArc) {
    EXPECT_NEAR(VUScale::markPosition(-20), 0.0, 1e-12);
    EXPECT_NEAR(VUScale::markPosition(0), 0.6857, 1e-4);
    EXPECT_NEAR(VUScale::markPosition(3), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(VUScale::zeroMark, zeroMarkTarget);
    EXPECT_NEAR(VUScale::angleDegrees(VUScale::markPosition(-20)), -50.0, 1e-9);
    EXPECT_NEAR(VUScale::angleDegrees(VUScale::markPosition(0)), 18.57, 0.01);
    EXPECT_NEAR(VUScale::angleDegrees(VUScale::markPosition(3)), 50.0, 1e-9);

    // On a 260 × 78 dial the pivot sits below the window and +3 lies right of centre.
    const auto g = VUScale::geometry(260, 78);
    EXPECT_DOUBLE_EQ(g.radius, 104);
    EXPECT_DOUBLE_EQ(g.pivotY, 0.34 * 78 + 104);
    const auto top = VUScale::pointAt(g, 0.5, g.radius);
    EXPECT_NEAR(top.x, 130, 1e-9);
    EXPECT_NEAR(top.y, g.pivotY - 104, 1e-9);
    EXPECT_GT(VUScale::pointAt(g, 1.0, g.radius).x, 130);
}
