/*
 * Searches the sound server's graph by id, name or property, and picks the audio server the
 * program uses. The searches are linear and return views or pointers into the graph's own
 * containers, so results must not outlive them. audioServer prefers a server installed through
 * ScopedAudioServer and otherwise creates a PipeWire one on first need.
 */
#include "capture/GraphServer.h"

#include "capture/pipewire/PipeWireAudioServer.h"
#include "capture/pipewire/PwKeys.h"

#include <algorithm>

namespace mavolin {

namespace {

// A missing key and an empty value both give an empty view.
std::string_view lookup(const PropertyMap& properties, std::string_view key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string_view{} : std::string_view(it->second);
}

std::atomic<AudioServer*> installedServer{nullptr};

} // namespace

std::string_view GraphNode::property(std::string_view key) const {
    return lookup(properties, key);
}
std::string_view GraphNode::mediaClass() const {
    return lookup(properties, pw::kMediaClass);
}
std::string_view GraphClient::property(std::string_view key) const {
    return lookup(properties, key);
}

const GraphNode* AudioGraph::node(uint32_t id) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const GraphNode& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

// The first match wins; a node without a name property reads as empty, so an empty nodeName would
// match it.
const GraphNode* AudioGraph::nodeNamed(std::string_view nodeName) const {
    auto it = std::find_if(nodes.begin(), nodes.end(),
                           [nodeName](const GraphNode& n) { return n.property(pw::kNodeName) == nodeName; });
    return it == nodes.end() ? nullptr : &*it;
}

const GraphClient* AudioGraph::client(uint32_t id) const {
    auto it = std::find_if(clients.begin(), clients.end(), [id](const GraphClient& c) { return c.id == id; });
    return it == clients.end() ? nullptr : &*it;
}

std::vector<const GraphPort*> AudioGraph::portsOf(uint32_t nodeId, PortDirection direction) const {
    std::vector<const GraphPort*> result;
    for (const GraphPort& port : ports)
        if (port.nodeId == nodeId && port.direction == direction)
            result.push_back(&port);
    return result;
}

AudioServer& audioServer() {
    // Checked on each call; a reference obtained earlier keeps naming the server it was given.
    if (AudioServer* server = installedServer.load())
        return *server;
    // Deliberately never destroyed: callbacks of the server's thread may still
    // run while static destructors do, and the process is ending anyway.
    static AudioServer* pipeWire = new PipeWireAudioServer();
    return *pipeWire;
}

ScopedAudioServer::ScopedAudioServer(AudioServer& server) : previous_(installedServer.exchange(&server)) {}

// Nested scopes must end in reverse order: if the outer ends first, the inner one's end installs
// the outer's server again.
ScopedAudioServer::~ScopedAudioServer() {
    installedServer.store(previous_);
}

} // namespace mavolin
