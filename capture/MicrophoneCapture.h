#pragma once

#include "audio/PcmBuffer.h"
#include "audio/Resampler.h"
#include "capture/AudioServer.h"
#include "capture/CaptureError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

// Records one input device or the default input, in the device's own rate
// and channels, and delivers it as 48 kHz mono. Several channels are mixed
// down here, not by the server: linking two channels into one mono input
// would sum them 6 dB too loud.
//
// Threads: start() and stop() on the owner's thread, never the main thread
// (start waits for the server). onSamples runs on the sound server's thread
// with about 1024 frames' worth of samples and must not block;
// onStreamFailed runs there too.
class MicrophoneCapture {
public:
    using SamplesCallback = std::function<void(std::vector<float> samples)>;
    using FailureCallback = std::function<void(const std::string& reason)>;

    static constexpr std::uint32_t periodFrames = 1024;

    explicit MicrophoneCapture(SamplesCallback onSamples, AudioServer& server = audioServer());
    ~MicrophoneCapture();

    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Set before start(): called once if the stream dies after a successful start.
    void setOnStreamFailed(FailureCallback callback) { onStreamFailed_ = std::move(callback); }

    // deviceUID: the device's AudioNode::name; absent = the default input.
    // Throws CaptureError: deviceSelectFailed when the chosen device is gone
    // or cannot be opened, micUnavailable without any input or with an
    // unusable format. Nothing is left running after a failure.
    void start(const std::optional<std::string>& deviceUID);
    // Never fails; safe to call twice.
    void stop();

    // The name of the device being recorded, once started.
    const std::string& deviceName() const { return deviceName_; }

private:
    // The device to open and how; throws CaptureError.
    DeviceCaptureRequest requestFor(const std::optional<std::string>& deviceUID);
    void handle(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
                std::uint32_t sampleRate);

    SamplesCallback onSamples_;
    AudioServer& server_;
    FailureCallback onStreamFailed_;
    std::string deviceName_;
    std::unique_ptr<Capture> capture_;

    // Server thread only.
    Resampler resampler_;
    std::optional<PcmFormat> inFormat_;
};

} // namespace mavolin
