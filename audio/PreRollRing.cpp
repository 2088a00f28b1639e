/*
 * Keeps the newest frames of a stream in two float planes of fixed size and replays them oldest
 * first. Both append calls write at end_ modulo the capacity, then advance end_ and raise held_ up
 * to the capacity. copyTo works out the oldest frame from those two counters and passes the
 * storage on in at most two spans.
 */
#include "audio/PreRollRing.h"

#include "audio/StereoMixer.h"

#include <algorithm>
#include <array>
#include <new>

namespace mavolin {

std::shared_ptr<PreRollRing> PreRollRing::make(std::uint32_t seconds) {
    const std::uint64_t capacity = std::uint64_t(seconds) * StereoMixer::sampleRate;
    // A capacity of zero would make the modulo in append a division by zero.
    if (capacity == 0)
        return nullptr;
    try {
        return std::shared_ptr<PreRollRing>(new PreRollRing(seconds, capacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PreRollRing::PreRollRing(std::uint32_t seconds, std::uint64_t capacity)
    : seconds_(seconds), capacity_(capacity), left_(capacity), right_(capacity) {}

double PreRollRing::heldSeconds() const {
    return double(held_) / StereoMixer::sampleRate;
}

void PreRollRing::append(const PcmBuffer& block) {
    const float* left = block.floatChannelData(0);
    if (!left || block.format().isInterleaved())
        return; // the mixer makes planar float blocks only
    // A mono block fills both sides from its one channel.
    const float* right = block.format().channelCount() > 1 ? block.floatChannelData(1) : left;
    std::uint64_t frames = block.frameLength();
    // Of a block longer than the ring only its end is kept.
    const std::uint64_t skip = frames > capacity_ ? frames - capacity_ : 0;
    left += skip;
    right += skip;
    frames -= skip;
    while (frames > 0) {
        const std::uint64_t at = end_ % capacity_;
        // Stops at the end of the storage; the next pass goes on at slot 0. With a capacity of
        // 48000 and end_ at 47900, 300 frames go in as 100, then 200.
        const std::uint64_t n = std::min(frames, capacity_ - at);
        std::copy_n(left, n, left_.begin() + std::ptrdiff_t(at));
        std::copy_n(right, n, right_.begin() + std::ptrdiff_t(at));
        left += n;
        right += n;
        frames -= n;
        end_ += n;
        held_ = std::min(held_ + n, capacity_);
    }
}

void PreRollRing::appendSilence(std::uint64_t frames) {
    frames = std::min(frames, capacity_);
    while (frames > 0) {
        const std::uint64_t at = end_ % capacity_;
        const std::uint64_t n = std::min(frames, capacity_ - at);
        std::fill_n(left_.begin() + std::ptrdiff_t(at), n, 0.0f);
        std::fill_n(right_.begin() + std::ptrdiff_t(at), n, 0.0f);
        frames -= n;
        end_ += n;
        held_ = std::min(held_ + n, capacity_);
    }
}

void PreRollRing::writeSpan(AudioBlockSink& sink, std::uint64_t from, std::uint64_t count) const {
    if (count == 0)
        return;
    // Wrapped, not copied: the sink copies what it keeps.
    const std::array<void*, 2> planes{const_cast<float*>(left_.data() + from),
                                      const_cast<float*>(right_.data() + from)};
    if (auto block = PcmBuffer::wrap(StereoMixer::stereoFormat(), planes, static_cast<std::uint32_t>(count)))
        sink.append(*block);
}

void PreRollRing::copyTo(AudioBlockSink& sink) const {
    const std::uint64_t start = (end_ - held_) % capacity_;
    // With a capacity of 48000, end_ at 60000 and a full ring, start is 12000: 36000 frames go
    // first, then 12000 from slot 0. Without a wrap the second span is empty and writeSpan drops
    // it.
    const std::uint64_t first = std::min(held_, capacity_ - start);
    writeSpan(sink, start, first);
    writeSpan(sink, 0, held_ - first);
}

} // namespace mavolin
