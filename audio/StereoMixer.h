#pragma once

#include "audio/AudioBlockSink.h"
#include "audio/DriftController.h"
#include "audio/LevelMeter.h"
#include "audio/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mavolin {

// Turns the capture's application blocks (48 kHz stereo) and microphone samples
// (48 kHz mono) into 48 kHz stereo blocks: application passes through,
// microphone goes on both channels, and voip puts the microphone on the left
// and the application, folded to mono, on the right. Every produced block feeds
// the meter; unless paused it also goes to the sink (absent while monitoring).
//
// In voip the two sides wait in FIFOs and are paired sample by sample; when one
// side runs more than maxSkewFrames ahead, the other is padded with silence up to
// the same length, so neither FIFO grows beyond about a quarter of a second.
// With drift correction on (the stream path, whose two devices run on clocks
// of their own), a DriftController holds the microphone at the application's
// pace through the microphone converter's stretch, so that the FIFOs stay near
// their skew at the start and padding is left to real gaps. The padding is
// counted (paddedFrames) and logged at the end of a take.
//
// Threads: not thread-safe. Every call (pushes, flush, setPaused) is made on the
// capture session's serial queue. The meter has its own lock.
class StereoMixer {
public:
    enum class Mode { application, microphone, voip };

    // 12 000 frames: a quarter second of skew before the late side is padded.
    static constexpr std::size_t maxSkewFrames = 12000;
    static constexpr int sampleRate = 48000;

    // 48 kHz, 32-bit float, one plane per channel: 2 channels and 1 channel.
    static const PcmFormat& stereoFormat();
    static const PcmFormat& monoFormat();

    StereoMixer(Mode mode, std::shared_ptr<AudioBlockSink> sink, std::shared_ptr<LevelMeter> meter);

    Mode mode() const { return mode_; }
    bool paused() const { return paused_; }
    void setPaused(bool paused) { paused_ = paused; }
    // Where the blocks go from the next one on (a monitor's pre-roll becoming a take's file).
    void setSink(std::shared_ptr<AudioBlockSink> sink) { sink_ = std::move(sink); }

    // 48 kHz float planar (or interleaved) with one or two channels; further
    // channels are ignored and a single channel serves as both.
    void pushApplication(const PcmBuffer& buffer);
    // 48 kHz mono samples.
    void pushMicrophone(std::span<const float> samples);
    // `frames` of silence on every side the mode records, at once: a stretch
    // the capture missed. Both voip sides get the same length, so they stay
    // aligned; the side that was ahead keeps its lead.
    void insertSilence(std::uint64_t frames);
    // Emits what the voip FIFOs still hold, the shorter side padded with
    // silence. Called once when the capture stops, before the writer finishes.
    void flush();

    // VoIP only; off by default. Turn on before the first push.
    void setDriftCorrection(bool on) { driftCorrection_ = on; }
    // The stretch the microphone's converter is to apply (Resampler::setStretch): 0 unless correcting.
    double microphoneStretch() const { return driftCorrection_ ? drift_.correction() : 0.0; }
    // Frames of silence the voip pairing gave a side that fell behind, beyond
    // real gaps (insertSilence) and the end (flush).
    std::uint64_t paddedFrames() const { return padded_; }

    std::size_t pendingMicrophoneFrames() const { return micFifo_.size(); }
    std::size_t pendingApplicationFrames() const { return appFifo_.size(); }
    // Frames handed to the sink so far: the take's length (nothing while paused).
    std::uint64_t writtenFrames() const { return written_; }

private:
    // Reads sample i of a channel from memory with the given stride.
    struct Channel {
        const float* data;
        std::size_t stride;
        float operator[](std::size_t i) const { return data[i * stride]; }
    };

    // One side's samples waiting to be paired. Consumed from the front by
    // moving a read position, so that its memory is reused from block to block.
    class SampleFifo {
    public:
        std::size_t size() const { return samples_.size() - head_; }
        const float* data() const { return samples_.data() + head_; }
        void append(std::span<const float> samples);
        void append(float sample) { samples_.push_back(sample); }
        // Pads with silence up to `frames` waiting samples.
        void padTo(std::size_t frames);
        void consume(std::size_t frames);

    private:
        std::vector<float> samples_;
        std::size_t head_ = 0;
    };

    // Not "emit": Qt defines that word as a macro in every file that includes it after Qt.
    template <typename Left, typename Right>
    void emitStereo(const Left& left, const Right& right, std::size_t frames);
    void drain();
    // After the application side moved on by `frames`: the skew to the drift controller.
    void trackDrift(std::size_t frames);
    // Silence on both channels without a block of it, for the meter and the sink.
    void emitSilence(std::uint64_t frames);

    Mode mode_;
    std::shared_ptr<AudioBlockSink> sink_;
    std::shared_ptr<LevelMeter> meter_;
    bool paused_ = false;
    std::uint64_t written_ = 0;
    SampleFifo micFifo_;
    SampleFifo appFifo_;
    bool driftCorrection_ = false;
    DriftController drift_;
    std::uint64_t padded_ = 0;
    // Reused for every produced block: sinks copy what they keep.
    std::shared_ptr<PcmBuffer> block_;
};

} // namespace mavolin
