#pragma once

#include "capture/pipewire/LiveGraph.h"
#include "capture/pipewire/PwGraph.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace mavolin::pw::testing {

// A PipeWire graph that behaves like the real one where the tap and the session
// rely on it: a capture stream gets a node with an input port per position
// (FL/FR when it names none) in the graph
// and reports its state at once; links exist until their handle goes. The test
// writes the rest of the graph, sends notifications and drives the streams'
// process callbacks itself.
class ScriptedGraph final : public Graph {
public:
    struct StreamRecord {
        StreamSpec spec;
        StreamCallbacks callbacks;
        uint32_t nodeId = kNoObject;
        bool alive = true;
    };
    using LinkEnds =
        std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>; // out node, out port, in node, in port

    void setGraph(RawGraph graph);
    void editGraph(const std::function<void(RawGraph&)>& edit);
    void notify(Change changes);
    void setUnreachable(bool unreachable);
    void refuseStreams(int status) { refuseStreams_ = status; }
    void refuseLinks(int status) { refuseLinks_ = status; }
    // Links are made, then refused by the server (as PipeWire does, after the
    // creation returned); 0 stops it. Subscribers hear Change::links.
    void refuseLinksLater(int status);
    // The server drops every current link of ours with this status.
    void dropLinks(int status);
    std::size_t linksCreated() const;
    void failStreamsOnConnect(bool fail) { failOnConnect_ = fail; }

    std::vector<std::shared_ptr<StreamRecord>> streams() const;
    std::size_t liveStreams() const;
    std::set<LinkEnds> links() const;

    std::optional<RawGraph> snapshot() override;
    std::optional<RawGraph> mirror() override { return snapshot(); }
    Subscription subscribe(Change mask, Executor executor, std::function<void(Change)> callback) override;
    std::unique_ptr<Stream> createStream(const StreamSpec& spec, StreamCallbacks callbacks) override;
    std::unique_ptr<Link> createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                     uint32_t inputPort) override;

private:
    friend class ScriptedStream;
    friend class ScriptedLink;

    mutable std::mutex mutex_;
    RawGraph graph_;
    bool unreachable_ = false;
    int refuseStreams_ = 0;
    int refuseLinks_ = 0;
    int refuseLater_ = 0;
    std::map<uint64_t, int> refused_; // link serial -> status
    std::size_t linksCreated_ = 0;
    bool failOnConnect_ = false;
    uint32_t nextId_ = 1000;
    Subscribers subscribers_;
    std::vector<std::shared_ptr<StreamRecord>> streams_;
    std::map<uint64_t, LinkEnds> links_; // by serial: a link made again is another link
};

GraphNode node(uint32_t id, PropertyMap properties, NodeState state = NodeState::running);
GraphPort port(uint32_t id, uint32_t nodeId, PortDirection direction, std::string channel,
               bool monitor = false);

} // namespace mavolin::pw::testing
