#pragma once

#include "identity/ProcessIdentityFacts.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The program's view of the sound server, in terms every Linux sound server
// offers: the input devices, outputs and application streams it lists, the
// default input and output, change events, and two capture operations —
// "capture this input device" and "capture these applications' streams".
// How a backend builds a capture (PipeWire's nodes, ports and links, a
// PulseAudio record stream) stays inside the backend's folder
// (capture/pipewire/, capture/pulse/); nothing above capture/ sees it.
//
// Threads: every method may be called from any thread except the backend's
// own. The listing side never waits for the server when read through graph();
// snapshot() and the capture operations may wait for it and therefore never
// run on the main thread.
namespace mavolin {

class SampleRing;
class SerialQueue;

// Id that no server object carries.
inline constexpr uint32_t kNoObject = 0xffffffffu;

enum class NodeKind {
    inputDevice,       // something to record from: a microphone, a line input, a virtual source
    sink,              // an output device
    applicationStream, // what an application plays
    recordingStream,   // what an application records (ours included)
    other,
};

enum class NodeState { error, creating, suspended, idle, running };

// One object of the server: a device, an output or a stream.
struct AudioNode {
    uint32_t id = kNoObject; // valid for this run only; ids are reused quickly
    uint64_t serial = 0;     // never reused while the server runs
    NodeKind kind = NodeKind::other;
    NodeState state = NodeState::idle;
    // The server's unique name; an input device keeps it across unplugs and
    // runs, so settings and takes name devices by it.
    std::string name;
    // For people: the server's description, else a nickname, else the name.
    std::string description;
    uint32_t channels = 0;              // 0 when the server does not say
    std::vector<std::string> positions; // "FL", "FR", "MONO", "AUX0", ...; empty when unknown
    uint32_t rate = 0;                  // 0: the server's graph rate
    ProcessIdentityFacts application;   // application streams only
    bool ours = false;                  // made by this process (one of our captures)

    bool operator==(const AudioNode&) const = default;
};

// How the server treats this program's own connection.
enum class ServerAccess {
    unknown,      // the server does not say (or has not listed us yet)
    unrestricted, // an ordinary desktop client: it may record anything
    restricted,   // a sandboxed client the server may refuse
};

// One consistent copy of what the server lists.
struct AudioGraph {
    std::vector<AudioNode> nodes;                 // in the order the server created them
    std::optional<std::string> defaultInputName;  // AudioNode::name of the default input
    std::optional<std::string> defaultOutputName; // AudioNode::name of the default output
    ServerAccess access = ServerAccess::unknown;

    const AudioNode* node(uint32_t id) const;
    const AudioNode* nodeNamed(std::string_view name) const;

    bool operator==(const AudioGraph&) const = default;
};

// What changed since the last notification; a bit set. A backend reports
// only real changes: a burst of server events that leaves the listing as it
// was reports nothing.
enum class GraphChange : uint32_t {
    none = 0,
    devices = 1u << 0,      // input devices or outputs came, went or changed (never ours)
    defaults = 1u << 1,     // the default input or output changed
    applications = 1u << 2, // application streams came or went, or what is known of their program changed
    streamStates = 1u << 3, // a stream started or stopped running
    connection = 1u << 4,   // the connection to the server was lost
    all = 0x1f,
};

constexpr GraphChange operator|(GraphChange a, GraphChange b) {
    return GraphChange(uint32_t(a) | uint32_t(b));
}
constexpr GraphChange operator&(GraphChange a, GraphChange b) {
    return GraphChange(uint32_t(a) & uint32_t(b));
}
constexpr bool any(GraphChange c) {
    return c != GraphChange::none;
}

// Runs a task on some other thread or queue (the Qt main thread, a
// SerialQueue). It must only post, never run the task inline.
using Executor = std::function<void(std::function<void()>)>;

// Keeps a change subscription alive; dropping it ends the subscription. A
// notification already posted to the executor is skipped once it has ended.
class Subscription {
public:
    struct State {
        std::atomic<bool> active{true};
    };
    Subscription() = default;
    explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
        cancel();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
        if (state_)
            state_->active = false;
        state_.reset();
    }
    // Keeps the subscription for the life of the process.
    void release() { state_.reset(); }

private:
    std::shared_ptr<State> state_;
};

