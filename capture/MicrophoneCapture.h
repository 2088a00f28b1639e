#pragma once

#include "audio/CaptureFeed.h"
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
// and channels, into a feed that the owner drains as 48 kHz mono. Several
// channels are mixed down by the feed, not by the server: linking two
// channels into one mono input would sum them 6 dB too loud.
//
// Threads: start() and stop() on the owner's thread, never the main thread
// (start waits for the server). The server's thread only copies each block
// into the feed's ring; feed()->drainInto on one consumer thread.
// onStreamFailed runs on the server's thread.
class MicrophoneCapture {
public:
    using FailureCallback = std::function<void(const CaptureError& error)>;

    static constexpr std::uint32_t periodFrames = 1024;

    explicit MicrophoneCapture(AudioServer& server = audioServer());
    ~MicrophoneCapture();

    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Set before start(): called once if the stream dies after a successful start.
    void setOnStreamFailed(FailureCallback callback) { onStreamFailed_ = std::move(callback); }
    // Set before start(): see DeviceCaptureRequest::group.
    void setNodeGroup(std::string group) { group_ = std::move(group); }

    // deviceUID: the device's AudioNode::name; absent = the default input.
    // Throws CaptureError: the step openInputDevice with -ENOENT when the
    // chosen device is gone, the server's step when it cannot be opened,
    // micUnavailable without any input or with an unusable format. Nothing is
    // left running after a failure.
    void start(const std::optional<std::string>& deviceUID);
    // Never fails; safe to call twice.
    void stop();

    // The name of the device being recorded, once started.
    const std::string& deviceName() const { return deviceName_; }
    // What the device delivered, waiting to be drained; null before start().
    CaptureFeed* feed() { return feed_.get(); }
    // See Capture::clockId; on the owner's thread.
    std::optional<std::uint32_t> clockId() const { return capture_ ? capture_->clockId() : std::nullopt; }

private:
    // The device to open and how; throws CaptureError.
    DeviceCaptureRequest requestFor(const std::optional<std::string>& deviceUID);

    AudioServer& server_;
    FailureCallback onStreamFailed_;
    std::string group_;
    std::string deviceName_;
    std::unique_ptr<CaptureFeed> feed_; // made by start() before the capture runs, kept after stop()
    std::unique_ptr<Capture> capture_;
};

} // namespace mavolin
