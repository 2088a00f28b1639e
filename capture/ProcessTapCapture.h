#pragma once

#include "audio/CaptureFeed.h"
#include "capture/AudioProcesses.h"
#include "capture/AudioServer.h"
#include "capture/CaptureError.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mavolin {

// Captures what one application plays, without touching its own playback:
// the server's application capture (AudioServer::captureApplications) of the
// streams that belong to the application (AudioProcesses::belongsTo). The
// server's thread only copies each block into the feed's ring; the owner
// drains the feed on its own queue (feed().drainInto), where the blocks are
// converted to StereoMixer::stereoFormat and watched for signal.
//
// Threads: start(), stop() and the destructor on the owner's thread (one at a
// time), never the main thread (start waits for the server). feed().drainInto
// on one consumer thread; onStreamFailed runs on the server's thread.
// sawSignal() and the diagnostics from any thread.
class ProcessTapCapture {
public:
    using FailureCallback = std::function<void(const CaptureError& error)>;

    ProcessTapCapture(std::optional<std::string> appIdentity, std::optional<std::int32_t> pid,
                      AudioServer& server = audioServer());
    ~ProcessTapCapture();

    ProcessTapCapture(const ProcessTapCapture&) = delete;
    ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

    // Set before start(): called once if the capture fails after a successful start.
    void setOnStreamFailed(FailureCallback callback) { onStreamFailed_ = std::move(callback); }
    // Set before start(): see ApplicationCaptureRequest::group.
    void setNodeGroup(std::string group) { group_ = std::move(group); }

    // Throws CaptureError with nothing left running. An application without
    // streams is no error: its streams are captured when they appear.
    void start();
    // Never fails; safe to call twice and on a tap that never started.
    void stop();

    const std::optional<std::string>& appIdentity() const { return appIdentity_; }
    const std::optional<std::int32_t>& pid() const { return pid_; }

    // Whether any of the application's streams is running now, by the
    // server's current listing (no round trip: any thread).
    bool targetIsPlaying() const;
    // What the capture delivered, waiting to be drained.
    CaptureFeed& feed() { return feed_; }

    // Whether any drained block held a non-zero sample; never cleared.
    bool sawSignal() const { return feed_.sawSignal(); }
    // Diagnostics: process cycles so far, the planes mixed in the last one
    // (-1 before the first), and the connections to the application's streams.
    std::uint64_t ioCycles() const;
    int lastInputBufferCount() const;
    std::size_t linkCount() const;
    // See Capture::clockId; any thread.
    std::optional<std::uint32_t> clockId() const;

private:
    ApplicationCaptureStats stats() const;

    const std::optional<std::string> appIdentity_;
    const std::optional<std::int32_t> pid_;
    AudioServer& server_;
    const AudioProcesses::ProcessTree tree_;
    FailureCallback onStreamFailed_;
    std::string group_;

    mutable std::mutex statsLock_; // guards capture_ against readers of the diagnostics
    std::unique_ptr<ApplicationCapture> capture_;
    ApplicationCaptureStats lastStats_; // what the capture had done when it stopped

    CaptureFeed feed_{CaptureFeed::Side::application, 2};
};

} // namespace mavolin
