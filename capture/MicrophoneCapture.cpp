#include "capture/MicrophoneCapture.h"
#include "capture/ServerPlanes.h"

#include "audio/StereoMixer.h"
#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"
#include "core/NumberText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace mavolin {

namespace {

bool isSourceClass(std::string_view mediaClass) {
    return mediaClass == pw::kClassAudioSource || mediaClass == pw::kClassAudioSourceVirtual ||
           mediaClass == pw::kClassAudioDuplex;
}

std::optional<std::uint32_t> numberProperty(const GraphNode& node, std::string_view key) {
    return wholeNumber<std::uint32_t>(node.property(key));
}

} // namespace

MicrophoneCapture::MicrophoneCapture(SamplesCallback onSamples, AudioServer& server)
    : onSamples_(std::move(onSamples)), server_(server),
      resampler_(StereoMixer::monoFormat(), Resampler::Downmix::mixAll) {}

MicrophoneCapture::~MicrophoneCapture() {
    stop();
}

void MicrophoneCapture::start(const std::optional<std::string>& deviceUID) {
    std::optional<AudioGraph> graph = server_.snapshot();
    if (!graph)
        throw CaptureError::micUnavailable();
    const GraphNode* device = nullptr;
    if (deviceUID) {
        device = graph->nodeNamed(*deviceUID);
        if (!device || !isSourceClass(device->mediaClass()))
            throw CaptureError::deviceSelectFailed(-ENOENT);
    } else {
        if (graph->defaultSourceName)
            device = graph->nodeNamed(*graph->defaultSourceName);
        if (!device || !isSourceClass(device->mediaClass()))
            throw CaptureError::micUnavailable();
    }
    deviceName_ = std::string(device->property(pw::kNodeName));

    // The device's own channels, in its own order where its ports tell.
    // Virtual sources mark their capture ports as monitors; take those when
    // the device has no others.
    std::vector<std::string> positions, monitorPositions;
    for (const GraphPort* port : graph->portsOf(device->id, PortDirection::output))
        (port->monitor ? monitorPositions : positions).push_back(port->channel);
    if (positions.empty())
        positions = std::move(monitorPositions);
    std::uint32_t channels =
        numberProperty(*device, pw::kAudioChannels).value_or(std::uint32_t(positions.size()));
    if (channels < 1 || channels > std::uint32_t(PcmFormat::maxChannels) || deviceName_.empty())
        throw CaptureError::micUnavailable();
    if (positions.size() != channels ||
        std::any_of(positions.begin(), positions.end(), [](const std::string& p) { return p.empty(); }))
        positions.clear();
    const std::uint32_t rate = numberProperty(*device, "audio.rate").value_or(0);

    CaptureStreamSpec spec;
    spec.name = std::string(kAppName) + " Microphone";
    spec.properties = {
        {std::string(pw::kNodeName), appLabel(".microphone")},
        {std::string(pw::kNodeDescription), "MAVOLIN Microphone"},
        {std::string(pw::kTargetObject), deviceName_},
        {"node.latency", std::to_string(periodFrames) + "/" + std::to_string(rate ? rate : 48000)},
    };
    // A chosen device that goes away must not be swapped for another one
    // behind the user's back: the stream ends instead and the owner hears of it.
    if (deviceUID)
        spec.properties[std::string(pw::kNodeDontReconnect)] = "true";
    spec.autoconnect = Autoconnect::yes;
    spec.channels = channels;
    spec.positions = positions;
    spec.sampleRate = rate;

    CaptureCallbacks callbacks;
    callbacks.process = [this](const float* const* planes, uint32_t count, uint32_t frames,
                               uint32_t sampleRate) { handle(planes, count, frames, sampleRate); };
    callbacks.stateChanged = [this](StreamState state, const std::string&) { streamStateChanged(state); };
    try {
        stream_ = server_.createCaptureStream(spec, std::move(callbacks));
    } catch (const AudioServerError& error) {
        stop();
        throw CaptureError::deviceSelectFailed(error.status());
    }

    StreamState reached;
    {
        std::unique_lock lock(stateMutex_);
        stateChanged_.wait_for(lock, std::chrono::duration<double>(setupTimeoutSeconds), [this] {
            return streamState_ == StreamState::streaming || streamState_ == StreamState::error;
        });
        reached = streamState_;
    }
    if (reached != StreamState::streaming) {
        stop();
        throw CaptureError::deviceSelectFailed(reached == StreamState::error ? -EIO : -ETIMEDOUT);
    }
    running_ = true;
}

void MicrophoneCapture::stop() {
    running_ = false;
    stream_.reset();
}

void MicrophoneCapture::streamStateChanged(StreamState state) {
    StreamState previous;
    {
        std::lock_guard lock(stateMutex_);
        previous = streamState_;
        streamState_ = state;
    }
    stateChanged_.notify_all();
    bool died = state == StreamState::error || (state == StreamState::unconnected && previous != state);
    if (died && running_ && onStreamFailed_ && !failureReported_.exchange(true))
        onStreamFailed_("the audio input device was closed");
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
