#include "diagnostics/DebugTools.h"

#include <cstdio>

namespace mavolin::DebugTools {

void selfTest(const std::string& directory) {
    std::printf("selftest: not available yet (%s)\n", directory.c_str());
}

} // namespace mavolin::DebugTools
