#pragma once

#include "capture/AudioServer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

// The application streams of the audio server and which belong to an
// application.
namespace AudioProcesses {

// One application stream.
struct Process {
    uint32_t objectID = 0;   // the stream node's id
    int32_t pid = -1;        // -1 when unknown
    std::string appIdentity; // the application identity; empty when unknown

    bool operator==(const Process&) const = default;
};

// The parent of a process, absent when unknown; replaced in tests.
using ParentOf = std::function<std::optional<int32_t>(int32_t pid)>;
ParentOf procParentOf();

// The process tree as the matching rules see it: parents, and the owner of
// the process a tree starts from (another user's process starts none).
struct ProcessTree {
    ParentOf parentOf;
    std::function<std::optional<uint32_t>(int32_t pid)> ownerOf; // empty: owners are not checked
    uint32_t user = 0;                                           // whose trees count

    ProcessTree() = default;
    ProcessTree(ParentOf parents) : parentOf(std::move(parents)) {} // NOLINT: a tree of parents alone
};
// /proc, for this process's user.
ProcessTree procTree();

// An application stream as the matching rules see it.
Process process(const AudioNode& stream);

// Every application stream, in the server's order; empty without a server.
// Asks the server (a round trip): never on the main thread.
std::vector<Process> all(AudioServer& server = audioServer());
std::vector<Process> all(const AudioGraph& graph);

// Whether `process` belongs to the application; the first rule that applies
// decides:
//  1. `pid` given and equal to the stream's pid, or the stream's process
//     descends from it (browsers play from helper processes) -> yes; the tree
//     never starts from pid 1, an unknown pid or another user's process;
//  2. `appIdentity` absent or empty -> no;
//  3. the stream's identity unknown -> no;
//  4. identities equal, or the stream's begins with `appIdentity` + "." -> yes;
//  5. otherwise no.
bool belongsTo(const Process& process, const std::optional<std::string>& appIdentity,
               std::optional<int32_t> pid, const ProcessTree& tree);

std::vector<Process> matching(const std::vector<Process>& processes,
                              const std::optional<std::string>& appIdentity, std::optional<int32_t> pid,
                              const ProcessTree& tree);
std::vector<Process> matching(const std::optional<std::string>& appIdentity, std::optional<int32_t> pid,
                              AudioServer& server = audioServer());

// Whether any of the application's streams is running now, by the server's
// current listing (no round trip).
bool isRunningOutput(const std::optional<std::string>& appIdentity, std::optional<int32_t> pid,
                     AudioServer& server = audioServer());

} // namespace AudioProcesses
} // namespace mavolin
