#pragma once

#include "capture/GraphServer.h"
#include "capture/SubscriberList.h"

#include <mutex>
#include <vector>

namespace mavolin::testing {

// An AudioServer whose graph the test writes. Notifications go out only when
// the test calls notify(), through the subscriber's executor.
class FakeAudioServer final : public AudioServer {
public:
    void setGraph(AudioGraph graph);
    // Makes snapshot() answer absent, as when no server runs.
    void setUnreachable(bool unreachable);
    void notify(GraphChange changes);
    // How later capture streams fare: created streams report `state` (with
    // `error`) at once; a non-zero `refusal` makes creation throw with it.
    void answerStreams(std::optional<StreamState> state, std::string error = {}, int refusal = 0);

    std::optional<AudioGraph> snapshot() override;
    Subscription subscribe(GraphChange mask, Executor executor,
                           std::function<void(GraphChange)> callback) override;
    std::unique_ptr<CaptureStream> createCaptureStream(const CaptureStreamSpec& spec,
                                                       CaptureCallbacks callbacks) override;
    std::unique_ptr<GraphLink> createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                          uint32_t inputPort) override;

    int snapshotCount() const;

    struct LinkRequest {
        uint32_t outputNode, outputPort, inputNode, inputPort;
    };
    std::vector<CaptureStreamSpec> streamRequests() const;
    std::vector<LinkRequest> linkRequests() const;

private:
    mutable std::mutex mutex_;
    AudioGraph graph_;
    bool unreachable_ = false;
    std::optional<StreamState> streamState_;
    std::string streamError_;
    int streamRefusal_ = 0;
    int snapshots_ = 0;
    SubscriberList subscribers_;
    std::vector<CaptureStreamSpec> streamRequests_;
    std::vector<LinkRequest> linkRequests_;
};

// Builders for graphs in tests.
GraphNode makeNode(uint32_t id, PropertyMap properties, NodeState state = NodeState::idle);
GraphPort makePort(uint32_t id, uint32_t nodeId, PortDirection direction, std::string channel);

} // namespace mavolin::testing
