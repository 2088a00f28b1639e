#include "diagnostics/DebugTools.h"

#include <cstdio>

namespace mavolin::DebugTools {

void tapTest(std::int32_t pid, double seconds, const std::string& output) {
    std::printf("taptest: not available yet (pid %d, %g s, %s)\n", pid, seconds, output.c_str());
}

void sessionTest(const std::string& bundleID, bool voip, double seconds, const std::string& output) {
    std::printf("sessiontest: not available yet (%s, voip=%s, %g s, %s)\n", bundleID.c_str(),
                voip ? "true" : "false", seconds, output.c_str());
}

} // namespace mavolin::DebugTools
