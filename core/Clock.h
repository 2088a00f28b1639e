#pragma once

#include <functional>

namespace mavolin {

// The two kinds of time the program reads, each from its own clock:
//
// nowSeconds() is monotonic (seconds since an arbitrary start): every
// duration, elapsed time, meter decay, animation and blink phase is measured
// with it, so a step of the system clock never shows as a negative or jumping
// duration. Readings compare only with each other, never with dates.
double nowSeconds();

// Seconds since the Unix epoch, for dates only: file names and the log's
// date stamps.
double wallClockSeconds();

// A monotonic clock that can be replaced in tests.
using Clock = std::function<double()>;

inline Clock systemClock() {
    return &nowSeconds;
}

} // namespace mavolin
