/*
 * Stands in for an audio server in tests, keeping the graph, streams and links in memory under one
 * mutex. Creating a stream adds a node and two ports to the graph, and destroying the returned
 * handle takes them out again; links live in a set of their own and do not show in the graph.
 * Handles refer back to the server, so it must outlive them. Changing the graph tells no
 * subscriber: a test calls notify itself.
 */
#include "tests/session/ScriptedAudioServer.h"

#include "capture/pipewire/PwKeys.h"

#include <algorithm>

namespace mavolin::testing {

// The handle owns the stream's presence in the graph, while the record is shared with the server
// and stays in its list afterwards, marked as not alive, so a test can still inspect it.
class ScriptedStream final : public CaptureStream {
public:
    ScriptedStream(ScriptedAudioServer& server, std::shared_ptr<ScriptedAudioServer::StreamRecord> record)
        : server_(server), record_(std::move(record)) {}
    ~ScriptedStream() override {
        std::lock_guard lock(server_.mutex_);
        record_->alive = false;
        uint32_t id = record_->nodeId;
        std::erase_if(server_.graph_.nodes, [id](const GraphNode& n) { return n.id == id; });
        std::erase_if(server_.graph_.ports, [id](const GraphPort& p) { return p.nodeId == id; });
    }
    std::optional<uint32_t> nodeId() const override { return record_->nodeId; }
    // A fixed answer: the outcome of connecting reaches the caller only through the stateChanged
    // callback.
    StreamState state() const override { return StreamState::paused; }

private:
    ScriptedAudioServer& server_;
    std::shared_ptr<ScriptedAudioServer::StreamRecord> record_;
};

class ScriptedLink final : public GraphLink {
public:
    ScriptedLink(ScriptedAudioServer& server, ScriptedAudioServer::Link link)
        : server_(server), link_(link) {}
    ~ScriptedLink() override {
        std::lock_guard lock(server_.mutex_);
        server_.links_.erase(link_);
    }
    // The same for each link; tests tell links apart by the four ids in links().
    std::optional<uint32_t> id() const override { return 1; }
    bool failed() const override { return false; }

private:
    ScriptedAudioServer& server_;
    ScriptedAudioServer::Link link_;
};

void ScriptedAudioServer::setGraph(AudioGraph graph) {
    std::lock_guard lock(mutex_);
    graph_ = std::move(graph);
}

// `edit` runs with the mutex held, so it must work on the graph it is given and not call the
// server's locking methods.
void ScriptedAudioServer::editGraph(const std::function<void(AudioGraph&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(graph_);
}

// Makes snapshot return nullopt and new streams throw, while existing streams and the stored graph
// stay as they are.
void ScriptedAudioServer::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

// The mutex is not taken here, so a callback run during this call can still ask for a snapshot.
void ScriptedAudioServer::notify(GraphChange changes) {
    subscribers_.notify(changes);
}

// The list is a copy but the records are shared, and those of destroyed streams are included.
std::vector<std::shared_ptr<ScriptedAudioServer::StreamRecord>> ScriptedAudioServer::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::size_t ScriptedAudioServer::liveStreams() const {
    std::lock_guard lock(mutex_);
    return std::size_t(
        std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->alive; }));
}

std::set<ScriptedAudioServer::Link> ScriptedAudioServer::links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

std::optional<AudioGraph> ScriptedAudioServer::snapshot() {
    std::lock_guard lock(mutex_);
    if (unreachable_)
        return std::nullopt;
    return graph_;
}

Subscription ScriptedAudioServer::subscribe(GraphChange mask, Executor executor,
                                            std::function<void(GraphChange)> callback) {
    return subscribers_.add(mask, std::move(executor), std::move(callback));
}

std::unique_ptr<CaptureStream> ScriptedAudioServer::createCaptureStream(const CaptureStreamSpec& spec,
                                                                        CaptureCallbacks callbacks) {
    auto record = std::make_shared<StreamRecord>();
    {
        std::lock_guard lock(mutex_);
        // Both refusals come before any id is taken or node added, so a failed call leaves the
        // graph untouched.
        if (unreachable_)
            throw AudioServerError("no audio server is running", -111);
        if (refuseStreams_)
            throw AudioServerError("refused", refuseStreams_);
        record->spec = spec;
        record->callbacks = callbacks;
        // Node and ports draw on one counter: if it stands at 100, the node gets 100, FL 101 and
        // FR 102. Ids a test puts in the graph itself must not clash, since removal goes by id.
        record->nodeId = nextId_++;
        PropertyMap properties = spec.properties;
        // Set on a copy, so the record's spec still shows exactly what the caller asked for.
        properties[std::string(pw::kMediaClass)] = std::string(pw::kClassStreamInputAudio);
        graph_.nodes.push_back(node(record->nodeId, properties, NodeState::idle));
        graph_.ports.push_back(port(nextId_++, record->nodeId, PortDirection::input, "FL"));
        graph_.ports.push_back(port(nextId_++, record->nodeId, PortDirection::input, "FR"));
        streams_.push_back(record);
    }
    auto stream = std::make_unique<ScriptedStream>(*this, record);
    // Called after the lock is released, so the callback may use the server, but before the caller
    // has the stream pointer. With failOnConnect_ the stream is still returned and the error
    // arrives only here, whereas refuseStreams_ throws.
    if (callbacks.stateChanged) {
        if (failOnConnect_)
            callbacks.stateChanged(StreamState::error, "no such device");
        else
            callbacks.stateChanged(
                spec.autoconnect == Autoconnect::yes ? StreamState::streaming : StreamState::paused, "");
    }
    return stream;
}

std::unique_ptr<GraphLink> ScriptedAudioServer::createLink(uint32_t outputNode, uint32_t outputPort,
                                                           uint32_t inputNode, uint32_t inputPort) {
    std::lock_guard lock(mutex_);
    if (refuseLinks_)
        throw AudioServerError("refused", refuseLinks_);
    Link link{outputNode, outputPort, inputNode, inputPort};
    // The ids are not checked against the graph, and linking the same ports twice leaves one
    // entry.
    links_.insert(link);
    return std::make_unique<ScriptedLink>(*this, link);
}

GraphNode node(uint32_t id, PropertyMap properties, NodeState state) {
    GraphNode n;
    n.id = id;
    // A test that needs a serial different from the id must set it on the returned node.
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

} // namespace mavolin::testing
