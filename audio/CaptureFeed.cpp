/*
 * Moves captured audio from the ring to the mixer on the consumer's side. drainInto() reads chunks
 * into the scratch planes, viewAt() presents those planes as a buffer at the chunk's rate, the
 * resampler brings them to the mixer's format, and push() records signal and peak before handing
 * them on. Scratch memory, view and converter are reused from chunk to chunk, so a chunk must be
 * pushed before the next read overwrites it.
 */
#include "audio/CaptureFeed.h"

#include "audio/StereoMixer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace mavolin {

namespace {

// Takes the smaller of two seconds and the memory budget, but at least two chunks. Up to 10
// channels the 96000 frames of two seconds win; with 64 channels the budget gives 8192 * 2 = 16384
// frames.
std::size_t ringFrames(int channels) {
    constexpr std::size_t bytesPerSecondBudget = 2u << 20;
    const auto seconds = static_cast<std::size_t>(CaptureFeed::ringSeconds * StereoMixer::sampleRate);
    const std::size_t budget = bytesPerSecondBudget / (sizeof(float) * static_cast<std::size_t>(channels));
    return std::max<std::size_t>(CaptureFeed::chunkFrames * 2, std::min(seconds, budget * 2));
}

int ringChannels(CaptureFeed::Side side, int channels) {
    // The requested channel count is ignored here, matching the stereo format the constructor
    // gives the resampler.
    if (side == CaptureFeed::Side::application)
        return 2;
    return std::clamp(channels, 1, PcmFormat::maxChannels);
}

} // namespace

CaptureFeed::CaptureFeed(Side side, int channels)
    : side_(side), ring_(ringChannels(side, channels), ringFrames(ringChannels(side, channels))),
      scratch_(new float[static_cast<std::size_t>(ring_.channels()) * chunkFrames]()),
      resampler_(side == Side::application ? StereoMixer::stereoFormat() : StereoMixer::monoFormat(),
                 side == Side::application ? Resampler::Downmix::firstChannels : Resampler::Downmix::mixAll) {
}

// Returns the cached view while the rate stays the same. The view shares scratch_, so samples read
// into the planes show up in it without a copy. Null when PcmFormat::make refuses the rate, such
// as 0.
PcmBuffer* CaptureFeed::viewAt(std::uint32_t rate) {
    if (view_ && view_->format().sampleRate() == static_cast<int>(rate))
        return view_.get();
    view_.reset();
    if (auto format = PcmFormat::make(static_cast<int>(rate), ring_.channels())) {
        std::array<void*, PcmFormat::maxChannels> planes{};
        for (int c = 0; c < ring_.channels(); ++c)
            planes[static_cast<std::size_t>(c)] = scratch_.get() + static_cast<std::size_t>(c) * chunkFrames;
        view_ =
            PcmBuffer::wrap(*format, std::span<void* const>(planes.data(), ring_.channels()), chunkFrames);
    }
    return view_.get();
}

std::size_t CaptureFeed::drainInto(StereoMixer& mixer) {
    std::array<float*, PcmFormat::maxChannels> planes{};
    for (int c = 0; c < ring_.channels(); ++c)
        planes[static_cast<std::size_t>(c)] = scratch_.get() + static_cast<std::size_t>(c) * chunkFrames;
    std::size_t pushed = 0;
    // Set before any chunk is converted, so the whole pass uses one stretch. Only the microphone
    // is stretched; the application side sets the pace.
    if (side_ == Side::microphone)
        resampler_.setStretch(mixer.microphoneStretch());
    // What arrives while draining waits for the next drain: one pass is bounded.
    for (std::size_t left = ring_.available(); left > 0;) {
        std::uint32_t rate = 0;
        const std::size_t frames = ring_.read(planes.data(), std::min<std::size_t>(left, chunkFrames), rate);
        // Without this exit an empty read would leave the count unchanged and loop forever.
        if (frames == 0)
            break;
        left -= std::min(left, frames);
        PcmBuffer* chunk = viewAt(rate);
        if (!chunk)
            continue; // a rate no converter takes: lost, like any block that cannot be converted
        // The view keeps its full capacity, so each chunk must set its own length or stale samples
        // would follow a short read.
        chunk->setFrameLength(static_cast<std::uint32_t>(frames));
        const PcmBuffer* converted = resampler_.convertReusing(*chunk);
        if (!converted || converted->frameLength() == 0)
            continue;
        push(mixer, *converted);
        pushed += converted->frameLength();
    }
    return pushed;
}

std::uint64_t CaptureFeed::pendingFrames() const {
    const std::uint64_t waiting = ring_.available();
    const int rate = view_ ? view_->format().sampleRate() : StereoMixer::sampleRate;
    // Multiplies first to keep the fraction: 4410 frames at 44100 Hz count as 4800 at 48000.
    return waiting * StereoMixer::sampleRate / static_cast<std::uint64_t>(rate);
}

void CaptureFeed::push(StereoMixer& mixer, const PcmBuffer& converted) {
    const std::size_t frames = converted.frameLength();
    // The flag is never cleared, so the scan stops for good after the first signal.
    if (!sawSignal_.load(std::memory_order_relaxed)) {
        for (int c = 0; c < converted.planeCount(); ++c) {
            const float* data = converted.floatChannelData(c);
            // A NaN counts as signal too.
            if (data && std::any_of(data, data + frames, [](float x) { return !(x == 0.0f); })) {
                sawSignal_.store(true, std::memory_order_relaxed);
                break;
            }
        }
    }
    // std::max keeps its first argument when the comparison fails, so a NaN sample leaves the peak
    // as it was.
    for (int c = 0; c < converted.planeCount(); ++c)
        if (const float* data = converted.floatChannelData(c))
            for (std::size_t i = 0; i < frames; ++i)
                peak_ = std::max(peak_, std::abs(data[i]));
    if (side_ == Side::application)
        mixer.pushApplication(converted);
    else
        mixer.pushMicrophone(std::span<const float>(converted.floatChannelData(0), frames));
}

} // namespace mavolin
