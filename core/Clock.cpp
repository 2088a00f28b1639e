/*
 * Reads both std::chrono clocks as fractional seconds in a double, whatever tick length each clock
 * uses.
 */
#include "core/Clock.h"

#include <chrono>

namespace mavolin {

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wallClockSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace mavolin
