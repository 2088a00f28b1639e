/*
 * Answers questions about input devices from a snapshot of the audio graph. The overloads that
 * take a server fetch its current graph and pass it to those that take a graph; without a graph
 * they return an empty list or no value.
 */
#include "sources/AudioDevices.h"

#include "core/qt/MainThread.h"

namespace mavolin::AudioDevices {

namespace {

// Never offered as sources: the nodes our own captures create.
bool offered(const AudioNode& node) {
    // A node without a name is left out because the name serves as the device's uid.
    return node.kind == NodeKind::inputDevice && !node.ours && node.channels >= 1 && !node.name.empty();
}

} // namespace

std::vector<Device> inputDevices(const AudioGraph& graph) {
    std::vector<Device> devices;
    for (const AudioNode& node : graph.nodes)
        if (offered(node))
            devices.push_back({node.id, node.name, node.description});
    return devices;
}

std::vector<Device> inputDevices(AudioServer& server) {
    // Holding the shared pointer keeps the snapshot alive while it is read.
    std::shared_ptr<const AudioGraph> graph = server.graph();
    return graph ? inputDevices(*graph) : std::vector<Device>{};
}

std::optional<uint32_t> defaultInputDevice(const AudioGraph& graph) {
    if (!graph.defaultInputName)
        return std::nullopt;
    const AudioNode* node = graph.nodeNamed(*graph.defaultInputName);
    // Not run through offered(), so this id may be missing from inputDevices().
    return node ? std::optional(node->id) : std::nullopt;
}

std::optional<uint32_t> defaultInputDevice(AudioServer& server) {
    std::shared_ptr<const AudioGraph> graph = server.graph();
    return graph ? defaultInputDevice(*graph) : std::nullopt;
}

std::optional<std::string> defaultInputUID(const AudioGraph& graph) {
    // The metadata may name a node that is not there (yet): no default then.
    if (!graph.defaultInputName || !graph.nodeNamed(*graph.defaultInputName))
        return std::nullopt;
    return *graph.defaultInputName;
}

std::optional<std::string> defaultInputUID(AudioServer& server) {
    std::shared_ptr<const AudioGraph> graph = server.graph();
    return graph ? defaultInputUID(*graph) : std::nullopt;
}

std::optional<uint32_t> deviceID(const std::string& uid, AudioServer& server) {
    // Searches the filtered list, so a node that is not offered is not found by its name either.
    for (const Device& device : inputDevices(server))
        if (device.uid == uid)
            return device.id;
    return std::nullopt;
}

void observeChanges(std::function<void()> callback, AudioServer& server) {
    // Copies of the lambda below share this one callback and whatever state it holds.
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    server
        .subscribe(GraphChange::devices | GraphChange::defaults, &postToMainThread,
                   [shared](GraphChange) { (*shared)(); })
        .release();
}

} // namespace mavolin::AudioDevices
