#include "sources/AudioDevices.h"

#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"
#include "core/NumberText.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <sstream>

namespace mavolin::AudioDevices {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isSourceClass(std::string_view mediaClass) {
    return mediaClass == pw::kClassAudioSource || mediaClass == pw::kClassAudioSourceVirtual ||
           mediaClass == pw::kClassAudioDuplex;
}

// audio.channels when the node states it, else its capture ports, else the
// entries of audio.position ("[ FL FR ]").
uint32_t inputChannels(const AudioGraph& graph, const GraphNode& node) {
    if (std::optional<uint32_t> declared = wholeNumber<uint32_t>(node.property(pw::kAudioChannels)))
        return *declared;
    uint32_t ports = 0;
    for (const GraphPort* port : graph.portsOf(node.id, PortDirection::output))
        if (!port->monitor)
            ++ports;
    if (ports > 0)
        return ports;
    std::istringstream positions{std::string(node.property(pw::kAudioPosition))};
    std::string word;
    uint32_t count = 0;
    while (positions >> word)
        if (word != "[" && word != "]" && word != ",")
            ++count;
    return count;
}

std::string tapPrefix() {
    return appLabel(".tap.");
}

} // namespace

std::vector<Device> inputDevices(const AudioGraph& graph) {
    std::vector<Device> devices;
    const std::string ownTaps = tapPrefix();
    for (const GraphNode& node : graph.nodes) {
        if (!isSourceClass(node.mediaClass()))
            continue;
        if (inputChannels(graph, node) < 1)
            continue;
        std::string uid(node.property(pw::kNodeName));
        if (uid.empty())
            continue;
        std::string name(node.property(pw::kNodeDescription));
        if (name.empty())
            name = node.property(pw::kNodeNick);
        if (name.empty())
            name = uid;
        if (startsWith(uid, ownTaps)) // our own taps are never offered as sources
            continue;
        devices.push_back({node.id, std::move(uid), std::move(name)});
    }
    return devices;
}

std::vector<Device> inputDevices(AudioServer& server) {
    std::optional<AudioGraph> graph = server.snapshot();
    return graph ? inputDevices(*graph) : std::vector<Device>{};
}

std::optional<uint32_t> defaultInputDevice(AudioServer& server) {
    std::optional<AudioGraph> graph = server.snapshot();
    if (!graph || !graph->defaultSourceName)
        return std::nullopt;
    const GraphNode* node = graph->nodeNamed(*graph->defaultSourceName);
    return node ? std::optional(node->id) : std::nullopt;
}

std::optional<std::string> defaultInputUID(AudioServer& server) {
    std::optional<AudioGraph> graph = server.snapshot();
    if (!graph || !graph->defaultSourceName)
        return std::nullopt;
    // The metadata may name a node that is not there (yet): no default then.
    const GraphNode* node = graph->nodeNamed(*graph->defaultSourceName);
    if (!node)
        return std::nullopt;
    return *graph->defaultSourceName;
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
