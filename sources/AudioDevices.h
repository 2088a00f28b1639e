#pragma once

#include "capture/GraphServer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

// Which input devices can be recorded from, which one is the default, and
// when either changes. Nothing here fails loudly: a failed query shrinks the
// result.
namespace AudioDevices {

struct Device {
    uint32_t id = 0;  // the node's id, valid while the device exists
    std::string uid;  // node.name: persistent across runs
    std::string name; // shown to the user

    bool operator==(const Device&) const = default;
};

// Source nodes with at least one input channel, in the server's order; never
// our own tap nodes.
std::vector<Device> inputDevices(AudioServer& server = audioServer());
std::vector<Device> inputDevices(const AudioGraph& graph);

std::optional<uint32_t> defaultInputDevice(AudioServer& server = audioServer());
// Not checked against the filters of inputDevices().
std::optional<std::string> defaultInputUID(AudioServer& server = audioServer());

// Enumerates afresh on every call.
std::optional<uint32_t> deviceID(const std::string& uid, AudioServer& server = audioServer());

// Calls `callback` on the Qt main thread whenever the device list or the
// default input changes; one change may call it more than once. Permanent.
void observeChanges(std::function<void()> callback, AudioServer& server = audioServer());

} // namespace AudioDevices
} // namespace mavolin
