/*
 * Each push is routed by the mode, and every route ends in emitStereo or emitSilence, which feed
 * the meter, the sink and the count of written frames. Application and microphone modes emit a
 * push straight away. Voip appends it to that side's FIFO and calls drain, which emits as many
 * frames as both sides hold, so at least one FIFO is empty afterwards; insertSilence and the drift
 * tracking build on that. Pausing holds back the sink and the count, while metering and pairing go
 * on.
 */
#include "audio/StereoMixer.h"

#include "core/NumberText.h"
#include "core/RLog.h"

#include <cmath>

#include <algorithm>
#include <cstdlib>

namespace mavolin {

namespace {

PcmFormat pipelineFormat(int channels) {
    auto format = PcmFormat::make(StereoMixer::sampleRate, channels);
    if (!format)
        std::abort(); // fixed, valid values: refusing them means the build is broken
    return *format;
}

} // namespace

const PcmFormat& StereoMixer::stereoFormat() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const PcmFormat format = pipelineFormat(2);
    return format;
}

const PcmFormat& StereoMixer::monoFormat() {
    static const PcmFormat format = pipelineFormat(1);
    return format;
}

void StereoMixer::SampleFifo::append(std::span<const float> samples) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void StereoMixer::SampleFifo::padTo(std::size_t frames) {
    // The target counts waiting samples, so the consumed ones before head_ are added to it. With
    // 300 stored and head_ at 100, 200 wait, and padTo(250) resizes to 350. A target at or below
    // the waiting count changes nothing.
    if (frames > size())
        samples_.resize(head_ + frames, 0.0f);
}

void StereoMixer::SampleFifo::consume(std::size_t frames) {
    // Asking for more than is waiting takes what there is. With 1000 stored, a head_ of 400 just
    // stays there, while 500 triggers the erase and moves the other 500 down.
    head_ += std::min(frames, size());
    if (head_ == samples_.size()) {
        samples_.clear(); // keeps the capacity
        head_ = 0;
    } else if (head_ >= samples_.size() / 2) {
        // What is left is the smaller part: moving it to the front is cheap.
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

StereoMixer::StereoMixer(Mode mode, std::shared_ptr<AudioBlockSink> sink, std::shared_ptr<LevelMeter> meter)
    : mode_(mode), sink_(std::move(sink)), meter_(std::move(meter)) {}

template <typename Left, typename Right>
void StereoMixer::emitStereo(const Left& left, const Right& right, std::size_t frames) {
    if (frames < 1)
        return;
    // The block grows when a push is larger than any before it and is otherwise reused. The old
    // one is let go first, so the two are not held at once.
    if (!block_ || block_->frameCapacity() < frames) {
        block_.reset();
        block_ = PcmBuffer::make(stereoFormat(), static_cast<std::uint32_t>(frames));
        if (!block_)
            return; // the block is lost, nothing is fed
    }
    block_->setFrameLength(static_cast<std::uint32_t>(frames));
    float* outLeft = block_->floatChannelData(0);
    float* outRight = block_->floatChannelData(1);
    // Sum of squares over both channels, so the meter gets a mean over 2 * frames samples: a
    // constant 0.5 on both sides gives 0.25.
    float sum = 0.0f;
    // A NaN or an infinity from a source would make the encoder refuse the
    // block and stick the meter; here, where every block passes, it is silence.
    auto finite = [](float x) { return std::isfinite(x) ? x : 0.0f; };
    for (std::size_t i = 0; i < frames; ++i) {
        const float l = finite(left[i]);
        const float r = finite(right[i]);
        outLeft[i] = l;
        outRight[i] = r;
        sum += l * l + r * r;
    }
    if (meter_)
        meter_->feed(sum / static_cast<float>(2 * frames), static_cast<long>(frames), sampleRate);
    if (!paused_ && sink_) {
        sink_->append(*block_);
        written_ += frames;
    }
}

void StereoMixer::emitSilence(std::uint64_t frames) {
    if (frames == 0)
        return;
    if (meter_)
        meter_->feed(0.0f, static_cast<long>(frames), sampleRate);
    if (!paused_ && sink_) {
        sink_->appendSilence(frames);
        written_ += frames;
    }
}

void StereoMixer::pushApplication(const PcmBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    const std::size_t frames = buffer.frameLength();
    if (!data || frames == 0)
        return;
    const int channels = buffer.format().channelCount();
    Channel left{data, 1};
    Channel right{data, 1};
    if (buffer.format().isInterleaved()) {
        // Interleaved frames lie channels samples apart. For stereo, frame i is data[2i] and
        // data[2i + 1]; for six channels the stride of 6 steps over the other four.
        left.stride = right.stride = static_cast<std::size_t>(channels);
        if (channels >= 2)
            right.data = data + 1;
    } else if (channels >= 2) {
        right.data = buffer.floatChannelData(1);
    }

    switch (mode_) {
    case Mode::application:
        emitStereo(left, right, frames);
        break;
    case Mode::microphone:
        break;
    case Mode::voip:
        // The average keeps the fold within full scale: 1.0 on both sides stays 1.0, where a plain
        // sum would give 2.0.
        for (std::size_t i = 0; i < frames; ++i)
            appFifo_.append((left[i] + right[i]) * 0.5f);
        // Pairing comes before the measurement, so trackDrift sees the real lead of one side and
        // not samples that were about to be paired.
        drain();
        trackDrift(frames);
        break;
    }
}

void StereoMixer::pushMicrophone(std::span<const float> samples) {
    if (samples.empty())
        return;
    switch (mode_) {
    case Mode::application:
        break;
    case Mode::microphone:
        emitStereo(samples, samples, samples.size());
        break;
    case Mode::voip:
        micFifo_.append(samples);
        drain();
        break;
    }
}

void StereoMixer::insertSilence(std::uint64_t frames) {
    if (mode_ != Mode::voip) {
        emitSilence(frames);
        return;
    }
    // After a drain one FIFO is empty and the other holds the side that is
    // ahead: its audio pairs with the start of the other side's silence.
    SampleFifo& ahead = micFifo_.size() >= appFifo_.size() ? micFifo_ : appFifo_;
    SampleFifo& behind = &ahead == &micFifo_ ? appFifo_ : micFifo_;
    // With 300 microphone frames waiting and 1000 to insert, 300 are paired with application
    // silence, 700 go out as pure silence, and the microphone gets 300 of silence to restore its
    // lead. With 100 to insert, 100 are paired, none are left over, and the 200 still waiting grow
    // back to 300.
    const auto paired =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames, ahead.size() - behind.size()));
    behind.padTo(behind.size() + paired);
    drain();
    emitSilence(frames - paired);
    ahead.padTo(ahead.size() + paired); // the ahead side's own silence, still ahead
}

