/*
 * Plays an audio server in memory: tests set its graph, reachability and refusals, and the code
 * under test reads graphs, subscribes and opens captures against them. Settings, counters and
 * recorded requests share mutex_, while snapshot answers are called outside it. Changing the graph
 * tells subscribers nothing; that takes a separate notify(). NodeBuilder fills in the nodes
 * through chained setters.
 */
#include "capture/testing/FakeAudioServer.h"

#include "capture/CaptureError.h"

namespace mavolin::testing {

namespace {

// Serves both kinds of capture, since an ApplicationCapture can also be returned as a Capture. It
// produces no audio, and its stats are always default values.
class FakeCapture final : public ApplicationCapture {
public:
    ApplicationCaptureStats stats() const override { return {}; }
};

} // namespace

void FakeAudioServer::setGraph(AudioGraph graph) {
    std::lock_guard lock(mutex_);
    graph_ = std::move(graph);
}

// The edit runs under mutex_, so a reader gets the graph from before or after it, not halfway
// through.
void FakeAudioServer::editGraph(const std::function<void(AudioGraph&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(graph_);
}

void FakeAudioServer::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

std::size_t FakeAudioServer::notify(GraphChange changes) {
    return subscribers_.notify(changes);
}

void FakeAudioServer::holdSnapshots(bool hold) {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(mutex_);
        holdSnapshots_ = hold;
        // Held answers are moved out under the lock and called after it is released, in the order
        // they were requested, so a callback can use this server again.
        if (!hold)
            answers.swap(heldAnswers_);
    }
    for (auto& answer : answers)
        answer();
}

// A refusal of 0 lets captures succeed, and permissionDenied then has no effect. The setting holds
// for later captures until it is changed, but an unreachable server fails them first.
void FakeAudioServer::answerCaptures(int refusal, bool permissionDenied) {
    std::lock_guard lock(mutex_);
    refusal_ = refusal;
    permissionDenied_ = permissionDenied;
}

std::shared_ptr<const AudioGraph> FakeAudioServer::graph() {
    std::lock_guard lock(mutex_);
    // Counted before the reachability check, so failed attempts show up too. One graph() and two
    // snapshot() calls make listingCount() 3 and snapshotCount() 2.
    ++listings_;
    if (unreachable_)
        return nullptr;
    return std::make_shared<const AudioGraph>(graph_);
}

std::optional<AudioGraph> FakeAudioServer::snapshot() {
    std::lock_guard lock(mutex_);
    ++listings_;
    ++snapshots_;
    if (unreachable_)
        return std::nullopt;
    return graph_;
}

void FakeAudioServer::snapshotAsync(std::function<void(std::optional<AudioGraph>)> done) {
    // The graph is taken at the time of the request, before mutex_ is locked here because
    // snapshot() locks it itself. If a test holds answers, edits the graph and then releases them,
    // the callback still receives the graph from before the edit.
    auto answer = [done = std::move(done), graph = snapshot()]() mutable { done(std::move(graph)); };
    std::unique_lock lock(mutex_);
    if (holdSnapshots_) {
        heldAnswers_.push_back(std::move(answer));
        return;
    }
    // Without a hold, the callback runs on the calling thread before this function returns.
    lock.unlock();
    answer();
}

Subscription FakeAudioServer::subscribe(GraphChange mask, Executor executor,
                                        std::function<void(GraphChange)> callback) {
    return subscribers_.add(mask, std::move(executor), std::move(callback));
}

std::unique_ptr<Capture> FakeAudioServer::captureDevice(const DeviceCaptureRequest& request,
                                                        CaptureCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    if (unreachable_)
        throw CaptureError::failedAt(CaptureError::Side::microphone, CaptureError::Step::reachServer, -111);
    // Recorded before the refusal check, so deviceRequests() includes refused attempts but not
    // those made while unreachable.
    deviceRequests_.push_back(request);
    if (refusal_ != 0)
        throw CaptureError::failedAt(CaptureError::Side::microphone, CaptureError::Step::openInputDevice,
                                     refusal_, permissionDenied_);
    // Replaced only on success: after a refusal, lastCallbacks() still returns those of the
    // previous successful capture, of either kind.
    lastCallbacks_ = std::move(callbacks);
    return std::make_unique<FakeCapture>();
}

std::unique_ptr<ApplicationCapture> FakeAudioServer::captureApplications(const ApplicationCaptureRequest&,
                                                                         CaptureCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    if (unreachable_)
        throw CaptureError::failedAt(CaptureError::Side::application, CaptureError::Step::reachServer, -111);
    // Only the number of application requests is kept, not their contents; refused ones count as
    // well.
    ++applicationRequests_;
    if (refusal_ != 0)
        throw CaptureError::failedAt(CaptureError::Side::application, CaptureError::Step::createNode,
                                     refusal_, permissionDenied_);
    lastCallbacks_ = std::move(callbacks);
    return std::make_unique<FakeCapture>();
}

int FakeAudioServer::listingCount() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

int FakeAudioServer::snapshotCount() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}

std::vector<DeviceCaptureRequest> FakeAudioServer::deviceRequests() const {
    std::lock_guard lock(mutex_);
    return deviceRequests_;
}

std::size_t FakeAudioServer::applicationRequests() const {
    std::lock_guard lock(mutex_);
    return applicationRequests_;
}

CaptureCallbacks FakeAudioServer::lastCallbacks() const {
    std::lock_guard lock(mutex_);
    return lastCallbacks_;
}

NodeBuilder::NodeBuilder(uint32_t id, NodeKind kind, std::string name) {
    node_.id = id;
    node_.serial = id;
    node_.kind = kind;
    node_.state = NodeState::idle;
    // Copied before name is moved away in the next statement. The description equals the name
    // until description() replaces it.
    node_.description = name;
    node_.name = std::move(name);
    // Input devices start as stereo; other kinds keep the node's own default until a channel
    // setter is called.
    if (kind == NodeKind::inputDevice)
        channels({"FL", "FR"});
}

NodeBuilder& NodeBuilder::description(std::string text) {
    node_.description = std::move(text);
    return *this;
}
NodeBuilder& NodeBuilder::state(NodeState state) {
    node_.state = state;
    return *this;
}
NodeBuilder& NodeBuilder::channels(std::vector<std::string> positions) {
    // The count is taken before the vector is moved from.
    node_.channels = uint32_t(positions.size());
    node_.positions = std::move(positions);
    return *this;
}
// Sets a count without positions. After channels() with FL and FR, channelCount(6) leaves 6
// channels and an empty position list, so whichever of the two is called last decides.
NodeBuilder& NodeBuilder::channelCount(uint32_t channels) {
    node_.channels = channels;
    node_.positions.clear();
    return *this;
}
NodeBuilder& NodeBuilder::rate(uint32_t rate) {
    node_.rate = rate;
    return *this;
}
NodeBuilder& NodeBuilder::pid(int32_t pid) {
    node_.application.pid = pid;
    return *this;
}
NodeBuilder& NodeBuilder::appId(std::string id) {
    node_.application.applicationId = std::move(id);
    return *this;
}
NodeBuilder& NodeBuilder::appName(std::string name) {
    node_.application.applicationName = std::move(name);
    return *this;
}
NodeBuilder& NodeBuilder::binary(std::string binary) {
    node_.application.processBinary = std::move(binary);
    return *this;
}
NodeBuilder& NodeBuilder::portalAppId(std::string id) {
    node_.application.portalAppId = std::move(id);
    return *this;
}
NodeBuilder& NodeBuilder::ours() {
    node_.ours = true;
    return *this;
}

} // namespace mavolin::testing
