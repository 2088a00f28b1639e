#pragma once

#include "audio/PcmBuffer.h"
#include "audio/Resampler.h"
#include "capture/AudioProcesses.h"
#include "capture/AudioServer.h"
#include "capture/CaptureError.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace mavolin {

class SerialQueue;

// Captures what one application plays, without touching its own playback.
//
// start() creates a capture stream node of ours (not autoconnected, always
// processing, so that it runs in real time and delivers silence while nothing
// is linked) and links every output port of every stream of the application
// into it. The application's streams keep playing to their device exactly as
// before: we only add links, never move them, and our links die with us.
// Registry events re-run the matching on the control queue, so streams that
// start, stop or restart after the tap are linked again within one batch of
// server events.
//
// A stream of more than two channels is not folded by the links: its
// channels go to auxiliary inputs of ours, one group per surround layout, and
// the process callback mixes each group down to stereo with the standard
// matrix of its layout (StereoDownmix), so centre and LFE are neither doubled
// nor clipped.
//
// We do not point target.object at the application: the session manager moves
// such a stream to the default microphone when the application is absent or
// stops. Our explicit links never fall back to another source.
//
// Threads: start(), stop() and the destructor on the owner's thread (one at a
// time). onBuffer runs on the sound server's thread with a fresh buffer in
// StereoMixer::stereoFormat that the callee may keep; it must not block.
// onStreamFailed runs on the server's thread too. sawSignal() takes the signal
// lock for a moment, callable from any thread.
class ProcessTapCapture {
public:
    using BufferCallback = std::function<void(std::shared_ptr<PcmBuffer>)>;
    using FailureCallback = std::function<void(const std::string& reason)>;

    // How long start() waits for the server to create our node and its ports.
    static constexpr double setupTimeoutSeconds = 3.0;
    // Surround layouts mixed down at the same time, and channels per layout;
    // a stream beyond them is folded by its links.
    static constexpr int surroundGroups = 2;
    static constexpr int surroundChannels = 8;
    // The channel name of our input `index` (0 .. groups x channels - 1) of
    // the surround groups, after FL and FR.
    static std::string surroundInput(int index);

    ProcessTapCapture(std::optional<std::string> appIdentity, std::optional<std::int32_t> pid,
                      BufferCallback onBuffer, AudioServer& server = audioServer());
    ~ProcessTapCapture();

    ProcessTapCapture(const ProcessTapCapture&) = delete;
    ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

    // Set before start(): called once if our stream fails after a successful start.
    void setOnStreamFailed(FailureCallback callback) { onStreamFailed_ = std::move(callback); }

    // Throws TapError after stop() has undone whatever was built. An application
    // without streams is no error: it is linked when its streams appear.
    void start();
    // Never fails; safe to call twice and on a tap that never started.
    void stop();

    const std::optional<std::string>& appIdentity() const { return appIdentity_; }
    const std::optional<std::int32_t>& pid() const { return pid_; }

    // Whether any of the application's streams is running now (asks the server).
    bool targetIsPlaying() const;
    // Whether any delivered block held a non-zero sample; never cleared.
    bool sawSignal() const;
    // Diagnostics: process cycles so far, and the channel planes of the last one
    // (-1 before the first).
    std::uint64_t ioCycles() const { return ioCycles_.load(std::memory_order_relaxed); }
    int lastInputBufferCount() const { return lastInputBufferCount_.load(std::memory_order_relaxed); }

    // Our node: its node.name (identifier + ".tap." + a UUID) and id once started.
    const std::string& nodeName() const { return nodeName_; }
    std::optional<std::uint32_t> nodeId() const;
    // Links of ours that currently exist (the control queue's last view).
    std::size_t linkCount() const { return linkCount_.load(); }

private:
    using LinkKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>; // out node, out port, in port

    void handle(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
                std::uint32_t sampleRate);
    // Converts one stereo block and hands it on.
    void deliver(const float* const* stereo, std::uint32_t frames, std::uint32_t sampleRate);
    void streamStateChanged(StreamState state, const std::string& error);
    // On the control queue: links what matches now and forgets what went. The
    // first failure to create a link, if any, is returned.
    std::optional<AudioServerError> refreshLinks();
    // Waits for our stream to be ready; status 0, or why it is not.
    std::int32_t waitForNode();
    std::int32_t waitForPorts();
    // Waits until the server made or refused each link; status 0, or the refusal.
    std::int32_t waitForLinks();

    const std::optional<std::string> appIdentity_;
    const std::optional<std::int32_t> pid_;
    const BufferCallback onBuffer_;
    AudioServer& server_;
    const std::string nodeName_;
    AudioProcesses::ProcessTree tree_;
    FailureCallback onStreamFailed_;

    std::shared_ptr<SerialQueue> controlQueue_;
    std::unique_ptr<CaptureStream> stream_;
    Subscription subscription_;
    std::map<LinkKey, std::unique_ptr<GraphLink>> links_; // control queue only
    std::map<LinkKey, int> refusals_;                     // control queue only: relinks so far
    std::atomic<std::size_t> linkCount_{0};
    std::atomic<std::uint32_t> nodeId_{kNoObject};

    // The stream's state as its callbacks report it, for start() to wait on.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    StreamState streamState_ = StreamState::unconnected;
    std::string streamError_;
    std::atomic<bool> running_{false}; // started and not yet stopping
    std::atomic<bool> failureReported_{false};

    // The mix-down of one surround layout. The layout is the control queue's;
    // the server thread reads the coefficients (left row, then right row).
    struct SurroundGroup {
        std::vector<std::string> layout; // empty: free
        std::array<std::atomic<float>, 2 * surroundChannels> coefficients{};
        std::atomic<bool> active{false};
    };
    std::array<SurroundGroup, surroundGroups> surround_;

    // Server thread only.
    Resampler resampler_;
    std::optional<PcmFormat> inFormat_;
    std::vector<float> mixLeft_, mixRight_; // allocated by start()

    mutable std::mutex signalLock_;
    bool sawSignal_ = false; // guarded by signalLock_
    std::atomic<std::uint64_t> ioCycles_{0};
    std::atomic<int> lastInputBufferCount_{-1};
};

} // namespace mavolin
