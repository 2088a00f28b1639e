#include "core/Ticker.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace mavolin;
using namespace std::chrono_literals;

namespace {

// A generous guard: only a fault keeps the condition from holding.
bool waitUntil(const std::function<bool()>& condition) {
    return testsupport::waitUntil(condition, 30.0);
}

} // namespace

// A tick that comes late is followed by the next one an interval later, never
// by a burst that makes up for the ticks it missed.
TEST(Ticker, ALateTickIsNotMadeUpFor) {
    const Ticker::TimePoint due{10s};
    struct Case {
        const char* what;
        Ticker::Duration ranAt;
        Ticker::Duration next;
    };
    for (const Case& c : {Case{"on time", 10s, 11s}, Case{"a little late", 10s + 400ms, 11s},
                          Case{"late by more than an interval", 13s + 500ms, 14s + 500ms}}) {
        EXPECT_EQ(Ticker::nextDue(due, Ticker::TimePoint{c.ranAt}, 1s), Ticker::TimePoint{c.next}) << c.what;
    }
}

// With the periodic tick an hour away, each raise of the wake ticks at once,
// and the ticker that is destroyed mid-wait ends without waiting for its hour.
TEST(Ticker, ARaisedWakeTicksAtOnceAndDestructionEndsTheWait) {
    auto wake = std::make_shared<WakeSignal>();
    std::atomic<int> ticks{0};
    {
        Ticker ticker(
            "ticker-test", 1h, [&] { ++ticks; }, wake);
        for (int raised = 1; raised <= 3; ++raised) {
            wake->raise();
            ASSERT_TRUE(waitUntil([&] { return ticks.load() == raised; })) << raised;
        }
    }
    EXPECT_EQ(ticks.load(), 3);
}

TEST(Ticker, TicksOnItsOwnAndNeverAfterItsDestructorReturned) {
    std::atomic<int> ticks{0};
    auto ticker = std::make_unique<Ticker>("ticker-test", 1ms, [&] { ++ticks; });
    EXPECT_TRUE(waitUntil([&] { return ticks.load() >= 3; }));
    ticker.reset();
    const int atEnd = ticks.load();
    std::this_thread::sleep_for(20ms); // room for a stray tick, were there one
    EXPECT_EQ(ticks.load(), atEnd);
}

// Raises before the waiter looks are one wake-up; taking it re-arms.
TEST(WakeSignal, RaisesCoalesceUntilTheWaiterTakesThem) {
    WakeSignal wake;
    EXPECT_FALSE(wake.take());
    for (int i = 0; i < 3; ++i)
        wake.raise();
    EXPECT_TRUE(wake.take());
    EXPECT_FALSE(wake.take()) << "one wake-up for three raises";
    wake.raise();
    EXPECT_TRUE(wake.take());
}
