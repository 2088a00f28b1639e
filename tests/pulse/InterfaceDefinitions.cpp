// The out-of-line members of the audio-server interface, for the PulseAudio
// backend's own test program while the rest of capture/ still builds on the
// graph interface.
#include "capture/AudioServer.h"

#include <algorithm>
#include <thread>

namespace mavolin {

AudioServerError::AudioServerError(const std::string& what, int status, bool permissionDenied)
    : std::runtime_error(what), status_(status), permissionDenied_(permissionDenied) {}

void AudioServer::snapshotAsync(Executor executor, std::function<void(std::optional<AudioGraph>)> done) {
    std::thread([this, executor = std::move(executor), done = std::move(done)] {
        std::optional<AudioGraph> graph = snapshot();
        executor([done, graph = std::move(graph)] { done(graph); });
    }).detach();
}

const AudioNode* AudioGraph::node(uint32_t id) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const AudioNode& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

const AudioNode* AudioGraph::nodeNamed(std::string_view name) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [name](const AudioNode& n) { return n.name == name; });
    return it == nodes.end() ? nullptr : &*it;
}

} // namespace mavolin
