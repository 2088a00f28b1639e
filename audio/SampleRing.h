#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace mavolin {

class WakeSignal;

// Audio handed from the sound server's real-time thread to the capture queue:
// a single-producer single-consumer ring of 32-bit float frames, one plane per
// channel, allocated once. Writing never blocks, locks or allocates; what does
// not fit is dropped and counted. The sample rate travels with the frames, so
// a source that changes rate is read at the right rate on both sides of the
// change. Several sources that one producer thread serves are summed in place
// (stage, then commitStaged), and the consumer may ask to be woken once a
// batch of audio waits instead of looking on a timer (wakeAfter).
//
// Threads: the write, stage and commit calls from one producer thread at a
// time; read(), available(), clear() and wakeAfter() from one consumer
// thread; droppedFrames() from any.
class SampleRing {
public:
    // Rate changes in flight at once; a further change drops its block.
    static constexpr std::size_t maxPendingRates = 8;

    // capacityFrames is rounded up to a power of two.
    SampleRing(int channels, std::size_t capacityFrames);

    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    int channels() const { return channels_; }
    std::size_t capacity() const { return mask_ + 1; }

    // Producer. `sourceChannels` planes of `frames` samples; channel c of the
    // ring takes source channel c, or the last one the source has. Returns the
    // frames taken: all of them, or 0 when they do not fit.
    std::size_t write(const float* const* planes, int sourceChannels, std::size_t frames,
                      std::uint32_t sampleRate);
    // Producer. The same from `frames` interleaved frames of `sourceChannels`
    // samples each.
    std::size_t writeInterleaved(const float* interleaved, int sourceChannels, std::size_t frames,
                                 std::uint32_t sampleRate);
    // Producer. `frames` frames of silence (a hole in what the server sent).
    std::size_t writeSilence(std::size_t frames, std::uint32_t sampleRate);

    // Producer, for sources summed on the producer's thread (it then writes
    // only this way): adds `frames` frames of `sourceChannels` planes, mapped
    // as write() maps them, `offset` frames past the readable end, where the
    // consumer sees nothing yet; a frame staged for the first time starts
    // from silence. All or nothing: 0 when they do not fit (counted dropped).
    std::size_t stage(std::size_t offset, const float* const* planes, int sourceChannels, std::size_t frames);
    // Producer: makes the first `frames` frames past the readable end
    // readable, silence where nothing was staged; what lies beyond stays
    // staged, its offsets now counted from the new end. The frames made
    // readable: all of them, or 0 when they do not fit (counted dropped).
    std::size_t commitStaged(std::size_t frames, std::uint32_t sampleRate);
    // Producer: how far past the readable end frames have been staged.
    std::size_t staged() const { return staged_; }

    // Consumer: from now on each write or commit that leaves at least
    // `batchSeconds` of audio waiting raises `wake` (0: any frame); null
    // wakes no one. `wake` must outlive every write that may raise it.
    void wakeAfter(WakeSignal* wake, double batchSeconds);

    // Consumer. Frames waiting.
    std::size_t available() const;
    // Consumer. Up to maxFrames frames, all of one rate (stored in `rate`),
    // into channels() planes; returns how many.
    std::size_t read(float* const* planes, std::size_t maxFrames, std::uint32_t& rate);
    // Consumer. Forgets everything written so far.
    void clear();

    std::uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct RateChange {
        std::uint64_t at = 0; // the frame index where the rate starts
        std::uint32_t rate = 0;
    };

    // Producer: where `frames` frames of `sampleRate` go (an index that only
    // grows), or nothing when they do not fit and are counted as dropped.
    std::optional<std::uint64_t> reserve(std::size_t frames, std::uint32_t sampleRate);
    // Producer: reserves `frames`, fills each channel through `fill` and
    // commits; the frames taken.
    template <typename Fill>
    std::size_t writeFrames(std::size_t frames, std::uint32_t sampleRate, Fill&& fill);
    // Producer: makes the reserved frames readable and wakes the consumer
    // when a batch waits.
    void commit(std::uint64_t at, std::size_t frames);
    // Producer: calls fill(out, c, from, count) for each channel c of the
    // `frames` frames that begin at index `at`, in at most two spans either
    // side of the ring's end; `from` counts from the first of those frames.
    template <typename Fill> void eachSpan(std::uint64_t at, std::size_t frames, Fill&& fill);
    // Consumer: takes up the rate changes that begin at or before `frame`
    // (consumerRate_ is the rate there); where the next one begins, if any.
    std::optional<std::uint64_t> passRates(std::uint64_t frame);
    // Channel c of the ring's storage.
    float* plane(int c) { return samples_.get() + static_cast<std::size_t>(c) * capacity(); }

    const int channels_;
    const std::size_t mask_;
    std::unique_ptr<float[]> samples_; // channel after channel, capacity() each
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::size_t staged_ = 0; // producer only: frames past written_ that stage() has touched

    std::atomic<WakeSignal*> wake_{nullptr};
    std::atomic<std::uint32_t> wakeMicroseconds_{0};

    // Rate changes: a small ring of its own, same two threads.
    RateChange rates_[maxPendingRates];
    std::atomic<std::uint64_t> ratesWritten_{0};
    std::atomic<std::uint64_t> ratesRead_{0};
    std::uint32_t producerRate_ = 0; // producer only
    std::uint32_t consumerRate_ = 0; // consumer only
};

} // namespace mavolin
