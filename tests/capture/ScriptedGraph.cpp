/*
 * Keeps a PipeWire graph in memory for tests, with nodes, ports, links and stream records behind
 * one mutex. createStream and createLink add entries and return handles whose destructors take
 * them out again, so the graph must outlive its handles. Failures set by the test either throw
 * before anything is added or are reported afterwards through a callback or a status. Stream
 * callbacks and notifications run with the mutex released, because their receivers may call back
 * into the graph and the mutex is not recursive.
 */
#include "tests/capture/ScriptedGraph.h"

#include "capture/pipewire/PwKeys.h"

#include <algorithm>

namespace mavolin::pw::testing {

class ScriptedStream final : public Stream {
public:
    ScriptedStream(ScriptedGraph& server, std::shared_ptr<ScriptedGraph::StreamRecord> record)
        : server_(server), record_(std::move(record)) {}
    // The record stays in streams_ with alive false, so a test can still read its spec. The node
    // and its ports go; links stay until their own handles do.
    ~ScriptedStream() override {
        std::lock_guard lock(server_.mutex_);
        record_->alive = false;
        uint32_t id = record_->nodeId;
        std::erase_if(server_.graph_.nodes, [id](const GraphNode& n) { return n.id == id; });
        std::erase_if(server_.graph_.ports, [id](const GraphPort& p) { return p.nodeId == id; });
    }
    std::optional<uint32_t> nodeId() const override { return record_->nodeId; }
    // Fixed: the changing states are told through the stateChanged callback only.
    StreamState state() const override { return StreamState::paused; }

private:
    ScriptedGraph& server_;
    std::shared_ptr<ScriptedGraph::StreamRecord> record_;
};

// Known by serial and not by its ends, so a link made again while the old handle lives has its own
// entry and status.
class ScriptedLink final : public Link {
public:
    ScriptedLink(ScriptedGraph& server, uint64_t serial) : server_(server), serial_(serial) {}
    ~ScriptedLink() override {
        std::lock_guard lock(server_.mutex_);
        server_.links_.erase(serial_);
        server_.refused_.erase(serial_);
    }
    // The same for every link; the serial tells them apart.
    std::optional<uint32_t> id() const override { return 1; }
    bool failed() const override { return status() != 0; }
    // 0 means the link stands. Takes the mutex, as does failed() through it, so neither may be
    // called with the mutex held.
    int status() const override {
        std::lock_guard lock(server_.mutex_);
        auto it = server_.refused_.find(serial_);
        return it == server_.refused_.end() ? 0 : it->second;
    }

private:
    ScriptedGraph& server_;
    uint64_t serial_;
};

void ScriptedGraph::setGraph(RawGraph graph) {
    std::lock_guard lock(mutex_);
    graph_ = std::move(graph);
}

// The edit runs under the mutex and must not call the graph's own methods, which would lock it
// again. Subscribers hear nothing until the test calls notify.
void ScriptedGraph::editGraph(const std::function<void(RawGraph&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(graph_);
}

void ScriptedGraph::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

void ScriptedGraph::notify(Change changes) {
    subscribers_.notify(changes);
}

std::vector<std::shared_ptr<ScriptedGraph::StreamRecord>> ScriptedGraph::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::size_t ScriptedGraph::liveStreams() const {
    std::lock_guard lock(mutex_);
    return std::size_t(
        std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->alive; }));
}

// A set of ends: a refused link and its replacement between the same ports count once while both
// handles live.
std::set<ScriptedGraph::LinkEnds> ScriptedGraph::links() const {
    std::lock_guard lock(mutex_);
    std::set<LinkEnds> result;
    for (const auto& [serial, link] : links_)
        result.insert(link);
    return result;
}

std::optional<RawGraph> ScriptedGraph::snapshot() {
    std::lock_guard lock(mutex_);
    if (unreachable_)
        return std::nullopt;
    return graph_;
}

Subscription ScriptedGraph::subscribe(Change mask, Executor executor, std::function<void(Change)> callback) {
    return subscribers_.add(mask, std::move(executor), std::move(callback));
}

