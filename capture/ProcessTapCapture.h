#pragma once

#include "audio/PcmBuffer.h"
#include "audio/Resampler.h"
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
// streams that belong to the application (AudioProcesses::belongsTo), with
// their blocks converted to StereoMixer::stereoFormat and watched for signal.
//
// Threads: start(), stop() and the destructor on the owner's thread (one at a
// time), never the main thread (start waits for the server). onBuffer runs
// on the sound server's thread with a fresh buffer that the callee may keep;
// it must not block. onStreamFailed runs on the server's thread too.
// sawSignal() takes the signal lock for a moment, callable from any thread.
class ProcessTapCapture {
public:
    using BufferCallback = std::function<void(std::shared_ptr<PcmBuffer>)>;
    using FailureCallback = std::function<void(const std::string& reason)>;

    ProcessTapCapture(std::optional<std::string> appIdentity, std::optional<std::int32_t> pid,
                      BufferCallback onBuffer, AudioServer& server = audioServer());
    ~ProcessTapCapture();

    ProcessTapCapture(const ProcessTapCapture&) = delete;
    ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

    // Set before start(): called once if the capture fails after a successful start.
    void setOnStreamFailed(FailureCallback callback) { onStreamFailed_ = std::move(callback); }

    // Throws TapError with nothing left running. An application without
    // streams is no error: its streams are captured when they appear.
    void start();
    // Never fails; safe to call twice and on a tap that never started.
    void stop();

    const std::optional<std::string>& appIdentity() const { return appIdentity_; }
    const std::optional<std::int32_t>& pid() const { return pid_; }

    // Whether any of the application's streams is running now, by the
    // server's current listing (no round trip: any thread).
    bool targetIsPlaying() const;
    // Whether any delivered block held a non-zero sample; never cleared.
    bool sawSignal() const;
    // Diagnostics: process cycles so far, the planes mixed in the last one
    // (-1 before the first), and the connections to the application's streams.
    std::uint64_t ioCycles() const;
    int lastInputBufferCount() const;
    std::size_t linkCount() const;

private:
    ApplicationCaptureStats stats() const;
    void deliver(const float* const* stereo, std::uint32_t frames, std::uint32_t sampleRate);

    const std::optional<std::string> appIdentity_;
    const std::optional<std::int32_t> pid_;
    const BufferCallback onBuffer_;
    AudioServer& server_;
    const AudioProcesses::ProcessTree tree_;
    FailureCallback onStreamFailed_;

    mutable std::mutex statsLock_; // guards capture_ against readers of the diagnostics
    std::unique_ptr<ApplicationCapture> capture_;
    ApplicationCaptureStats lastStats_; // what the capture had done when it stopped

    // Server thread only.
    Resampler resampler_;
    std::optional<PcmFormat> inFormat_;

    mutable std::mutex signalLock_;
    bool sawSignal_ = false; // guarded by signalLock_
};

} // namespace mavolin
