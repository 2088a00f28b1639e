/*
 * Delivers silence of any length as a run of blocks from one reused buffer, so memory use does not
 * grow with the length.
 */
#include "audio/AudioBlockSink.h"

#include <algorithm>

namespace mavolin {

void AudioBlockSink::appendSilence(std::uint64_t frames) {
    constexpr std::uint64_t chunkFrames = 4800;
    const std::optional<PcmFormat> format = PcmFormat::make(48000, 2);
    if (!format || frames == 0)
        return;
    const std::shared_ptr<PcmBuffer> zeros =
        PcmBuffer::make(*format, static_cast<std::uint32_t>(std::min(frames, chunkFrames)));
    if (!zeros)
        return;
    // With a capacity of 4800, 10000 frames go out as 4800, 4800 and 400.
    while (frames > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, zeros->frameCapacity()));
        zeros->setFrameLength(n);
        append(*zeros);
        frames -= n;
    }
}

} // namespace mavolin
