/*
 * Puts a PcmBuffer view around one cycle of float planes, rebuilding the cached format only when
 * the rate or channel count differs from the last cycle.
 */
#include "capture/ServerPlanes.h"

#include <algorithm>
#include <span>

namespace mavolin {

std::shared_ptr<PcmBuffer> wrapServerPlanes(std::optional<PcmFormat>& format, const float* const* planes,
                                            std::uint32_t channels, std::uint32_t frames,
                                            std::uint32_t sampleRate) {
    if (channels < 1 || frames == 0)
        return nullptr;
    // A switch from 48000 Hz to 44100 Hz with two channels rebuilds the format once; a failed
    // make() leaves it empty, so the next cycle tries again.
    if (!format || format->sampleRate() != int(sampleRate) || format->channelCount() != int(channels)) {
        format = PcmFormat::make(int(sampleRate), int(channels));
        if (!format)
            return nullptr;
    }
    // Readers of the wrapped buffer only read the planes.
    void* wrapped[PcmFormat::maxChannels];
    const std::uint32_t planeCount = std::min<std::uint32_t>(channels, PcmFormat::maxChannels);
    for (std::uint32_t c = 0; c < planeCount; ++c)
        wrapped[c] = const_cast<float*>(planes[c]);
    return PcmBuffer::wrap(*format, std::span<void* const>(wrapped, planeCount), frames);
}

} // namespace mavolin
