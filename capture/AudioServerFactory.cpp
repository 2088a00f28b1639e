#include "capture/AudioServerFactory.h"

#include "capture/pipewire/PipeWireAudioServer.h"
#include "capture/pulse/PulseAudioServer.h"
#include "core/RLog.h"

#include <algorithm>

namespace mavolin {

namespace {

bool offersAnAudioSink(const AudioGraph& graph) {
    return std::any_of(graph.nodes.begin(), graph.nodes.end(),
                       [](const AudioNode& node) { return node.kind == NodeKind::sink; });
}

} // namespace

// Decided once, at the first use: a PipeWire server that answers and offers
// an audio sink serves the session (per-process taps); otherwise a PulseAudio
// server that answers (one record stream per application stream). With
// neither, PipeWire stays: it is the one whose arrival the program follows.
std::unique_ptr<AudioServer> makeSessionAudioServer() {
    auto pipeWire = std::make_unique<PipeWireAudioServer>();
    if (std::optional<AudioGraph> graph = pipeWire->snapshot(); graph && offersAnAudioSink(*graph)) {
        // The kept listing is in place before anyone reads it: the window's
        // first lists come from it.
        pipeWire->settleListing();
        RLog::write("audio path: PipeWire");
        return pipeWire;
    }
    auto pulse = std::make_unique<PulseAudioServer>();
    if (pulse->isConnected()) {
        RLog::write("audio path: PulseAudio");
        return pulse;
    }
    RLog::write("no sound server answers yet");
    RLog::write("audio path: PipeWire");
    return pipeWire;
}

AudioServer& audioServer() {
    if (AudioServer* server = installedAudioServer())
        return *server;
    // Deliberately never destroyed: callbacks of the server's thread may still
    // run while static destructors do, and the process is ending anyway.
    static AudioServer* sessionServer = makeSessionAudioServer().release();
    return *sessionServer;
}

} // namespace mavolin
