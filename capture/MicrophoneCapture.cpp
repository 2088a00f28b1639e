#include "capture/MicrophoneCapture.h"

#include "core/AppIdentity.h"

#include <algorithm>
#include <cerrno>

namespace mavolin {

MicrophoneCapture::MicrophoneCapture(AudioServer& server) : server_(server) {}

MicrophoneCapture::~MicrophoneCapture() {
    stop();
}

namespace {

// The device a capture of `deviceUID` (absent: the default input) records, if listed.
const AudioNode* inputIn(const AudioGraph& graph, const std::optional<std::string>& deviceUID) {
    const std::optional<std::string>& name = deviceUID ? deviceUID : graph.defaultInputName;
    const AudioNode* device = name ? graph.nodeNamed(*name) : nullptr;
    return device && device->kind == NodeKind::inputDevice ? device : nullptr;
}

} // namespace

DeviceCaptureRequest MicrophoneCapture::requestFor(const std::optional<std::string>& deviceUID) {
    // Confirmed by the server, not the listing's copy: a server or device
    // that has just gone must fail here with its own error.
    const std::optional<AudioGraph> confirmed = server_.snapshot();
    if (!confirmed)
        throw CaptureError::micUnavailable();
    const AudioNode* device = inputIn(*confirmed, deviceUID);
    if (!device) {
        if (deviceUID)
            throw CaptureError::failedAt(CaptureError::Side::microphone, CaptureError::Step::openInputDevice,
                                         -ENOENT);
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
    request.group = group_;
    return request;
}

void MicrophoneCapture::start(const std::optional<std::string>& deviceUID) {
    const DeviceCaptureRequest request = requestFor(deviceUID);
    feed_ = std::make_unique<CaptureFeed>(CaptureFeed::Side::microphone, int(request.channels));
    CaptureCallbacks callbacks;
    callbacks.ring = &feed_->ring(); // the server's thread writes into it, nothing more
    callbacks.failed = [this](const CaptureFailure& failure) {
        if (onStreamFailed_)
            onStreamFailed_(CaptureError::streamEnded(CaptureError::Side::microphone, failure.message));
    };
    // A failure has undone itself and names its step.
    capture_ = server_.captureDevice(request, std::move(callbacks));
}

void MicrophoneCapture::stop() {
    capture_.reset();
}

} // namespace mavolin