std::unique_ptr<Stream> ScriptedGraph::createStream(const StreamSpec& spec, StreamCallbacks callbacks) {
    auto record = std::make_shared<StreamRecord>();
    {
        std::lock_guard lock(mutex_);
        // Checked first, so an unreachable server wins over a refusal. Both throw before a node,
        // port or record is added.
        if (unreachable_)
            throw AudioServerError("no audio server is running", -111);
        if (refuseStreams_)
            throw AudioServerError("refused", refuseStreams_);
        record->spec = spec;
        record->callbacks = callbacks;
        // Ids count up from 1000, shared by nodes and ports: a first stream with FL and FR gets
        // node 1000 and ports 1001 and 1002. The test's own ids must stay below that.
        record->nodeId = nextId_++;
        // A copy, so the media class goes to the node while the record keeps the spec as the
        // caller gave it.
        PropertyMap properties = spec.properties;
        properties[std::string(pw::kMediaClass)] = std::string(pw::kClassStreamInputAudio);
        graph_.nodes.push_back(node(record->nodeId, properties, NodeState::idle));
        // The positions alone decide the ports; spec.channels is not looked at.
        const std::vector<std::string> channels =
            spec.positions.empty() ? std::vector<std::string>{"FL", "FR"} : spec.positions;
        for (const std::string& channel : channels)
            graph_.ports.push_back(port(nextId_++, record->nodeId, PortDirection::input, channel));
        streams_.push_back(record);
    }
    auto stream = std::make_unique<ScriptedStream>(*this, record);
    // Called before the caller has its handle. A failed connect still returns the stream, whose
    // node stays until that handle is destroyed.
    if (callbacks.stateChanged) {
        if (failOnConnect_)
            callbacks.stateChanged(StreamState::error, "no such device");
        else
            callbacks.stateChanged(
                spec.autoconnect == Autoconnect::yes ? StreamState::streaming : StreamState::paused, "");
    }
    return stream;
}

std::unique_ptr<Link> ScriptedGraph::createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                                uint32_t inputPort) {
    bool refused = false;
    std::unique_ptr<Link> handle;
    {
        std::lock_guard lock(mutex_);
        // This refusal throws before the counter moves, while a link refused later is counted and
        // listed like any other.
        if (refuseLinks_)
            throw AudioServerError("refused", refuseLinks_);
        // Count and serial in one: it never goes down, so no serial is used twice.
        const uint64_t serial = ++linksCreated_;
        links_.emplace(serial, LinkEnds{outputNode, outputPort, inputNode, inputPort});
        if (refuseLater_) {
            refused_[serial] = refuseLater_;
            refused = true;
        }
        handle = std::make_unique<ScriptedLink>(*this, serial);
    }
    // Sent after the lock is released, as a subscriber may ask a link for its status, which locks
    // again.
    if (refused)
        subscribers_.notify(Change::links);
    return handle;
}

void ScriptedGraph::refuseLinksLater(int status) {
    std::lock_guard lock(mutex_);
    refuseLater_ = status;
}

// Only marks the links that exist now; each stays listed until its handle is destroyed.
void ScriptedGraph::dropLinks(int status) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [serial, link] : links_)
            refused_[serial] = status;
    }
    subscribers_.notify(Change::links);
}

std::size_t ScriptedGraph::linksCreated() const {
    std::lock_guard lock(mutex_);
    return linksCreated_;
}

// The serial equals the id, so an object put back under the same id also has the same serial.
GraphNode node(uint32_t id, PropertyMap properties, NodeState state) {
    GraphNode n;
    n.id = id;
    n.serial = id;
    n.state = state;
    n.properties = std::move(properties);
    return n;
}

GraphPort port(uint32_t id, uint32_t nodeId, PortDirection direction, std::string channel, bool monitor) {
    GraphPort p;
    p.id = id;
    p.serial = id;
    p.nodeId = nodeId;
    p.direction = direction;
    p.channel = std::move(channel);
    p.monitor = monitor;
    return p;
}

} // namespace mavolin::pw::testing
