#pragma once

#include "capture/AudioServer.h"
#include "capture/SubscriberList.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mavolin {

class SerialQueue;

namespace pw {
class Graph;
} // namespace pw

// The AudioServer on a PipeWire server.
//
// The listing is a typed copy of the backend's mirror of the graph, made
// again on a queue of its own after every batch of graph events, so that
// graph() never waits for the server and subscribers hear only of changes
// the listing really shows. Captures are the backend's own streams and links
// (pw::Tap for applications, a capture stream for a device).
class PipeWireAudioServer final : public AudioServer {
public:
    // `remote`: the socket name to connect to; empty for the session's server.
    explicit PipeWireAudioServer(std::string remote = {});
    // Over a graph of the caller's (the backend's tests script one).
    explicit PipeWireAudioServer(std::shared_ptr<pw::Graph> graph);
    ~PipeWireAudioServer() override;

    PipeWireAudioServer(const PipeWireAudioServer&) = delete;
    PipeWireAudioServer& operator=(const PipeWireAudioServer&) = delete;

    std::shared_ptr<const AudioGraph> graph() override;
    std::optional<AudioGraph> snapshot() override;
    Subscription subscribe(GraphChange mask, Executor executor,
                           std::function<void(GraphChange)> callback) override;
    std::unique_ptr<Capture> captureDevice(const DeviceCaptureRequest& request,
                                           CaptureCallbacks callbacks) override;
    std::unique_ptr<ApplicationCapture> captureApplications(const ApplicationCaptureRequest& request,
                                                            CaptureCallbacks callbacks) override;

    // The graph beneath, for the backend's own tests.
    pw::Graph& rawGraph() { return *graph_; }
    // Returns once every listing already asked for is in place (tests).
    void settleListing();

private:
    void watchGraph();
    // On the listing queue: makes the typed copy again and tells subscribers
    // what changed.
    void relist(bool connectionLost);
    void requestRelist();
    // While no server answers: another look after a short wait that grows
    // up to half a second, so a server that comes back is found within
    // that, and nothing spins while it stays away. Listing queue only.
    void retryLater();

    const std::shared_ptr<pw::Graph> graph_;
    const int32_t ownPid_;
    std::shared_ptr<SerialQueue> listingQueue_;
    Subscription graphWatch_; // listing queue only
    SubscriberList subscribers_;
    std::mutex mutex_;                          // guards current_ and relistPending_
    std::shared_ptr<const AudioGraph> current_; // null while no server answers
    bool relistPending_ = false;
    // Listing queue only.
    double retryDelaySeconds_ = 0;
    bool retryPending_ = false;
    std::optional<double> lostAt_; // monotonic seconds; set while the connection is lost
    // Delayed retries may outlive the server on its queue; they look here first.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace mavolin
