#include "audio/SampleRing.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mavolin {

SampleRing::SampleRing(int channels, std::size_t capacityFrames)
    : channels_(std::max(1, channels)), mask_(std::bit_ceil(std::max<std::size_t>(capacityFrames, 2)) - 1),
      samples_(new float[static_cast<std::size_t>(channels_) * (mask_ + 1)]()) {}

std::size_t SampleRing::write(const float* const* planes, int sourceChannels, std::size_t frames,
                              std::uint32_t sampleRate) {
    if (frames == 0 || sourceChannels < 1)
        return 0;
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    const bool rateChanges = sampleRate != producerRate_;
    const std::uint64_t ratesWritten = ratesWritten_.load(std::memory_order_relaxed);
    if (capacity() - (written - read) < frames ||
        (rateChanges && ratesWritten - ratesRead_.load(std::memory_order_acquire) == maxPendingRates)) {
        dropped_.fetch_add(frames, std::memory_order_relaxed);
        return 0;
    }
    if (rateChanges) {
        rates_[ratesWritten % maxPendingRates] = RateChange{written, sampleRate};
        ratesWritten_.store(ratesWritten + 1, std::memory_order_release);
        producerRate_ = sampleRate;
    }
    const std::size_t start = written & mask_;
    const std::size_t first = std::min(frames, capacity() - start);
    for (int c = 0; c < channels_; ++c) {
        const float* in = planes[std::min(c, sourceChannels - 1)];
        float* plane = samples_.get() + static_cast<std::size_t>(c) * capacity();
        std::memcpy(plane + start, in, first * sizeof(float));
        std::memcpy(plane, in + first, (frames - first) * sizeof(float));
    }
    written_.store(written + frames, std::memory_order_release);
    return frames;
}

std::size_t SampleRing::available() const {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_relaxed));
}

std::size_t SampleRing::read(float* const* planes, std::size_t maxFrames, std::uint32_t& rate) {
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    std::uint64_t end = written_.load(std::memory_order_acquire);
    // The rate of the frames at `read`, and where the next change begins.
    std::uint64_t ratesRead = ratesRead_.load(std::memory_order_relaxed);
    const std::uint64_t ratesWritten = ratesWritten_.load(std::memory_order_acquire);
    while (ratesRead < ratesWritten && rates_[ratesRead % maxPendingRates].at <= read) {
        consumerRate_ = rates_[ratesRead % maxPendingRates].rate;
        ++ratesRead;
    }
    ratesRead_.store(ratesRead, std::memory_order_release);
    if (ratesRead < ratesWritten)
        end = std::min(end, rates_[ratesRead % maxPendingRates].at);
    rate = consumerRate_;

    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(end - read, maxFrames));
    if (frames == 0)
        return 0;
    const std::size_t start = read & mask_;
    const std::size_t first = std::min(frames, capacity() - start);
    for (int c = 0; c < channels_; ++c) {
        const float* plane = samples_.get() + static_cast<std::size_t>(c) * capacity();
        std::memcpy(planes[c], plane + start, first * sizeof(float));
        std::memcpy(planes[c] + first, plane, (frames - first) * sizeof(float));
    }
    read_.store(read + frames, std::memory_order_release);
    return frames;
}

} // namespace mavolin
