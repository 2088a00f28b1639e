#pragma once

#include "capture/AudioServer.h"

#include <memory>

namespace mavolin {

// The backend for this session's sound server, the one place that names the
// backends. audioServer() calls it once.
std::unique_ptr<AudioServer> makeSessionAudioServer();

} // namespace mavolin
