#pragma once

#include "capture/GraphServer.h"

#include <memory>
#include <mutex>
#include <string>

namespace mavolin {

class SubscriberList;

namespace pwimpl {
class Connection;
} // namespace pwimpl

// The AudioServer on the session's PipeWire server.
//
// One connection with its own pw_thread_loop keeps a mirror of the objects we
// need (nodes with their full properties and state, ports, clients, the
// "default" metadata). The connection is made on first use and made again
// after the server went away. Every call from another thread takes the
// thread loop's lock.
class PipeWireAudioServer final : public AudioServer {
public:
    // `remote`: the socket name to connect to; empty for the session's server.
    explicit PipeWireAudioServer(std::string remote = {});
    ~PipeWireAudioServer() override;

    PipeWireAudioServer(const PipeWireAudioServer&) = delete;
    PipeWireAudioServer& operator=(const PipeWireAudioServer&) = delete;

    std::optional<AudioGraph> snapshot() override;
    Subscription subscribe(GraphChange mask, Executor executor,
                           std::function<void(GraphChange)> callback) override;
    std::unique_ptr<CaptureStream> createCaptureStream(const CaptureStreamSpec& spec,
                                                       CaptureCallbacks callbacks) override;
    std::unique_ptr<GraphLink> createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                          uint32_t inputPort) override;

    // Whether a server answers now.
    bool isConnected();

private:
    std::shared_ptr<pwimpl::Connection> connection();

    std::string remote_;
    std::shared_ptr<SubscriberList> dispatcher_; // outlives every connection
    std::mutex mutex_;                           // guards connection_
    std::shared_ptr<pwimpl::Connection> connection_;
};

} // namespace mavolin
