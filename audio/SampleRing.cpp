/*
 * Passes planar float frames from one producer thread to one consumer thread without locks.
 * written_ and read_ are frame indexes that only grow: their difference is the fill, and masking
 * one gives its slot. A write reserves room, fills it through eachSpan and publishes it with
 * commit, while stage mixes into the free room past written_ until commitStaged publishes it. Rate
 * changes travel in a second small ring, and read stops at each of them so that one call yields
 * one rate.
 */
#include "audio/SampleRing.h"

#include "core/Ticker.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mavolin {

// Rounding to a power of two lets a mask replace the modulo: 1000 frames become 1024, with mask
// 1023.
SampleRing::SampleRing(int channels, std::size_t capacityFrames)
    : channels_(std::max(1, channels)), mask_(std::bit_ceil(std::max<std::size_t>(capacityFrames, 2)) - 1),
      samples_(new float[static_cast<std::size_t>(channels_) * (mask_ + 1)]()) {}

std::optional<std::uint64_t> SampleRing::reserve(std::size_t frames, std::uint32_t sampleRate) {
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    // Acquire pairs with the release in read() and clear(): the consumer is done with the slots
    // counted free here before they are overwritten.
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    const bool rateChanges = sampleRate != producerRate_;
    const std::uint64_t ratesWritten = ratesWritten_.load(std::memory_order_relaxed);
    // With a capacity of 1024, written 5000 and read 4200, 224 frames are free, so a block of 256
    // is dropped whole. A full rate ring drops the block too, since its frames would otherwise be
    // read at the old rate.
    if (capacity() - (written - read) < frames ||
        (rateChanges && ratesWritten - ratesRead_.load(std::memory_order_acquire) == maxPendingRates)) {
        dropped_.fetch_add(frames, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (rateChanges) {
        // The entry is filled in before the count publishes it, and both come before commit moves
        // written_, so a consumer that sees the frames also finds their rate. producerRate_
        // changes only on success, so after a drop the next block announces its rate again.
        rates_[ratesWritten % maxPendingRates] = RateChange{written, sampleRate};
        ratesWritten_.store(ratesWritten + 1, std::memory_order_release);
        producerRate_ = sampleRate;
    }
    return written;
}

// A template, not a callback object: this runs on the server's real-time thread.
template <typename Fill> void SampleRing::eachSpan(std::uint64_t at, std::size_t frames, Fill&& fill) {
    const std::size_t start = at & mask_;
    // With a capacity of 1024, 100 frames at index 1000 split into 24 at slot 1000 and 76 at slot
    // 0, the latter with from = 24. Without a wrap the second count is 0, which each fill must
    // accept.
    const std::size_t first = std::min(frames, capacity() - start);
    for (int c = 0; c < channels_; ++c) {
        fill(plane(c) + start, c, std::size_t{0}, first);
        fill(plane(c), c, first, frames - first);
    }
}

template <typename Fill>
std::size_t SampleRing::writeFrames(std::size_t frames, std::uint32_t sampleRate, Fill&& fill) {
    if (frames == 0)
        return 0;
    const std::optional<std::uint64_t> at = reserve(frames, sampleRate);
    if (!at)
        return 0;
    eachSpan(*at, frames, fill);
    commit(*at, frames);
    return frames;
}

void SampleRing::commit(std::uint64_t at, std::size_t frames) {
    // Release makes the samples visible no later than the index that covers them, so the filling
    // must be finished by now.
    written_.store(at + frames, std::memory_order_release);
    WakeSignal* wake = wake_.load(std::memory_order_acquire);
    if (!wake)
        return;
    // Whole microseconds against the rate: no division on this thread.
    const std::uint64_t waiting = at + frames - read_.load(std::memory_order_acquire);
    // For a batch of 10 ms at 48000 Hz, 480 waiting frames give 480000000 on both sides, which is
    // just enough to wake.
    if (waiting * 1'000'000 >=
        std::uint64_t{wakeMicroseconds_.load(std::memory_order_relaxed)} * producerRate_)
        wake->raise();
}

void SampleRing::wakeAfter(WakeSignal* wake, double batchSeconds) {
    // The clamp keeps the value within 32 bits. It is stored before the pointer, whose release
    // lets a producer that sees the signal also see its threshold.
    wakeMicroseconds_.store(static_cast<std::uint32_t>(std::clamp(batchSeconds, 0.0, 60.0) * 1e6),
                            std::memory_order_relaxed);
    wake_.store(wake, std::memory_order_release);
}

std::size_t SampleRing::stage(std::size_t offset, const float* const* planes, int sourceChannels,
                              std::size_t frames) {
    if (frames == 0 || sourceChannels < 1)
        return 0;
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const std::uint64_t free = capacity() - (written - read_.load(std::memory_order_acquire));
    const std::size_t end = offset + frames;
    if (free < end) {
        dropped_.fetch_add(frames, std::memory_order_relaxed);
        return 0;
    }
    // Slots past staged_ still hold samples of an earlier lap, so they are zeroed before anything
    // is added. With staged_ at 256, offset 128 and 256 frames, frames 256 to 383 are cleared and
    // then 128 to 383 are summed.
    if (end > staged_) {
        eachSpan(written + staged_, end - staged_,
                 [](float* out, int, std::size_t, std::size_t count) { std::fill_n(out, count, 0.0f); });
        staged_ = end;
    }
    eachSpan(written + offset, frames, [&](float* out, int c, std::size_t from, std::size_t count) {
        const float* in = planes[std::min(c, sourceChannels - 1)] + from;
        for (std::size_t i = 0; i < count; ++i)
            out[i] += in[i];
    });
    return frames;
}

std::size_t SampleRing::commitStaged(std::size_t frames, std::uint32_t sampleRate) {
    if (frames == 0)
        return 0;
    const std::optional<std::uint64_t> at = reserve(frames, sampleRate);
    // A refused commit leaves staged_ and the mixed samples as they were.
    if (!at)
        return 0;
    if (frames > staged_)
        eachSpan(*at + staged_, frames - staged_,
                 [](float* out, int, std::size_t, std::size_t count) { std::fill_n(out, count, 0.0f); });
    // Committing 480 of 600 staged frames leaves 120, which now begin at the new written_.
    // Committing 480 of 256 fills 224 with silence above and leaves none.
    staged_ -= std::min(staged_, frames);
    commit(*at, frames);
    return frames;
}

std::size_t SampleRing::write(const float* const* planes, int sourceChannels, std::size_t frames,
                              std::uint32_t sampleRate) {
    if (sourceChannels < 1)
        return 0;
    return writeFrames(frames, sampleRate, [&](float* out, int c, std::size_t from, std::size_t count) {
        // A mono source thus fills every ring channel. The check for at least one source channel
        // keeps this index from going negative.
        std::memcpy(out, planes[std::min(c, sourceChannels - 1)] + from, count * sizeof(float));
    });
}

std::size_t SampleRing::writeInterleaved(const float* interleaved, int sourceChannels, std::size_t frames,
                                         std::uint32_t sampleRate) {
    if (sourceChannels < 1)
        return 0;
    const auto stride = static_cast<std::size_t>(sourceChannels);
    return writeFrames(frames, sampleRate, [&](float* out, int c, std::size_t from, std::size_t count) {
        const float* in = interleaved + std::min(c, sourceChannels - 1);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = in[(from + i) * stride];
    });
}

std::size_t SampleRing::writeSilence(std::size_t frames, std::uint32_t sampleRate) {
    return writeFrames(frames, sampleRate, [](float* out, int, std::size_t, std::size_t count) {
        std::fill_n(out, count, 0.0f);
    });
}

std::optional<std::uint64_t> SampleRing::passRates(std::uint64_t frame) {
    std::uint64_t ratesRead = ratesRead_.load(std::memory_order_relaxed);
    const std::uint64_t ratesWritten = ratesWritten_.load(std::memory_order_acquire);
    // Several changes may begin by this frame; the last one sets the rate.
    while (ratesRead < ratesWritten && rates_[ratesRead % maxPendingRates].at <= frame) {
        consumerRate_ = rates_[ratesRead % maxPendingRates].rate;
        ++ratesRead;
    }
    // Release hands the passed slots back to the producer, so they must have been read by now. The
    // entry returned below is still pending and cannot be overwritten.
    ratesRead_.store(ratesRead, std::memory_order_release);
    if (ratesRead < ratesWritten)
        return rates_[ratesRead % maxPendingRates].at;
    return std::nullopt;
}

void SampleRing::clear() {
    const std::uint64_t end = written_.load(std::memory_order_acquire);
    // The rate changes up to the end go too: the next read has the rate the
    // producer writes now.
    passRates(end);
    read_.store(end, std::memory_order_release);
}

std::size_t SampleRing::available() const {
    // These frames may span a rate change, so a single read() can return fewer.
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_relaxed));
}

std::size_t SampleRing::read(float* const* planes, std::size_t maxFrames, std::uint32_t& rate) {
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    // Loaded before the rate changes are looked at, so that every change belonging to frames below
    // end is visible.
    std::uint64_t end = written_.load(std::memory_order_acquire);
    // The rate of the frames at `read`, and where the next change begins.
    if (const std::optional<std::uint64_t> next = passRates(read))
        end = std::min(end, *next);
    rate = consumerRate_;

    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(end - read, maxFrames));
    if (frames == 0)
        return 0;
    const std::size_t start = read & mask_;
    const std::size_t first = std::min(frames, capacity() - start);
    for (int c = 0; c < channels_; ++c) {
        std::memcpy(planes[c], plane(c) + start, first * sizeof(float));
        std::memcpy(planes[c] + first, plane(c), (frames - first) * sizeof(float));
    }
    // Stored only after the copy, because the producer may reuse these slots as soon as it sees
    // the new index.
    read_.store(read + frames, std::memory_order_release);
    return frames;
}

} // namespace mavolin
