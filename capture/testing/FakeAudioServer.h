#pragma once

#include "capture/AudioServer.h"
#include "capture/SubscriberList.h"

#include <mutex>
#include <vector>

namespace mavolin::testing {

// An AudioServer whose listing the test writes. Notifications go out only
// when the test calls notify(), through the subscriber's executor. Captures
// are recorded and answered as answerCaptures() says; their callbacks are
// the test's to drive.
class FakeAudioServer final : public AudioServer {
public:
    void setGraph(AudioGraph graph);
    void editGraph(const std::function<void(AudioGraph&)>& edit);
    // Makes graph() and snapshot() answer nothing, as when no server runs.
    void setUnreachable(bool unreachable);
    // Answers how many subscribers it reached.
    std::size_t notify(GraphChange changes);
    // While held, snapshotAsync() answers nobody, as a server that does not
    // answer yet; each answer is the listing at the time of the request.
    // Releasing sends the held answers.
    void holdSnapshots(bool hold);
    // How later captures fare: a non-zero `refusal` fails them with it (and
    // `permissionDenied`): device captures at opening the device, application
    // captures at creating the capture node.
    void answerCaptures(int refusal, bool permissionDenied = false);

    std::shared_ptr<const AudioGraph> graph() override;
    std::optional<AudioGraph> snapshot() override;
    void snapshotAsync(std::function<void(std::optional<AudioGraph>)> done) override;
    Subscription subscribe(GraphChange mask, Executor executor,
                           std::function<void(GraphChange)> callback) override;
    std::unique_ptr<Capture> captureDevice(const DeviceCaptureRequest& request,
                                           CaptureCallbacks callbacks) override;
    std::unique_ptr<ApplicationCapture> captureApplications(const ApplicationCaptureRequest& request,
                                                            CaptureCallbacks callbacks) override;

    // Listings asked for: graph() and snapshot() calls.
    int listingCount() const;
    int snapshotCount() const;
    std::vector<DeviceCaptureRequest> deviceRequests() const;
    std::size_t applicationRequests() const;
    // The callbacks of the latest capture, to play blocks or failures through.
    CaptureCallbacks lastCallbacks() const;

private:
    mutable std::mutex mutex_;
    AudioGraph graph_;
    bool unreachable_ = false;
    int refusal_ = 0;
    bool permissionDenied_ = false;
    int listings_ = 0;
    int snapshots_ = 0;
    SubscriberList subscribers_;
    bool holdSnapshots_ = false;
    std::vector<std::function<void()>> heldAnswers_;
    std::vector<DeviceCaptureRequest> deviceRequests_;
    std::size_t applicationRequests_ = 0;
    CaptureCallbacks lastCallbacks_;
};

// The one node builder of the tests: a node of `kind` named `name`, with the
// description, state, channels and application facts set as they read.
class NodeBuilder {
public:
    NodeBuilder(uint32_t id, NodeKind kind, std::string name = {});
    NodeBuilder& description(std::string text);
    NodeBuilder& state(NodeState state);
    NodeBuilder& channels(std::vector<std::string> positions);
    NodeBuilder& channelCount(uint32_t channels);
    NodeBuilder& rate(uint32_t rate);
    NodeBuilder& pid(int32_t pid);
    NodeBuilder& appId(std::string id);
    NodeBuilder& appName(std::string name);
    NodeBuilder& binary(std::string binary);
    NodeBuilder& portalAppId(std::string id);
    NodeBuilder& ours();
    operator AudioNode() const { return node_; } // NOLINT: a builder reads as the node it builds

private:
    AudioNode node_;
};

inline NodeBuilder inputDevice(uint32_t id, std::string name) {
    return NodeBuilder(id, NodeKind::inputDevice, std::move(name));
}
inline NodeBuilder appStream(uint32_t id) {
    return NodeBuilder(id, NodeKind::applicationStream);
}

} // namespace mavolin::testing
