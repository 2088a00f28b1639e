#include "capture/ProcessTapCapture.h"
#include "capture/ServerPlanes.h"

#include "audio/StereoMixer.h"
#include "capture/ApplicationIdentity.h"

namespace mavolin {

ProcessTapCapture::ProcessTapCapture(std::optional<std::string> appIdentity, std::optional<std::int32_t> pid,
                                     BufferCallback onBuffer, AudioServer& server)
    : appIdentity_(std::move(appIdentity)), pid_(pid), onBuffer_(std::move(onBuffer)), server_(server),
      tree_(AudioProcesses::procTree()),
      resampler_(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels) {}

ProcessTapCapture::~ProcessTapCapture() {
    stop();
}

void ProcessTapCapture::start() {
    ApplicationCaptureRequest request;
    request.selects = [appIdentity = appIdentity_, pid = pid_, tree = tree_](const AudioNode& stream) {
        return AudioProcesses::belongsTo(AudioProcesses::process(stream), appIdentity, pid, tree);
    };
    CaptureCallbacks callbacks;
    callbacks.process = [this](const float* const* planes, uint32_t channels, uint32_t frames,
                               uint32_t rate) {
        if (channels >= 2)
            deliver(planes, frames, rate);
    };
    callbacks.failed = [this](const CaptureFailure& failure) {
        if (onStreamFailed_)
            onStreamFailed_(failure.message.empty() ? "the sound server closed the application audio stream"
                                                    : failure.message);
    };
    std::unique_ptr<ApplicationCapture> capture = server_.captureApplications(request, std::move(callbacks));
    std::lock_guard lock(statsLock_);
    capture_ = std::move(capture);
}

void ProcessTapCapture::stop() {
    if (!capture_)
        return;
    ApplicationCaptureStats last = capture_->stats();
    last.connections = 0;
    {
        std::lock_guard lock(statsLock_);
        lastStats_ = last;
    }
    std::unique_ptr<ApplicationCapture> capture;
    {
        std::lock_guard lock(statsLock_);
        capture = std::move(capture_);
    }
    capture.reset();
}

ApplicationCaptureStats ProcessTapCapture::stats() const {
    std::lock_guard lock(statsLock_);
    return capture_ ? capture_->stats() : lastStats_;
}

std::uint64_t ProcessTapCapture::ioCycles() const {
    return stats().cycles;
}

int ProcessTapCapture::lastInputBufferCount() const {
    return stats().inputPlanes;
}

std::size_t ProcessTapCapture::linkCount() const {
    return stats().connections;
}

void ProcessTapCapture::deliver(const float* const* stereo, std::uint32_t frames, std::uint32_t sampleRate) {
    std::shared_ptr<PcmBuffer> input = wrapServerPlanes(inFormat_, stereo, 2, frames, sampleRate);
    if (!input)
        return;
    // The server reuses its buffers after this call: keep a copy.
    std::shared_ptr<PcmBuffer> converted = resampler_.process(input, Resampler::Copy::always);
    if (!converted || converted->frameLength() == 0)
        return;

    bool seen;
    {
        std::lock_guard lock(signalLock_);
        seen = sawSignal_;
    }
    if (!seen) {
        const int planesOut = converted->planeCount();
        const std::size_t samplesPerPlane =
            std::size_t(converted->frameLength()) *
            (converted->format().isInterleaved() ? converted->format().channelCount() : 1);
        bool nonZero = false;
        for (int p = 0; p < planesOut && !nonZero; ++p) {
            const float* data = converted->floatChannelData(p);
            if (!data)
                break;
            for (std::size_t i = 0; i < samplesPerPlane; ++i) {
                if (!(data[i] == 0.0f)) { // a NaN counts as signal too
                    nonZero = true;
                    break;
                }
            }
        }
        if (nonZero) {
            std::lock_guard lock(signalLock_);
            sawSignal_ = true;
        }
    }
    if (onBuffer_)
        onBuffer_(std::move(converted));
}

bool ProcessTapCapture::sawSignal() const {
    std::lock_guard lock(signalLock_);
    return sawSignal_;
}

bool ProcessTapCapture::targetIsPlaying() const {
    return AudioProcesses::isRunningOutput(appIdentity_, pid_, server_);
}

} // namespace mavolin
