/*
 * Checks a level meter's rise, hold, decay and floor against values worked out by hand. A settable
 * clock drives the decay between readings, while a block's frame count and rate set how far one
 * feed moves the level, so no test has to sleep.
 */
#include "audio/LevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace mavolin;

namespace {

struct ManualClock {
    double now = 1000.0;
    Clock clock() {
        // Reads through this object, so it must outlive the meter and stay where it is.
        return [this] { return now; };
    }
};

} // namespace

TEST(LevelMeter, NewMeterReadsTheFloor) {
    ManualClock t;
    LevelMeter meter(t.clock());
    EXPECT_EQ(meter.db(), -160.0f);
}

TEST(LevelMeter, OneBlockRisesByOneTimeConstantStepThenDecaysAfterTheHold) {
    ManualClock t;
    LevelMeter meter(t.clock());
    meter.feed(1.0f, 4800, 48000.0);
    // 4800 frames last 0.1 s, and 0.1 / 0.25 s gives the exponent 0.4.
    EXPECT_NEAR(meter.db(), 10.0 * std::log10(1.0 - std::exp(-0.4)), 1e-4);
    EXPECT_NEAR(meter.db(), -4.819, 1e-3);

    t.now += 0.04; // within the hold
    EXPECT_NEAR(meter.db(), -4.819, 1e-3);

    t.now += 0.26; // 0.30 s after the block
    // The 0.25 s beyond a 0.05 s hold is one time constant, which costs 4.343 dB: -4.819 becomes
    // -9.162.
    EXPECT_NEAR(meter.db(), -9.162, 1e-3);
    EXPECT_NEAR(meter.db(), -9.162, 1e-3) << "reading must not change the stored power";
}

TEST(LevelMeter, ContinuousFullScaleSineConvergesToMinusThreeDb) {
    ManualClock t;
    LevelMeter meter(t.clock());
    for (int i = 0; i < 400; ++i) { // 4 s of 10 ms blocks
        meter.feed(0.5f, 480, 48000.0);
        t.now += 0.01;
    }
    // A full-scale sine has a mean square of 0.5; 4 s is 16 time constants, so the remainder is
    // negligible.
    EXPECT_NEAR(meter.db(), -3.0103, 1e-3);
}

TEST(LevelMeter, EmptyOrNegativeBlocksChangeNothing) {
    ManualClock t;
    LevelMeter meter(t.clock());
    meter.feed(1.0f, 4800, 48000.0);
    t.now += 0.30;
    const float before = meter.db();
    meter.feed(1.0f, 0, 48000.0);
    meter.feed(1.0f, -10, 48000.0);
    // The stamp did not move either: the reading keeps decaying from the old block.
    EXPECT_FLOAT_EQ(meter.db(), before);
}

TEST(LevelMeter, NewBlockStartsFromTheDecayedValue) {
    ManualClock t;
    LevelMeter meter(t.clock());
    meter.feed(1.0f, 4800, 48000.0);
    t.now += 0.30;
    meter.feed(0.0f, 1, 48000.0); // an almost zero-length block of silence
    // Starting from the stored, undecayed power would read about -4.82 here.
    EXPECT_NEAR(meter.db(), -9.162, 1e-2);
}

TEST(LevelMeter, ResetDropsToTheFloorAndTheNextFeedStartsFromZero) {
    ManualClock t;
    LevelMeter meter(t.clock());
    meter.feed(1.0f, 48000, 48000.0);
    meter.reset();
    EXPECT_EQ(meter.db(), -160.0f);
    meter.feed(1.0f, 4800, 48000.0);
    EXPECT_NEAR(meter.db(), -4.819, 1e-3);
}

TEST(LevelMeter, ZerosDriveTheReadingDownToTheFloor) {
    ManualClock t;
    LevelMeter meter(t.clock());
    meter.feed(1.0f, 4800, 48000.0);
    float previous = meter.db();
    for (int i = 0; i < 100; ++i) {
        // Each feed alone takes off about 1.74 dB, so a hundred pass -160.
        meter.feed(0.0f, 4800, 48000.0);
        t.now += 0.1;
        const float now = meter.db();
        EXPECT_LE(now, previous);
        previous = now;
    }
    EXPECT_EQ(previous, -160.0f);
}
