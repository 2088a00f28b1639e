/*
 * Validates PCM formats and builds buffers over one or more planes. make() allocates a single
 * zeroed block and points each plane into it, while wrap() only stores the caller's pointers;
 * afterwards both kinds are used alike through planes_. A buffer from make() starts with length 0
 * and needs setFrameLength(), a wrapped one starts full.
 */
#include "audio/PcmBuffer.h"

#include <algorithm>
#include <bit>
#include <new>

namespace mavolin {

std::optional<PcmFormat> PcmFormat::make(int sampleRate, int channels, SampleType sampleType,
                                         Interleaving interleaving, std::uint64_t channelMask) {
    if (sampleRate <= 0 || channels < 1 || channels > maxChannels)
        return std::nullopt;
    // A mask must name exactly one speaker per channel: 0x3 has two bits set and fits only two
    // channels.
    if (channelMask != 0 && std::popcount(channelMask) != channels)
        return std::nullopt;
    return PcmFormat(sampleRate, channels, sampleType, interleaving, channelMask);
}

std::size_t PcmFormat::bytesPerSample() const {
    switch (sampleType_) {
    case SampleType::int16:
        return 2;
    case SampleType::float32:
    case SampleType::int32:
        return 4;
    }
    return 4;
}

// For stereo int16 this is 4 bytes interleaved, where one plane holds both channels, and 2 bytes
// planar.
std::size_t PcmFormat::bytesPerPlaneFrame() const {
    return bytesPerSample() * (isInterleaved() ? static_cast<std::size_t>(channels_) : 1);
}

PcmBuffer::PcmBuffer(const PcmFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

std::shared_ptr<PcmBuffer> PcmBuffer::make(const PcmFormat& format, std::uint32_t frameCapacity) {
    std::shared_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, frameCapacity));
    if (!buffer)
        return nullptr;
    const std::size_t planeBytes = buffer->planeByteSize();
    const auto planes = static_cast<std::size_t>(format.planeCount());
    // One block for all planes; at least one byte so that every plane pointer is valid.
    buffer->storage_.reset(new (std::nothrow) std::byte[std::max<std::size_t>(planeBytes * planes, 1)]());
    if (!buffer->storage_)
        return nullptr;
    try {
        // Reserving here, inside the try, means the push_back calls below never allocate.
        buffer->planes_.reserve(planes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Planes lie back to back: for planar stereo floats with 4096 frames, the second starts at
    // byte 16384.
    for (std::size_t p = 0; p < planes; ++p)
        buffer->planes_.push_back(buffer->storage_.get() + p * planeBytes);
    return buffer;
}

std::shared_ptr<PcmBuffer> PcmBuffer::wrap(const PcmFormat& format, std::span<void* const> planes,
                                           std::uint32_t frames) {
    // Interleaved audio must come as exactly one plane, planar audio as one per channel; any other
    // count gives null.
    if (planes.size() != static_cast<std::size_t>(format.planeCount()))
        return nullptr;
    std::shared_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, frames));
    if (!buffer)
        return nullptr;
    try {
        for (void* plane : planes)
            buffer->planes_.push_back(static_cast<std::byte*>(plane));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // storage_ stays empty, so destroying the buffer leaves the caller's memory alone.
    buffer->frameLength_ = frames;
    return buffer;
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
}

float* PcmBuffer::floatChannelData(int plane) {
    // A plane index out of range gives null as well, unlike planeData(), which does not check.
    if (format_.sampleType() != SampleType::float32 || plane < 0 || plane >= planeCount())
        return nullptr;
    return reinterpret_cast<float*>(planes_[static_cast<std::size_t>(plane)]);
}

const float* PcmBuffer::floatChannelData(int plane) const {
    // Casting const away is harmless because the other overload changes no member, and the result
    // is const again.
    return const_cast<PcmBuffer*>(this)->floatChannelData(plane);
}

} // namespace mavolin
