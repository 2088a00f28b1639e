/*
 * Answers questions about one copy of the graph by searching its property maps and scanning its
 * vectors. The views and pointers returned borrow from that copy, so they hold only while it lives
 * unchanged.
 */
#include "capture/pipewire/PwGraph.h"

#include "capture/pipewire/PwKeys.h"

#include <algorithm>

namespace mavolin::pw {

namespace {

std::string_view lookup(const PropertyMap& properties, std::string_view key) {
    // The map's transparent comparator lets a string_view be searched for without building a
    // string.
    auto it = properties.find(key);
    return it == properties.end() ? std::string_view{} : std::string_view(it->second);
}

} // namespace

std::string_view GraphNode::property(std::string_view key) const {
    return lookup(properties, key);
}
std::string_view GraphNode::mediaClass() const {
    return lookup(properties, kMediaClass);
}
std::string_view GraphClient::property(std::string_view key) const {
    return lookup(properties, key);
}

const GraphNode* RawGraph::node(uint32_t id) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const GraphNode& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

const GraphNode* RawGraph::nodeNamed(std::string_view nodeName) const {
    // The first match wins when names repeat. An empty name matches a node without the property,
    // since that reads as "".
    auto it = std::find_if(nodes.begin(), nodes.end(),
                           [nodeName](const GraphNode& n) { return n.property(kNodeName) == nodeName; });
    return it == nodes.end() ? nullptr : &*it;
}

const GraphClient* RawGraph::client(uint32_t id) const {
    auto it = std::find_if(clients.begin(), clients.end(), [id](const GraphClient& c) { return c.id == id; });
    return it == clients.end() ? nullptr : &*it;
}

std::vector<const GraphPort*> RawGraph::portsOf(uint32_t nodeId, PortDirection direction) const {
    std::vector<const GraphPort*> result;
    // By reference, because the addresses kept must be those of the elements in ports, whose order
    // the result keeps.
    for (const GraphPort& port : ports)
        if (port.nodeId == nodeId && port.direction == direction)
            result.push_back(&port);
    return result;
}

} // namespace mavolin::pw