void StereoMixer::drain() {
    const auto mic = micFifo_.size();
    const auto app = appFifo_.size();
    // Pad the late side up to the early one, not merely back within the bound.
    if (std::max(mic, app) - std::min(mic, app) > maxSkewFrames) {
        padded_ += std::max(mic, app) - std::min(mic, app);
        drift_.reanchor();
        (mic > app ? appFifo_ : micFifo_).padTo(std::max(mic, app));
    }

    const std::size_t frames = std::min(micFifo_.size(), appFifo_.size());
    if (frames == 0)
        return;
    emitStereo(Channel{micFifo_.data(), 1}, Channel{appFifo_.data(), 1}, frames);
    micFifo_.consume(frames);
    appFifo_.consume(frames);
}

void StereoMixer::trackDrift(std::size_t frames) {
    // Positive when the microphone is ahead, negative when the application is; the sizes are
    // unsigned, so they become doubles before the subtraction.
    if (driftCorrection_)
        drift_.update(static_cast<double>(micFifo_.size()) - static_cast<double>(appFifo_.size()),
                      static_cast<double>(frames));
}

void StereoMixer::flush() {
    if (mode_ != Mode::voip)
        return;
    if (padded_ > 0)
        RLog::write([&] {
            return "voip: " + std::to_string(padded_) + " frames of silence kept the sides paired (" +
                   fixedText(static_cast<double>(padded_) / sampleRate, 3) + " s)";
        });
    if (driftCorrection_)
        RLog::write([&] {
            return "voip: microphone rate corrected by " + fixedText(drift_.correction() * 1e6, 1) + " ppm";
        });
    const std::size_t frames = std::max(micFifo_.size(), appFifo_.size());
    if (frames == 0)
        return;
    // Both sides get equal lengths before drain, which then finds no skew and does not count this
    // last padding in padded_.
    micFifo_.padTo(frames);
    appFifo_.padTo(frames);
    drain();
}

} // namespace mavolin
