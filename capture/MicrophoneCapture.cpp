#include "capture/MicrophoneCapture.h"
#include "capture/ServerPlanes.h"

#include "audio/StereoMixer.h"
#include "core/AppIdentity.h"

#include <algorithm>
#include <cerrno>

namespace mavolin {

MicrophoneCapture::MicrophoneCapture(SamplesCallback onSamples, AudioServer& server)
    : onSamples_(std::move(onSamples)), server_(server),
      resampler_(StereoMixer::monoFormat(), Resampler::Downmix::mixAll) {}

MicrophoneCapture::~MicrophoneCapture() {
    stop();
}

DeviceCaptureRequest MicrophoneCapture::requestFor(const std::optional<std::string>& deviceUID) {
    std::optional<AudioGraph> graph = server_.snapshot();
    if (!graph)
        throw CaptureError::micUnavailable();
    const AudioNode* device = nullptr;
    if (deviceUID) {
        device = graph->nodeNamed(*deviceUID);
        if (!device || device->kind != NodeKind::inputDevice)
            throw CaptureError::deviceSelectFailed(-ENOENT);
    } else {
        if (graph->defaultInputName)
            device = graph->nodeNamed(*graph->defaultInputName);
        if (!device || device->kind != NodeKind::inputDevice)
            throw CaptureError::micUnavailable();
    }
    deviceName_ = device->name;
    const std::uint32_t channels = device->channels;
    if (channels < 1 || channels > std::uint32_t(PcmFormat::maxChannels) || deviceName_.empty())
        throw CaptureError::micUnavailable();

    DeviceCaptureRequest request;
    request.label = std::string(kAppName) + " Microphone";
    request.role = "microphone";
    request.device = deviceName_;
    request.followDefault = !deviceUID;
    request.channels = channels;
    // The device's own order where it tells all of them.
    if (device->positions.size() == channels &&
        std::none_of(device->positions.begin(), device->positions.end(),
                     [](const std::string& p) { return p.empty(); }))
        request.positions = device->positions;
    request.rate = device->rate;
    request.periodFrames = periodFrames;
    return request;
}

void MicrophoneCapture::start(const std::optional<std::string>& deviceUID) {
    const DeviceCaptureRequest request = requestFor(deviceUID);
    CaptureCallbacks callbacks;
    callbacks.process = [this](const float* const* planes, uint32_t count, uint32_t frames,
                               uint32_t sampleRate) { handle(planes, count, frames, sampleRate); };
    callbacks.failed = [this](const CaptureFailure&) {
        if (onStreamFailed_)
            onStreamFailed_("the audio input device was closed");
    };
    try {
        capture_ = server_.captureDevice(request, std::move(callbacks));
    } catch (const AudioServerError& error) {
        stop();
        throw CaptureError::deviceSelectFailed(error.status());
    }
}

void MicrophoneCapture::stop() {
    capture_.reset();
}

void MicrophoneCapture::handle(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
                               std::uint32_t sampleRate) {
    std::shared_ptr<PcmBuffer> input = wrapServerPlanes(inFormat_, planes, channels, frames, sampleRate);
    if (!input)
        return;
    std::shared_ptr<PcmBuffer> mono = resampler_.process(input);
    if (!mono || mono->frameLength() == 0)
        return;
    const float* samples = mono->floatChannelData(0);
    if (!samples)
        return;
    if (onSamples_)
        onSamples_(std::vector<float>(samples, samples + mono->frameLength()));
}

} // namespace mavolin
