#pragma once

#include "audio/PcmBuffer.h"
#include "audio/Resampler.h"
#include "audio/SampleRing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace mavolin {

class StereoMixer;

// One captured source on its way to the mixer. The sound server's real-time
// thread only copies each block into a preallocated ring (ring(), which wakes
// the consumer once a batch waits); the capture queue takes everything
// waiting in one go (drainInto), converts it to the mixer's rate and channels
// and pushes it to the mixer's side for the source. Nothing is allocated,
// locked or posted per block.
//
// The application side is stereo (a mono stream feeds both channels); the
// microphone side keeps the device's channels until the converter mixes them
// down to mono.
//
// Threads: write() and the ring's producer side on the producer thread;
// drainInto() on the consumer's serial queue; sawSignal() and droppedFrames()
// from any thread.
class CaptureFeed {
public:
    enum class Side { application, microphone };

    // Frames converted and pushed at a time.
    static constexpr std::uint32_t chunkFrames = 4096;
    // What the ring holds: seconds at 48 kHz, less for a device of many
    // channels so that no ring takes more than about 2 MiB per second.
    static constexpr double ringSeconds = 2.0;

    // channels: what the source delivers (the application side is always 2).
    CaptureFeed(Side side, int channels);

    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    Side side() const { return side_; }

    // What the producer writes into, and where the consumer asks to be woken.
    SampleRing& ring() { return ring_; }
    // Producer: one server cycle's planes, valid only during the call.
    void write(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
               std::uint32_t sampleRate) {
        ring_.write(planes, static_cast<int>(channels), frames, sampleRate);
    }

    // Consumer: moves everything waiting into the mixer; returns the mixer
    // frames pushed (the converter keeps a few while it fills its filter).
    std::size_t drainInto(StereoMixer& mixer);
    // Consumer: about how many mixer frames wait in the ring (counted at the
    // rate last drained).
    std::uint64_t pendingFrames() const;

    // Whether any block the consumer took held a sample other than zero.
    bool sawSignal() const { return sawSignal_.load(std::memory_order_relaxed); }
    // Consumer: the largest magnitude pushed since the last call (0 for none).
    float takePeak() { return std::exchange(peak_, 0.0f); }
    // Frames lost because the consumer fell behind by more than the ring holds.
    std::uint64_t droppedFrames() const { return ring_.droppedFrames(); }

private:
    // The scratch planes as a buffer of one rate; made again when the rate changes.
    PcmBuffer* viewAt(std::uint32_t rate);
    void push(StereoMixer& mixer, const PcmBuffer& converted);

    const Side side_;
    SampleRing ring_;
    std::unique_ptr<float[]> scratch_; // the consumer's: chunkFrames per channel
    std::shared_ptr<PcmBuffer> view_;  // scratch_ at the rate of the last chunk
    Resampler resampler_;
    std::atomic<bool> sawSignal_{false};
    float peak_ = 0.0f; // the consumer's
};

} // namespace mavolin
