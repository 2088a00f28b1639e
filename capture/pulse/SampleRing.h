#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavolin::pulse {

// A single-producer, single-consumer ring of interleaved float frames. The
// storage is allocated once; neither side locks or allocates, so libpulse's
// thread can write into it from its read callback while another thread reads.
class SampleRing {
public:
    SampleRing(std::size_t frames, std::uint32_t channels)
        : channels_(channels), capacity_(frames), data_(frames * channels) {}

    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::uint32_t channels() const { return channels_; }

    // Producer: copies up to `frames` frames; returns how many fit. What does
    // not fit is dropped by the caller (the reader fell behind by the ring's
    // whole length).
    std::size_t write(const float* interleaved, std::size_t frames) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t n = std::min(frames, capacity_ - (head - tail));
        copyIn(head, interleaved, n);
        head_.store(head + n, std::memory_order_release);
        return n;
    }
    // Producer: `frames` frames of silence (a hole in the server's data).
    std::size_t writeSilence(std::size_t frames) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t n = std::min(frames, capacity_ - (head - tail));
        for (std::size_t i = 0; i < n; ++i)
            std::fill_n(&data_[((head + i) % capacity_) * channels_], channels_, 0.0f);
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer: frames ready to read.
    std::size_t available() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }
    // Consumer: calls add(frameIndex, frame) for up to `frames` frames and
    // consumes them; returns how many.
    template <typename Add> std::size_t consume(std::size_t frames, Add&& add) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(frames, head_.load(std::memory_order_acquire) - tail);
        for (std::size_t i = 0; i < n; ++i)
            add(i, &data_[((tail + i) % capacity_) * channels_]);
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }
    // Consumer: forgets everything written so far.
    void clear() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    void copyIn(std::size_t head, const float* in, std::size_t frames) {
        const std::size_t start = head % capacity_;
        const std::size_t first = std::min(frames, capacity_ - start);
        std::copy_n(in, first * channels_, &data_[start * channels_]);
        std::copy_n(in + first * channels_, (frames - first) * channels_, data_.data());
    }

    const std::uint32_t channels_;
    const std::size_t capacity_;
    std::vector<float> data_;
    // Frame counters that only grow; their difference is the fill.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

} // namespace mavolin::pulse
