#include "capture/testing/FakeAudioServer.h"

#include "capture/pipewire/PwKeys.h"
#include "core/NumberText.h"

namespace mavolin::testing {

namespace {

class FakeCaptureStream final : public CaptureStream {
public:
    std::optional<uint32_t> nodeId() const override { return std::nullopt; }
    StreamState state() const override { return StreamState::connecting; }
};

class FakeLink final : public GraphLink {
public:
    std::optional<uint32_t> id() const override { return std::nullopt; }
    bool failed() const override { return false; }
};

} // namespace

void FakeAudioServer::setGraph(AudioGraph graph) {
    std::lock_guard lock(mutex_);
    graph_ = std::move(graph);
}

void FakeAudioServer::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

void FakeAudioServer::notify(GraphChange changes) {
    subscribers_.notify(changes);
}

std::optional<AudioGraph> FakeAudioServer::snapshot() {
    std::lock_guard lock(mutex_);
    ++snapshots_;
    if (unreachable_)
        return std::nullopt;
    return graph_;
}

Subscription FakeAudioServer::subscribe(GraphChange mask, Executor executor,
                                        std::function<void(GraphChange)> callback) {
    return subscribers_.add(mask, std::move(executor), std::move(callback));
}

void FakeAudioServer::answerStreams(std::optional<StreamState> state, std::string error, int refusal) {
    std::lock_guard lock(mutex_);
    streamState_ = state;
    streamError_ = std::move(error);
    streamRefusal_ = refusal;
}

std::unique_ptr<CaptureStream> FakeAudioServer::createCaptureStream(const CaptureStreamSpec& spec,
                                                                    CaptureCallbacks callbacks) {
    std::optional<StreamState> state;
    std::string error;
    {
        std::lock_guard lock(mutex_);
        if (unreachable_)
            throw AudioServerError("no audio server is running", -111);
        streamRequests_.push_back(spec);
        if (streamRefusal_ != 0)
            throw AudioServerError("the server refused the stream", streamRefusal_);
        state = streamState_;
        error = streamError_;
    }
    auto stream = std::make_unique<FakeCaptureStream>();
    if (state && callbacks.stateChanged)
        callbacks.stateChanged(*state, error);
    return stream;
}

std::unique_ptr<GraphLink> FakeAudioServer::createLink(uint32_t outputNode, uint32_t outputPort,
                                                       uint32_t inputNode, uint32_t inputPort) {
    std::lock_guard lock(mutex_);
    if (unreachable_)
        throw AudioServerError("no audio server is running", -111);
    linkRequests_.push_back({outputNode, outputPort, inputNode, inputPort});
    return std::make_unique<FakeLink>();
}

int FakeAudioServer::snapshotCount() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}

std::vector<CaptureStreamSpec> FakeAudioServer::streamRequests() const {
    std::lock_guard lock(mutex_);
    return streamRequests_;
}

std::vector<FakeAudioServer::LinkRequest> FakeAudioServer::linkRequests() const {
    std::lock_guard lock(mutex_);
    return linkRequests_;
}

GraphNode makeNode(uint32_t id, PropertyMap properties, NodeState state) {
    GraphNode node;
    node.id = id;
    node.serial = id;
    node.state = state;
    if (auto it = properties.find(pw::kClientId); it != properties.end()) {
        node.clientId = wholeNumber<uint32_t>(it->second).value_or(kNoObject);
    }
    node.properties = std::move(properties);
    return node;
}

GraphPort makePort(uint32_t id, uint32_t nodeId, PortDirection direction, std::string channel) {
    GraphPort port;
    port.id = id;
    port.serial = id;
    port.nodeId = nodeId;
    port.direction = direction;
    port.name = (direction == PortDirection::input ? "input_" : "capture_") + channel;
    port.channel = std::move(channel);
    return port;
}

} // namespace mavolin::testing
