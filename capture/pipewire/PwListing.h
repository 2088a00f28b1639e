#pragma once

#include "capture/AudioServer.h"
#include "capture/pipewire/PwGraph.h"

#include <cstdint>

// The typed listing made from PipeWire's raw graph: the one place that reads
// media classes and the node, client and metadata properties of the listing.
namespace mavolin::pw {

NodeKind kindOf(std::string_view mediaClass);

// The identity facts of a stream node: each key read from the node, else from
// its client (native clients that set them on their context leave the node
// without them). The pid is the one the server saw on the client's socket
// (pipewire.sec.pid) for native clients; for PulseAudio clients that is
// pipewire-pulse, so their declared pid counts, unless they are sandboxed.
ProcessIdentityFacts identityFacts(const GraphNode& node, const GraphClient* client);

// How the server treats the client of process `ownPid`: module-access marks
// every client, "unrestricted" for ordinary processes, "flatpak", "portal" or
// "restricted" for sandboxed ones.
ServerAccess accessOf(const RawGraph& graph, int32_t ownPid);

AudioNode typedGraphNode(const RawGraph& graph, const GraphNode& node);
AudioGraph typedGraph(const RawGraph& graph, int32_t ownPid);

// What differs between two listings, as subscribers are told; `before` null:
// everything is new.
GraphChange changesBetween(const AudioGraph* before, const AudioGraph& after);

} // namespace mavolin::pw
