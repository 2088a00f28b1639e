#pragma once

#include "capture/AudioServer.h"
#include "capture/CaptureError.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The PipeWire graph as the backend works with it: nodes with their raw
// properties, ports, clients, and the capture streams and links that the
// backend builds. Private to capture/pipewire/: the rest of the program sees
// the typed AudioServer listing instead. The live implementation is
// LiveGraph; the backend's unit tests script one of their own.
namespace mavolin::pw {

using PropertyMap = std::map<std::string, std::string, std::less<>>;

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
struct RawGraph {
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
enum class Change : uint32_t {
    none = 0,
    devices = 1u << 0,    // device nodes came, went or changed, or their ports
    defaults = 1u << 1,   // the default input or output changed
    streams = 1u << 2,    // stream nodes came, went or changed (state included)
    ports = 1u << 3,      // any port came or went
    clients = 1u << 4,    // client objects came, went or changed
    connection = 1u << 5, // the connection to the server was lost
    links = 1u << 6,      // a link of ours was made, refused or dropped
    all = 0x7f,
};

constexpr Change operator|(Change a, Change b) {
    return Change(uint32_t(a) | uint32_t(b));
}
constexpr Change operator&(Change a, Change b) {
    return Change(uint32_t(a) & uint32_t(b));
}
constexpr Change operator~(Change c) {
    return Change(~uint32_t(c) & uint32_t(Change::all));
}
constexpr bool any(Change c) {
    return c != Change::none;
}

enum class Autoconnect { no, yes };
enum class StreamState { unconnected, connecting, paused, streaming, error };

// What a capture stream asks of the server.
struct StreamSpec {
    std::string name;       // the stream's name (media.name)
    PropertyMap properties; // node.name, node.description, target.object, ...
    Autoconnect autoconnect = Autoconnect::no;
    uint32_t channels = 0;              // 0: whatever the server offers
    std::vector<std::string> positions; // channel positions; empty: unpositioned
    uint32_t sampleRate = 0;            // 0: the graph's rate
    // converted: the server negotiates a format and converts into it.
    // dsp: one 32-bit float port per position, made at once and fed as the
    // graph runs; nothing converts and no session manager configures it.
    // Our own links only: such a node is never connected automatically.
    enum class Ports { converted, dsp } ports = Ports::converted;
};

struct StreamCallbacks {
    // On the server's real-time thread, once per cycle: 32-bit float, one
    // plane per channel. Must not block, lock or allocate.
    std::function<void(const float* const* planes, uint32_t channels, uint32_t frames, uint32_t sampleRate)>
        process;
    // On the server's thread; `error` is set for StreamState::error.
    std::function<void(StreamState state, const std::string& error)> stateChanged;
};

// A capture stream node of ours. Destroying it disconnects it; no callback
// runs once the destructor has returned.
class Stream {
public:
    virtual ~Stream() = default;
    // The stream's node id once the server has created the node.
    virtual std::optional<uint32_t> nodeId() const = 0;
    virtual StreamState state() const = 0;
    // The clock.id of the position area in the last cycle: the driver that
    // ran it. Absent before the first cycle.
    virtual std::optional<uint32_t> clockId() const { return std::nullopt; }
};

// A link of ours between an output port and an input port. It is not kept
// by the server: destroying the handle removes the link.
class Link {
public:
    virtual ~Link() = default;
    virtual std::optional<uint32_t> id() const = 0;
    // Whether the server refused or dropped the link. The server says so
    // after the creation returned; subscribers hear of it as Change::links.
    virtual bool failed() const = 0;
    // The server's error when it refused the link (a negative errno value), else 0.
    virtual int status() const { return failed() ? -EIO : 0; }
    // Whether the server has made the link and agreed on its format: no
    // refusal can follow any more.
    virtual bool established() const { return id().has_value(); }
};

class Graph {
public:
    virtual ~Graph() = default;

    // A current, consistent copy of the graph; absent when no server answers.
    // Waits for a round trip; call it from any thread but the server's own.
    virtual std::optional<RawGraph> snapshot() = 0;
    // The copy as it stands, without a round trip; absent while not connected.
    virtual std::optional<RawGraph> mirror() = 0;

    // Calls `callback` through `executor` whenever something in `mask`
    // changes. Bursts of server events are batched into one call.
    virtual Subscription subscribe(Change mask, Executor executor, std::function<void(Change)> callback) = 0;

    // Throws AudioServerError when the server is unreachable or refuses.
    virtual std::unique_ptr<Stream> createStream(const StreamSpec& spec, StreamCallbacks callbacks) = 0;
    virtual std::unique_ptr<Link> createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                             uint32_t inputPort) = 0;
};

} // namespace mavolin::pw

namespace mavolin::pw {

// PipeWire answers with negative errno values; under its access control a
// refused permission is -EPERM or -EACCES.
inline bool isPermissionStatus(int status) {
    return status == -EPERM || status == -EACCES;
}

// A step of a capture the server failed: a server it could not reach fails
// that, whatever the step; a refused permission is read from the status.
inline CaptureError captureError(CaptureError::Side side, CaptureError::Step step, int status,
                                 bool refused = false) {
    const bool unreachable = status == -ECONNREFUSED || status == -EPIPE;
    return CaptureError::failedAt(side, unreachable ? CaptureError::Step::reachServer : step, status,
                                  refused || isPermissionStatus(status));
}

} // namespace mavolin::pw