// Inside a backend: the server did not do what we asked. `status` is a
// negative errno value. It never leaves the backend: the capture operations
// turn it into a CaptureError that names the step.
class AudioServerError : public std::runtime_error {
public:
    AudioServerError(const std::string& what, int status) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Why a running capture stopped on its own.
struct CaptureFailure {
    std::string message; // the server's words; "" when it gave none
};

// Where a capture delivers, the same for every backend: its real-time
// callback writes each block straight into `ring`, the one the capture's owner
// drains, and the ring wakes the owner once a batch waits. There it neither
// locks, allocates nor waits.
struct CaptureCallbacks {
    // 32-bit float at the rate the server runs the capture in: two planes
    // (left, right) from an application capture, the device's channels from
    // a device capture. Must outlive the capture; null drops what the
    // capture records (a probe for the server's answer).
    SampleRing* ring = nullptr;
    // At most once, when the capture stops on its own after the operation
    // that made it returned: the device went away, the server closed our
    // stream or the connection.
    std::function<void(const CaptureFailure& failure)> failed;
};

// A running capture. Destroying it stops the capture; no callback runs once
// the destructor has returned.
class Capture {
public:
    virtual ~Capture() = default;
    // The clock the server last ran the capture by (PipeWire: the driver's
    // id from the position area), where the server tells one; any thread.
    virtual std::optional<uint32_t> clockId() const { return std::nullopt; }
};

// "Capture this input device".
struct DeviceCaptureRequest {
    std::string label;          // our capture as mixers show it: "MAVOLIN Microphone"
    std::string role;           // our capture's own name below the program's identifier: "microphone"
    std::string device;         // AudioNode::name of the input; "": the default input
    bool followDefault = false; // when `device` goes: true moves to the default, false ends the capture
    uint32_t channels = 0;      // 0: whatever the device offers
    std::vector<std::string> positions; // the device's own order; empty: unpositioned
    uint32_t rate = 0;                  // 0: the server's graph rate
    uint32_t periodFrames = 0;          // the block size we ask for; 0: the server's choice
    // Captures that name the same group run from one driver where the
    // server can (PipeWire's node.group); empty: none.
    std::string group;
};

// "Capture these applications' streams", mixed down to stereo.
struct ApplicationCaptureRequest {
    // Whether an application stream is one to capture. Asked again on a
    // thread of the backend whenever application streams come or go, so that
    // streams that start, stop or restart during the capture are followed.
    std::function<bool(const AudioNode& stream)> selects;
    // As DeviceCaptureRequest::group.
    std::string group;
};

// What an application capture has done so far, for diagnostics; any thread.
struct ApplicationCaptureStats {
    uint64_t cycles = 0;    // process cycles so far
    int inputPlanes = -1;   // planes the backend mixed in the last cycle; -1 before the first
    size_t connections = 0; // connections to application streams that exist now
};

class ApplicationCapture : public Capture {
public:
    virtual ApplicationCaptureStats stats() const = 0;
};

class AudioServer {
public:
    AudioServer();
    virtual ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // The listing as the backend's copy has it now, kept current from the
    // server's change notifications: never waits for the server, so the main
    // thread may call it. Null while no server answers.
    virtual std::shared_ptr<const AudioGraph> graph() = 0;

    // A listing the server has confirmed current; absent when no server
    // answers. Waits for the server (a bounded round trip): never on the main
    // thread.
    virtual std::optional<AudioGraph> snapshot() = 0;

    // snapshot() without waiting: `done` gets the answer on whatever thread
    // has it (the caller's own crossing brings it home). The default runs
    // snapshot() on the server's listing queue, which finishListings() ends.
    virtual void snapshotAsync(std::function<void(std::optional<AudioGraph>)> done);

    // Calls `callback` through `executor` whenever something in `mask`
    // changes; graph() already shows the change by then. Bursts of server
    // events are batched into one call.
    virtual Subscription subscribe(GraphChange mask, Executor executor,
                                   std::function<void(GraphChange)> callback) = 0;

    // Records one input device. Returns once the server delivers, or throws
    // CaptureError naming the microphone's step (permissionDenied() when the
    // server refused us, status -ETIMEDOUT when it did not start in time).
    // Waits for the server: never
    // on the main thread. After it returned, `callbacks.failed` reports the
    // end of the device or of our stream.
    virtual std::unique_ptr<Capture> captureDevice(const DeviceCaptureRequest& request,
                                                   CaptureCallbacks callbacks) = 0;

    // Records what the selected application streams play, without touching
    // their own playback, delivered as two planes (left, right): streams of
    // more than two channels are mixed down by their layout, mono ones go to
    // both sides. An application without streams is no error: its streams are
    // captured when they appear. Returns once the streams found at the start
    // are captured, or throws CaptureError naming the step that failed (a refused
    // connection to a stream fails the start), after undoing everything.
    // Waits for the server: never on the main thread. During the capture a
    // connection the server refuses or drops is made again a few times, then
    // left until the stream changes; `callbacks.failed` reports the end of
    // the capture itself.
    virtual std::unique_ptr<ApplicationCapture> captureApplications(const ApplicationCaptureRequest& request,
                                                                    CaptureCallbacks callbacks) = 0;

    // How captureApplications() reaches an application: with a per-process
    // tap that follows it from nothing (true), or with one stream per stream
    // it plays, which needs one playing to start from (false: a take of an
    // application that plays nothing fails instead of recording silence).
    virtual bool capturesByProcessTap() const { return true; }

protected:
    // Waits for the listings that the default snapshotAsync() queued: they
    // call snapshot(), so a server that keeps the default calls this first
    // in its destructor, before its own parts go.
    void finishListings();

private:
    std::mutex listingMutex_;
    std::unique_ptr<SerialQueue> listingQueue_;
};

// The process-wide audio server: the one the factory picks for this session
// unless a test has installed another one. It lives beside the factory
// (capture/AudioServerFactory.cpp), so a program that calls it links the
// factory's target, and with it the backends.
AudioServer& audioServer();
// The server a ScopedAudioServer has installed; null when none.
AudioServer* installedAudioServer();

// Installs `server` as the process-wide one for the life of this object.
class ScopedAudioServer {
public:
    explicit ScopedAudioServer(AudioServer& server);
    ~ScopedAudioServer();
    ScopedAudioServer(const ScopedAudioServer&) = delete;
    ScopedAudioServer& operator=(const ScopedAudioServer&) = delete;

private:
    AudioServer* previous_;
};

} // namespace mavolin
