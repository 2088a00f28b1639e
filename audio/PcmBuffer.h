#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mavolin {

enum class SampleType { float32, int16, int32 };
enum class Interleaving { planar, interleaved };

// Describes PCM audio: rate, channels, sample type, interleaving and channel
// layout. The layout is a speaker mask in FFmpeg's bit order; 0 means the
// standard layout for the channel count (mono, stereo, ...).
class PcmFormat {
public:
    static constexpr int maxChannels = 64;

    // Absent for a rate or channel count no converter can handle.
    static std::optional<PcmFormat> make(int sampleRate, int channels,
                                         SampleType sampleType = SampleType::float32,
                                         Interleaving interleaving = Interleaving::planar,
                                         std::uint64_t channelMask = 0);

    int sampleRate() const { return sampleRate_; }
    int channelCount() const { return channels_; }
    SampleType sampleType() const { return sampleType_; }
    bool isInterleaved() const { return interleaving_ == Interleaving::interleaved; }
    std::uint64_t channelMask() const { return channelMask_; }

    // One plane per channel, or a single plane holding all channels.
    int planeCount() const { return isInterleaved() ? 1 : channels_; }
    std::size_t bytesPerSample() const;
    // Bytes one frame occupies in one plane.
    std::size_t bytesPerPlaneFrame() const;

    bool operator==(const PcmFormat&) const = default;

private:
    PcmFormat(int sampleRate, int channels, SampleType sampleType, Interleaving interleaving,
              std::uint64_t channelMask)
        : sampleRate_(sampleRate), channels_(channels), sampleType_(sampleType), interleaving_(interleaving),
          channelMask_(channelMask) {}

    int sampleRate_;
    int channels_;
    SampleType sampleType_;
    Interleaving interleaving_;
    std::uint64_t channelMask_;
};

// A block of PCM audio: frameCapacity frames of storage, of which the first
// frameLength are valid. A buffer either owns its memory or wraps memory that
// someone else owns (wrap); a wrapped buffer is only valid while that memory
// is, which is why consumers that keep audio copy it (Resampler::copy).
//
// Buffers are handed around as shared_ptr: a pass-through conversion returns
// the very same buffer. Not thread-safe; a buffer belongs to one queue at a time.
class PcmBuffer {
public:
    // Null when the storage cannot be allocated. The samples start zeroed.
    static std::shared_ptr<PcmBuffer> make(const PcmFormat& format, std::uint32_t frameCapacity);
    // Wraps planeCount() existing planes of `frames` frames each, without copying.
    static std::shared_ptr<PcmBuffer> wrap(const PcmFormat& format, std::span<void* const> planes,
                                           std::uint32_t frames);

    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;

    const PcmFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    int planeCount() const { return static_cast<int>(planes_.size()); }
    std::byte* planeData(int plane) { return planes_[static_cast<std::size_t>(plane)]; }
    const std::byte* planeData(int plane) const { return planes_[static_cast<std::size_t>(plane)]; }
    // Bytes of the whole capacity of one plane.
    std::size_t planeByteSize() const { return frameCapacity_ * format_.bytesPerPlaneFrame(); }

    // The plane as 32-bit floats; null for other sample types. For
    // interleaved data plane 0 holds all channels, frame by frame.
    float* floatChannelData(int plane);
    const float* floatChannelData(int plane) const;

private:
    PcmBuffer(const PcmFormat& format, std::uint32_t frameCapacity);

    PcmFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::unique_ptr<std::byte[]> storage_; // empty for wrapped buffers
    std::vector<std::byte*> planes_;
};

} // namespace mavolin
