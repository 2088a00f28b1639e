// A VoIP take on the stream path whose microphone runs on a clock of its own,
// simulated faster than real time: the application's device delivers exactly
// 48 kHz in 10 ms blocks, the microphone 48 kHz × (1 + ppm) in blocks of 1024
// frames, first `ppm` fast for half the take, then `ppm` slow. Every 20 ms
// both rings are drained into the mixer, microphone first, as the capture
// session drains them. Prints, with the drift correction off (the mixer as it
// was) and on, the skew between the sides at the end
// (its level against the start's) and the largest one on the way, and the
// frames of silence the mixer padded in outside the smooth correction.
//
//   bench_voip_drift [--minutes M] [--ppm P]      (default: 60 minutes, 200 ppm)
#include "audio/AudioBlockSink.h"
#include "audio/CaptureFeed.h"
#include "audio/StereoMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

using namespace mavolin;

namespace {

class CountingSink final : public AudioBlockSink {
public:
    void append(const PcmBuffer& block) override { frames += block.frameLength(); }
    void appendSilence(std::uint64_t count) override { frames += count; }
    std::uint64_t frames = 0;
};

// One device: a tone in blocks of `block` frames at `rate` frames per second of real time.
class Device {
public:
    // `start`: when the device's clock began, so that its blocks do not fall on the drains' ticks.
    Device(std::uint32_t block, double frequency, int channels, double start)
        : block_(block), since_(start), step_(2 * std::numbers::pi * frequency / StereoMixer::sampleRate),
          samples_(block), planes_(static_cast<std::size_t>(channels), samples_.data()) {}

    // Delivers every block whose last frame the device has made by `now`.
    void runUntil(double now, double rate, CaptureFeed& feed) {
        while (now > since_ &&
               made_ + block_ <= static_cast<std::uint64_t>((now - since_) * rate) + madeBefore_) {
            for (std::uint32_t i = 0; i < block_; ++i)
                samples_[i] = 0.5f * static_cast<float>(std::sin(step_ * static_cast<double>(made_ + i)));
            feed.write(planes_.data(), static_cast<std::uint32_t>(planes_.size()), block_,
                       StereoMixer::sampleRate);
            made_ += block_;
        }
    }
    // The rate changes at `now`: what was made so far counts at the old one.
    void changeRate(double now, double oldRate) {
        madeBefore_ += static_cast<std::uint64_t>((now - since_) * oldRate);
        since_ = now;
    }

private:
    std::uint32_t block_;
    double since_;
    double step_;
    std::uint64_t made_ = 0;
    std::uint64_t madeBefore_ = 0;
    std::vector<float> samples_;
    std::vector<const float*> planes_;
};

struct Outcome {
    double endSkewMs = 0;
    double largestSkewMs = 0;
    std::uint64_t padded = 0;
    double correctionPpm = 0;
};

Outcome run(bool correct, double minutes, double ppm) {
    auto sink = std::make_shared<CountingSink>();
    StereoMixer mixer(StereoMixer::Mode::voip, sink, nullptr);
    mixer.setDriftCorrection(correct);
    CaptureFeed application(CaptureFeed::Side::application, 2);
    CaptureFeed microphone(CaptureFeed::Side::microphone, 1);
    Device speaker(480, 440, 2, 0.0037), mic(1024, 660, 1, 0.0011);
    const double rate = StereoMixer::sampleRate, seconds = minutes * 60;
    double micRate = rate * (1 + ppm * 1e-6);
    Outcome outcome;
    // A drain's skew saws by up to a block (±10 ms here): its level is its
    // mean over two seconds, measured against the level of the first ones.
    double levelSum = 0, startLevel = 0, level = 0;
    const auto ticks = std::lround(seconds * 50);
    for (long tick = 1; tick <= ticks; ++tick) {
        const double now = static_cast<double>(tick) * 0.02;
        if (micRate > rate && now >= seconds / 2) {
            mic.changeRate(now, micRate);
            micRate = rate * (1 - ppm * 1e-6);
        }
        mic.runUntil(now, micRate, microphone);
        speaker.runUntil(now, rate, application);
        microphone.drainInto(mixer);
        application.drainInto(mixer);
        levelSum += (static_cast<double>(mixer.pendingMicrophoneFrames()) -
                     static_cast<double>(mixer.pendingApplicationFrames())) /
                    rate * 1000;
        if (tick % 100 != 0)
            continue;
        level = levelSum / 100;
        levelSum = 0;
        if (tick == 100)
            startLevel = level;
        outcome.largestSkewMs = std::max(outcome.largestSkewMs, std::fabs(level - startLevel));
    }
    outcome.endSkewMs = level - startLevel;
    outcome.padded = mixer.paddedFrames();
    outcome.correctionPpm = mixer.microphoneStretch() * 1e6;
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 60, ppm = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0)
            minutes = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--ppm") == 0)
            ppm = std::atof(argv[i + 1]);
    }
    std::printf("%.0f simulated minutes, microphone %+.0f ppm for the first half, %+.0f ppm for the second\n",
                minutes, ppm, -ppm);
    for (bool correct : {false, true}) {
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = run(correct, minutes, ppm);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("drift correction %-3s: skew at the end %7.2f ms, largest on the way %7.2f ms, padded "
                    "%llu frames "
                    "(%.3f s), final correction %+.1f ppm  [%.1f s]\n",
                    correct ? "on" : "off", o.endSkewMs, o.largestSkewMs,
                    static_cast<unsigned long long>(o.padded), static_cast<double>(o.padded) / 48000,
                    o.correctionPpm, took);
    }
    return 0;
}
