/*
 * Turns the raw graph of string properties into typed nodes, and compares two such listings.
 * typedGraph converts each node through typedGraphNode, which picks a kind from the media class,
 * derives channels from ports and properties, and for application streams gathers identity facts
 * from the node and its client. It then adds the default device names and the access level of our
 * own client. changesBetween takes two finished listings and returns the groups of facts that
 * differ. The functions keep no state between calls, so a result depends only on the arguments.
 */
#include "capture/pipewire/PwListing.h"

#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <tuple>

namespace mavolin::pw {

namespace {

// A missing key gives an empty string, so callers cannot tell it from a key that is set to
// nothing.
std::string lookup(const PropertyMap& properties, std::string_view key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string{} : it->second;
}

template <typename T> std::optional<T> wholeNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "48000" parses, while "48000 Hz", " 48000", an empty
    // text or a value too large for T gives nullopt. For unsigned types "-1" is refused too.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Folds whatever is no usable pid into -1: a missing property, "abc", "0" and "-5" all end there,
// so callers need only test for > 0.
int32_t parsePid(std::string_view text) {
    auto pid = wholeNumber<int32_t>(text);
    return pid && *pid > 0 ? *pid : -1;
}

// The entries of audio.position ("[ FL FR ]" or "FL,FR").
std::vector<std::string> positionList(std::string_view text) {
    std::string spaced(text);
    // Turning the punctuation into blanks lets one whitespace split read both spellings: "[ FL FR
    // ]" and "FL,FR" each give FL and FR. An empty text gives an empty list.
    for (char& c : spaced)
        if (c == ',' || c == '[' || c == ']')
            c = ' ';
    std::istringstream words(spaced);
    std::vector<std::string> positions;
    for (std::string word; words >> word;)
        positions.push_back(word);
    return positions;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

AudioNode typedGraphNode(const RawGraph& graph, const GraphNode& raw) {
    AudioNode node;
    node.id = raw.id;
    node.serial = raw.serial;
    node.kind = kindOf(raw.mediaClass());
    node.state = raw.state;
    node.name = std::string(raw.property(kNodeName));
    node.description = std::string(raw.property(kNodeDescription));
    if (node.description.empty())
        node.description = std::string(raw.property(kNodeNick));
    if (node.description.empty())
        node.description = node.name;

    // The channels in the node's own order where its ports tell. Virtual
    // sources mark their capture ports as monitors; take those when the node
    // has no others.
    std::vector<std::string> positions, monitorPositions;
    for (const GraphPort* port : graph.portsOf(raw.id, PortDirection::output))
        (port->monitor ? monitorPositions : positions).push_back(port->channel);
    // Counted before monitor ports may take the place of the node's own, so that they set the
    // channel count only when neither audio.channels nor audio.position does.
    const std::size_t ownPorts = positions.size();
    if (positions.empty())
        positions = std::move(monitorPositions);
    std::vector<std::string> declared = positionList(raw.property(kAudioPosition));
    // The declared count wins over the ports. With audio.channels "6" and two ports so far,
    // channels is 6 but positions has two entries, so never index positions by channels.
    if (auto channels = wholeNumber<uint32_t>(raw.property(kAudioChannels)))
        node.channels = *channels;
    else if (ownPorts > 0)
        node.channels = uint32_t(ownPorts);
    else if (!declared.empty())
        node.channels = uint32_t(declared.size());
    else
        node.channels = uint32_t(positions.size());
    node.positions = std::move(positions);
    // A rate of 0 means that the node states none or that its value is not a plain number.
    node.rate = wholeNumber<uint32_t>(raw.property(kAudioRate)).value_or(0);
    if (node.kind == NodeKind::applicationStream)
        node.application = identityFacts(raw, graph.client(raw.clientId));
    // Our own nodes carry the program's identifier in their names.
    node.ours = startsWith(node.name, appLabel("."));
    return node;
}

namespace {

// A node without its running state, to compare listings by what people see.
AudioNode stateless(AudioNode node) {
    // Any fixed state would do, as both sides of a comparison get the same one.
    node.state = NodeState::idle;
    return node;
}

// Keeps the order of the graph, so the same nodes in another order compare as different. Our own
// nodes are left out, so that starting a tap is not reported as a change of devices.
std::vector<AudioNode> ofKinds(const AudioGraph& graph, std::initializer_list<NodeKind> kinds) {
    std::vector<AudioNode> result;
    for (const AudioNode& node : graph.nodes)
        if (!node.ours && std::find(kinds.begin(), kinds.end(), node.kind) != kinds.end())
            result.push_back(stateless(node));
    return result;
}

} // namespace

NodeKind kindOf(std::string_view mediaClass) {
    // A duplex device counts as an input only; it is not listed as a sink as well.
    if (mediaClass == kClassAudioSource || mediaClass == kClassAudioSourceVirtual ||
        mediaClass == kClassAudioDuplex)
        return NodeKind::inputDevice;
    if (mediaClass == kClassAudioSink)
        return NodeKind::sink;
    if (mediaClass == kClassStreamOutputAudio)
        return NodeKind::applicationStream;
    if (mediaClass == kClassStreamInputAudio)
        return NodeKind::recordingStream;
    return NodeKind::other;
}

ProcessIdentityFacts identityFacts(const GraphNode& node, const GraphClient* client) {
    auto read = [&](std::string_view key) {
        std::string value(node.property(key));
        // An empty value on the node counts as absent and falls through to the client; a null
        // client leaves it empty.
        if (value.empty() && client)
            value = lookup(client->properties, key);
        return value;
    };
    ProcessIdentityFacts facts;
    facts.portalAppId = read(kPortalAppId);
    facts.applicationId = read(kAppId);
    facts.processBinary = read(kAppProcessBinary);
    facts.applicationName = read(kAppName);

    const int32_t declared = parsePid(read(kAppProcessId));
    // Read from the client alone, not through read(), so a value on the node cannot stand in for
    // what the server saw.
    const int32_t peer = client ? parsePid(lookup(client->properties, kSecPid)) : -1;
    const bool viaPulse = read(kClientApi) == kClientApiPulse;
    // A sandboxed process may declare a pid from its own namespace, which names a different
    // process on the host.
    const bool sandboxed =
        !facts.portalAppId.empty() || read(kAccess) == "flatpak" || read(kClientAccess) == "flatpak";
    // A native client with peer 4242 and declared 2 gets 4242. A PulseAudio client with peer 900
    // and declared 4242 gets 4242. A sandboxed PulseAudio client gets neither, and pid keeps its
    // initial value.
    if (peer > 0 && !viaPulse)
        facts.pid = peer; // the kernel's word, in the host's namespace
    else if (!sandboxed)
        facts.pid = declared;
    return facts;
}

ServerAccess accessOf(const RawGraph& graph, int32_t ownPid) {
    const std::string pid = std::to_string(ownPid);
    for (const GraphClient& client : graph.clients) {
        // Pids are compared as text, and either key may match. The first matching client decides,
        // even if the process has several connections.
        if (client.property(kSecPid) != pid && client.property(kAppProcessId) != pid)
            continue;
        std::string_view access = client.property(kAccess);
        // A client without an access mark counts as unrestricted; unknown is kept for when no
        // client matches.
        if (access.empty() || access == "unrestricted" || access == "default")
            return ServerAccess::unrestricted;
        return ServerAccess::restricted;
    }
    return ServerAccess::unknown;
}

AudioGraph typedGraph(const RawGraph& graph, int32_t ownPid) {
    AudioGraph result;
    result.nodes.reserve(graph.nodes.size());
    for (const GraphNode& node : graph.nodes)
        result.nodes.push_back(typedGraphNode(graph, node));
    result.defaultInputName = graph.defaultSourceName;
    result.defaultOutputName = graph.defaultSinkName;
    result.access = accessOf(graph, ownPid);
    return result;
}

GraphChange changesBetween(const AudioGraph* before, const AudioGraph& after) {
    if (!before)
        return GraphChange::devices | GraphChange::defaults | GraphChange::applications |
               GraphChange::streamStates;
    // Each comparison below adds its own flag, so one refresh can report several kinds of change,
    // or none.
    GraphChange changes = GraphChange::none;
    if (ofKinds(*before, {NodeKind::inputDevice, NodeKind::sink}) !=
        ofKinds(after, {NodeKind::inputDevice, NodeKind::sink}))
        changes = changes | GraphChange::devices;
    if (before->defaultInputName != after.defaultInputName ||
        before->defaultOutputName != after.defaultOutputName)
        changes = changes | GraphChange::defaults;
    // An application stream counts by its program, not by its ports.
    auto applications = [](const AudioGraph& graph) {
        // The serial is part of the entry, so a program that closes its stream and opens another
        // counts as changed even if name and identity stay equal.
        std::vector<std::tuple<uint64_t, std::string, ProcessIdentityFacts>> result;
        for (const AudioNode& node : graph.nodes)
            if (node.kind == NodeKind::applicationStream && !node.ours)
                result.emplace_back(node.serial, node.name, node.application);
        return result;
    };
    if (applications(*before) != applications(after))
        changes = changes | GraphChange::applications;
    // Covers nodes of every kind, our own included. A node that comes or goes therefore sets
    // streamStates too, and for a recording stream that is the only flag its arrival sets.
    auto states = [](const AudioGraph& graph) {
        std::vector<std::pair<uint64_t, NodeState>> result;
        for (const AudioNode& node : graph.nodes)
            result.emplace_back(node.serial, node.state);
        return result;
    };
    if (states(*before) != states(after))
        changes = changes | GraphChange::streamStates;
    return changes;
}

} // namespace mavolin::pw
