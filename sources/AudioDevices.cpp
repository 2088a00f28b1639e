#include "sources/AudioDevices.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace mavolin::AudioDevices {

namespace {

// Never offered as sources: the nodes our own captures create.
bool offered(const AudioNode& node) {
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
    std::optional<AudioGraph> graph = server.snapshot();
    return graph ? inputDevices(*graph) : std::vector<Device>{};
}

std::optional<uint32_t> defaultInputDevice(AudioServer& server) {
    std::optional<AudioGraph> graph = server.snapshot();
    if (!graph || !graph->defaultInputName)
        return std::nullopt;
    const AudioNode* node = graph->nodeNamed(*graph->defaultInputName);
    return node ? std::optional(node->id) : std::nullopt;
}

std::optional<std::string> defaultInputUID(AudioServer& server) {
    std::optional<AudioGraph> graph = server.snapshot();
    if (!graph || !graph->defaultInputName)
        return std::nullopt;
    // The metadata may name a node that is not there (yet): no default then.
    const AudioNode* node = graph->nodeNamed(*graph->defaultInputName);
    if (!node)
        return std::nullopt;
    return *graph->defaultInputName;
}

std::optional<uint32_t> deviceID(const std::string& uid, AudioServer& server) {
    for (const Device& device : inputDevices(server))
        if (device.uid == uid)
            return device.id;
    return std::nullopt;
}

void observeChanges(std::function<void()> callback, AudioServer& server) {
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    Executor toMainThread = [](std::function<void()> task) {
        // Without an application object there is no main thread to deliver to.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
    server
        .subscribe(GraphChange::devices | GraphChange::defaults, std::move(toMainThread),
                   [shared](GraphChange) { (*shared)(); })
        .release();
}

} // namespace mavolin::AudioDevices
