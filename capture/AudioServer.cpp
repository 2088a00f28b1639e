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

AudioServer::AudioServer() = default;

AudioServer::~AudioServer() {
    finishListings(); // empty by now for a server that finished its listings itself
}

void AudioServer::finishListings() {
    std::unique_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(listingMutex_);
        queue = std::move(listingQueue_);
    }
    queue.reset(); // runs what is queued, then joins
}

void AudioServer::snapshotAsync(std::function<void(std::optional<AudioGraph>)> done) {
    std::lock_guard lock(listingMutex_);
    // Made at the first listing; a stalled server holds up only its own
    // listings, never the caller.
    if (!listingQueue_)
        listingQueue_ = std::make_unique<SerialQueue>(appLabel(".listing"));
    listingQueue_->async([this, done = std::move(done)] { done(snapshot()); });
}

AudioServer* installedAudioServer() {
    return installedServer.load();
}

ScopedAudioServer::ScopedAudioServer(AudioServer& server) : previous_(installedServer.exchange(&server)) {}

ScopedAudioServer::~ScopedAudioServer() {
    installedServer.store(previous_);
}

} // namespace mavolin
