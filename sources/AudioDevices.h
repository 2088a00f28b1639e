#pragma once

#include "capture/AudioServer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

// Which input devices can be recorded from, which one is the default, and
// when either changes. Nothing here fails loudly: a failed query shrinks the
// result. The server's answers come from its kept-current listing
// (AudioServer::graph()): nothing here waits for the server, so the main
// thread may ask.
namespace AudioDevices {

struct Device {
    uint32_t id = 0;  // the node's id, valid while the device exists
    std::string uid;  // AudioNode::name: persistent across runs
    std::string name; // shown to the user

    bool operator==(const Device&) const = default;
};

// Input devices with at least one channel, in the server's order; never
// the nodes of our own captures.
std::vector<Device> inputDevices(AudioServer& server = audioServer());
std::vector<Device> inputDevices(const AudioGraph& graph);

std::optional<uint32_t> defaultInputDevice(AudioServer& server = audioServer());
std::optional<uint32_t> defaultInputDevice(const AudioGraph& graph);
// Not checked against the filters of inputDevices().
std::optional<std::string> defaultInputUID(AudioServer& server = audioServer());
std::optional<std::string> defaultInputUID(const AudioGraph& graph);

// Looks at the listing as it is now on every call.
std::optional<uint32_t> deviceID(const std::string& uid, AudioServer& server = audioServer());

// Calls `callback` on the Qt main thread whenever the device list or the
// default input changes; one change may call it more than once. Permanent.
void observeChanges(std::function<void()> callback, AudioServer& server = audioServer());

} // namespace AudioDevices
} // namespace mavolin
