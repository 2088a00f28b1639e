#pragma once

// Blocks of a steady tone for tests that write takes.

#include "audio/PcmBuffer.h"
#include "audio/StereoMixer.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace mavolin::testing {

// `frames` of a 440 Hz sine of peak 0.5 at 48 kHz, from frame `start` of the
// tone on, so that consecutive blocks join without a seam. `rightSign` -1
// inverts the right side, which tells the channels apart in a decoded file.
inline std::shared_ptr<PcmBuffer> toneBlock(std::uint32_t frames, std::int64_t start,
                                            float rightSign = 1.0f) {
    auto block = PcmBuffer::make(StereoMixer::stereoFormat(), frames);
    block->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(0.0576 * static_cast<double>(start + i)));
        block->floatChannelData(0)[i] = v;
        block->floatChannelData(1)[i] = rightSign * v;
    }
    return block;
}

} // namespace mavolin::testing
