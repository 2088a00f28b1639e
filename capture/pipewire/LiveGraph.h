#pragma once

#include "capture/SubscriberList.h"
#include "capture/pipewire/PwGraph.h"

#include <memory>
#include <mutex>
#include <string>

namespace mavolin::pw {

namespace pwimpl {
class Connection;
} // namespace pwimpl

using Subscribers = SubscriberListOf<Change>;

// The graph of the session's PipeWire server.
//
// One connection with its own pw_thread_loop keeps a mirror of the objects we
// need (nodes with their full properties and state, ports, clients, the
// "default" metadata). The connection is made on first use and made again
// after the server went away. Every call from another thread takes the
// thread loop's lock.
class LiveGraph final : public Graph {
public:
    // `remote`: the socket name to connect to; empty for the session's server.
    explicit LiveGraph(std::string remote = {});
    ~LiveGraph() override;

    LiveGraph(const LiveGraph&) = delete;
    LiveGraph& operator=(const LiveGraph&) = delete;

    std::optional<RawGraph> snapshot() override;
    std::optional<RawGraph> mirror() override;
    Subscription subscribe(Change mask, Executor executor, std::function<void(Change)> callback) override;
    std::unique_ptr<Stream> createStream(const StreamSpec& spec, StreamCallbacks callbacks) override;
    std::unique_ptr<Link> createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                     uint32_t inputPort) override;

    // Whether a server answers now.
    bool isConnected();

private:
    std::shared_ptr<pwimpl::Connection> connection();

    std::string remote_;
    std::shared_ptr<Subscribers> dispatcher_; // outlives every connection
    std::mutex mutex_;                        // guards connection_
    std::shared_ptr<pwimpl::Connection> connection_;
};

} // namespace mavolin::pw
