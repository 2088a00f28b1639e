#pragma once

#include "audio/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace mavolin {

// Wraps one cycle of the server's float planes as a PcmBuffer without copying.
// `format` caches the format of the previous cycle so that a steady stream
// builds it once. Absent when the cycle is empty or its format unusable. The
// buffer is only valid during the server's process callback.
std::shared_ptr<PcmBuffer> wrapServerPlanes(std::optional<PcmFormat>& format, const float* const* planes,
                                            std::uint32_t channels, std::uint32_t frames,
                                            std::uint32_t sampleRate);

} // namespace mavolin
