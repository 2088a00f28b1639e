#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The program's hardware layer: what the audio server knows about devices,
// application streams and the defaults, plus the capture streams and links
// that the capture builds. The real backend is PipeWire (capture/pipewire/);
// unit tests install a fake (capture/testing/).
namespace mavolin {

using PropertyMap = std::map<std::string, std::string, std::less<>>;

// Id that no server object carries.
inline constexpr uint32_t kNoObject = 0xffffffffu;

enum class NodeState { error, creating, suspended, idle, running };
enum class PortDirection { input, output };

struct GraphNode {
    uint32_t id = kNoObject; // valid for this run only; ids are reused quickly
    uint64_t serial = 0;     // never reused while the server runs
    uint32_t clientId = kNoObject;
    NodeState state = NodeState::creating;
    PropertyMap properties; // the node's full properties

    // The value of a property, or "" when the node does not have it.
    std::string_view property(std::string_view key) const;
    std::string_view mediaClass() const;
};

struct GraphPort {
    uint32_t id = kNoObject;
    uint64_t serial = 0;
    uint32_t nodeId = kNoObject;
    PortDirection direction = PortDirection::output;
    std::string name;
    std::string channel; // audio.channel: "FL", "MONO", ...
    bool monitor = false;
};

struct GraphClient {
    uint32_t id = kNoObject;
    uint64_t serial = 0;
    PropertyMap properties; // the client's full properties

    std::string_view property(std::string_view key) const;
};

// One consistent copy of the server's objects.
struct AudioGraph {
    std::vector<GraphNode> nodes; // in the order the server created them
    std::vector<GraphPort> ports; // likewise
    std::vector<GraphClient> clients;
    std::optional<std::string> defaultSourceName; // node.name of the default input
    std::optional<std::string> defaultSinkName;   // node.name of the default output

    const GraphNode* node(uint32_t id) const;
    const GraphNode* nodeNamed(std::string_view nodeName) const;
    const GraphClient* client(uint32_t id) const;
    std::vector<const GraphPort*> portsOf(uint32_t nodeId, PortDirection direction) const;
};

// What changed since the last notification; a bit set.
enum class GraphChange : uint32_t {
    none = 0,
    devices = 1u << 0,    // device nodes came, went or changed, or their ports
    defaults = 1u << 1,   // the default input or output changed
    streams = 1u << 2,    // stream nodes came, went or changed (state included)
    ports = 1u << 3,      // any port came or went
    clients = 1u << 4,    // client objects came, went or changed
    connection = 1u << 5, // the connection to the server was lost
    links = 1u << 6,      // a link of ours was refused or dropped
    all = 0x7f,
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

// A failure of the server to create something we asked for. `status` is a
// negative errno value (or the server's own error code).
class AudioServerError : public std::runtime_error {
public:
    AudioServerError(const std::string& what, int status) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

enum class Autoconnect { no, yes };
enum class StreamState { unconnected, connecting, paused, streaming, error };

// What a capture stream asks of the server.
struct CaptureStreamSpec {
    std::string name;       // the stream's name (media.name)
    PropertyMap properties; // node.name, node.description, target.object, ...
    Autoconnect autoconnect = Autoconnect::no;
    uint32_t channels = 0;              // 0: whatever the server offers
    std::vector<std::string> positions; // channel positions; empty: unpositioned
    uint32_t sampleRate = 0;            // 0: the graph's rate
};

struct CaptureCallbacks {
    // On the server's thread, once per cycle: 32-bit float, one plane per
    // channel. Must not block.
    std::function<void(const float* const* planes, uint32_t channels, uint32_t frames, uint32_t sampleRate)>
        process;
    // On the server's thread; `error` is set for StreamState::error.
    std::function<void(StreamState state, const std::string& error)> stateChanged;
};

// A capture stream node of ours. Destroying it disconnects it; no callback
// runs once the destructor has returned.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The stream's node id once the server has created the node.
    virtual std::optional<uint32_t> nodeId() const = 0;
    virtual StreamState state() const = 0;
};

// A link of ours between an output port and an input port. It is not kept
// by the server: destroying the handle removes the link.
class GraphLink {
public:
    virtual ~GraphLink() = default;
    virtual std::optional<uint32_t> id() const = 0;
    // Whether the server refused or dropped the link. The server says so
    // after the creation returned; subscribers hear of it as GraphChange::links.
    virtual bool failed() const = 0;
    // The server's error when it refused the link (a negative errno value), else 0.
    virtual int status() const { return failed() ? -EIO : 0; }
    // Whether the server has made the link and agreed on its format: no
    // refusal can follow any more.
    virtual bool established() const { return id().has_value(); }
};

class AudioServer {
public:
    virtual ~AudioServer() = default;

    // A current, consistent copy of the graph; absent when no server answers.
    // Call it from any thread but the server's own.
    virtual std::optional<AudioGraph> snapshot() = 0;

    // Calls `callback` through `executor` whenever something in `mask`
    // changes. Bursts of server events are batched into one call.
    virtual Subscription subscribe(GraphChange mask, Executor executor,
                                   std::function<void(GraphChange)> callback) = 0;

    // Throws AudioServerError when the server is unreachable or refuses.
    virtual std::unique_ptr<CaptureStream> createCaptureStream(const CaptureStreamSpec& spec,
                                                               CaptureCallbacks callbacks) = 0;
    virtual std::unique_ptr<GraphLink> createLink(uint32_t outputNode, uint32_t outputPort,
                                                  uint32_t inputNode, uint32_t inputPort) = 0;
};

// The process-wide audio server: the PipeWire connection unless a test has
// installed another one.
AudioServer& audioServer();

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
