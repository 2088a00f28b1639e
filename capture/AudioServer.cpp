#include "capture/AudioServer.h"

#include "core/AppIdentity.h"
#include "core/SerialQueue.h"

#include <algorithm>

namespace mavolin {

namespace {

std::atomic<AudioServer*> installedServer{nullptr};

} // namespace

const AudioNode* AudioGraph::node(uint32_t id) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const AudioNode& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

const AudioNode* AudioGraph::nodeNamed(std::string_view name) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [name](const AudioNode& n) { return n.name == name; });
    return it == nodes.end() ? nullptr : &*it;
}

void AudioServer::snapshotAsync(Executor executor, std::function<void(std::optional<AudioGraph>)> done) {
    // One queue for every server: listings are rare, and a stalled server
    // holds up only other listings, never the caller.
    static SerialQueue* queue = new SerialQueue(appLabel(".listing"));
    queue->async([this, executor = std::move(executor), done = std::move(done)]() mutable {
        auto graph = std::make_shared<std::optional<AudioGraph>>(snapshot());
        executor([done = std::move(done), graph] { done(std::move(*graph)); });
    });
}

AudioServer* installedAudioServer() {
    return installedServer.load();
}

ScopedAudioServer::ScopedAudioServer(AudioServer& server) : previous_(installedServer.exchange(&server)) {}

ScopedAudioServer::~ScopedAudioServer() {
    installedServer.store(previous_);
}

} // namespace mavolin
