#pragma once

#include "audio/PcmBuffer.h"

#include <memory>
#include <optional>

struct SwrContext;

namespace mavolin {

// Converts PCM buffers of any rate, channel count or layout into one fixed
// output format. One converter lives across calls, so consecutive buffers of a
// stream are filtered continuously; it is rebuilt when the source format changes
// (its buffered tail is discarded then).
//
// Channel mapping when the counts differ:
// - to fewer channels with Downmix::mixAll: to mono, the mean of all source
//   channels; otherwise FFmpeg's standard downmix, scaled so it cannot clip;
// - to fewer channels with Downmix::firstChannels: the first source channels;
// - from mono: the one channel on every output channel.
//
// Not thread-safe: each instance belongs to its owner's serial queue.
class Resampler {
public:
    enum class Downmix { firstChannels, mixAll };
    enum class Copy { never, always };

    Resampler(PcmFormat outFormat, Downmix downmix);
    ~Resampler();

    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    const PcmFormat& outFormat() const { return outFormat_; }

    // Stretches what convertReusing yields by `ratio` (+200e-6: 200 ppm more
    // frames), changing the converter's step, not dropping or repeating
    // frames. Once set, the stream keeps going through the converter even in
    // the output format, so that its delay never changes mid-stream.
    void setStretch(double ratio);
    double stretch() const { return stretch_; }

    // A buffer already in the output format comes back as is (Copy::never) or
    // as a copy (Copy::always, for input memory that is reused after the call).
    // Otherwise a new buffer in the output format, possibly of 0 frames while
    // the converter fills its filter. Null on failure; the block is lost.
    std::shared_ptr<PcmBuffer> process(const std::shared_ptr<PcmBuffer>& buffer, Copy copy = Copy::never);
    // Same, for a buffer the caller keeps: the result is always a new buffer.
    std::shared_ptr<PcmBuffer> convert(const PcmBuffer& buffer);
    // Same conversion without an allocation per call: the result is the
    // input itself when it is in the output format already, else a buffer of
    // the resampler's own that the next call overwrites. Null on failure.
    const PcmBuffer* convertReusing(const PcmBuffer& buffer);
    // The samples the converter still holds at the end of a stream; null when
    // there is none. The next buffer starts a fresh stream.
    std::shared_ptr<PcmBuffer> drain();

    // Deep copy: same format, capacity = the source's frame length. Null when
    // the copy cannot be allocated.
    static std::shared_ptr<PcmBuffer> copy(const PcmBuffer& buffer);

private:
    struct SwrDeleter {
        void operator()(SwrContext* context) const;
    };

    bool prepare(const PcmFormat& inFormat);
    // Hands the stretch to the converter when it changed; false on failure.
    bool applyStretch();
    // The output room a call needs: what the input becomes, or what a flush
    // yields, and a margin; whatever does not fit stays in the converter.
    std::uint32_t outputCapacity(const PcmBuffer* input) const;
    // Converts into `output`, which has at least outputCapacity(input) frames.
    bool convertInto(const PcmBuffer* input, std::uint32_t capacity, PcmBuffer& output);
    std::shared_ptr<PcmBuffer> run(const PcmBuffer* input);

    PcmFormat outFormat_;
    Downmix downmix_;
    std::unique_ptr<SwrContext, SwrDeleter> converter_;
    std::optional<PcmFormat> inFormat_;
    std::shared_ptr<PcmBuffer> reused_; // convertReusing's output, grown when too small
    double stretch_ = 0;
    bool stretching_ = false;   // a stretch was asked for: no more passing through
    double appliedStretch_ = 0; // what the converter has
};

} // namespace mavolin
