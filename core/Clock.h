#pragma once

#include <functional>

namespace mavolin {

// The one absolute-time clock: seconds since the Unix epoch as a double. Every
// place that reads a time (meter stamps, log, blink phases, timing of starts)
// uses it, so readings from different parts compare directly.
double nowSeconds();

// A clock that can be replaced in tests.
using Clock = std::function<double()>;

inline Clock systemClock() {
    return &nowSeconds;
}

} // namespace mavolin
