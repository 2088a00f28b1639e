#pragma once

#include "audio/AudioBlockSink.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace mavolin {

// The last few seconds of what the mixer made (48 kHz stereo), kept while a
// monitor runs so that a take can begin its file with them. Its memory is
// allocated once, when it is made: keeping overwrites the oldest frames in
// place.
//
// Threads: not thread-safe; the capture queue makes every call.
class PreRollRing final : public AudioBlockSink {
public:
    // Null when the memory cannot be had.
    static std::shared_ptr<PreRollRing> make(std::uint32_t seconds);

    std::uint32_t seconds() const { return seconds_; }
    std::uint64_t capacityFrames() const { return capacity_; }
    // Frames kept: fewer than the capacity until the ring has run that long.
    std::uint64_t heldFrames() const { return held_; }
    double heldSeconds() const;

    void append(const PcmBuffer& block) override;
    void appendSilence(std::uint64_t frames) override;

    // Appends what is held to `sink`, oldest first, in one or two blocks
    // that wrap the ring's memory: a file for a take's start, or a ring of
    // another length (which keeps the newest frames it has room for).
    void copyTo(AudioBlockSink& sink) const;

private:
    PreRollRing(std::uint32_t seconds, std::uint64_t capacity);
    // The frames [from, from + count) of the storage, as one block for `sink`.
    void writeSpan(AudioBlockSink& sink, std::uint64_t from, std::uint64_t count) const;

    const std::uint32_t seconds_;
    const std::uint64_t capacity_;
    std::vector<float> left_, right_;
    std::uint64_t end_ = 0; // where the next frame goes
    std::uint64_t held_ = 0;
};

} // namespace mavolin
