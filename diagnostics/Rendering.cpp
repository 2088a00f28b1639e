#include "diagnostics/DebugTools.h"

#include <cstdio>

namespace mavolin::DebugTools {

void snapshot(const std::string& path, bool recording, bool paused) {
    std::printf("snapshot: not available yet (%s, recording=%s, paused=%s)\n", path.c_str(),
                recording ? "true" : "false", paused ? "true" : "false");
}

void renderIcon(const std::string& path) {
    std::printf("render-icon: not available yet (%s)\n", path.c_str());
}

} // namespace mavolin::DebugTools
