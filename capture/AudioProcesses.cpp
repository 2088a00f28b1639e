/*
 * Reduces the application streams of an audio graph to small records of stream id, pid and
 * identity, then filters them by pid ancestry or identity. Listing comes first, through a waiting
 * snapshot or the server's current graph; each record then passes one matching test against a
 * process tree. The tree holds callbacks, so parents and owners are looked up only when a pid
 * comparison needs them. Nothing is kept between calls.
 */
#include "capture/AudioProcesses.h"

#include "identity/ApplicationIdentity.h"
#include "identity/ProcFs.h"

#include <set>
#include <unistd.h>

namespace mavolin::AudioProcesses {

namespace {

// 64 levels: far deeper than any real process tree, and it stops a loop in
// a damaged or fake tree.
constexpr int kMaxTreeDepth = 64;

// Climbs from the child one parent at a time. With parents 300 -> 200 -> 100, child 300 and
// ancestor 100 match on the second step. A process does not count as its own descendant;
// belongsTo() compares equal pids itself.
bool descendsFrom(int32_t child, int32_t ancestor, const ProcessTree& tree) {
    // Everything descends from pid 1.
    if (child <= 1 || ancestor <= 1 || !tree.parentOf)
        return false;
    // Only the ancestor's owner is checked, not those of the processes in between. An unreadable
    // owner counts as a mismatch.
    if (tree.ownerOf) {
        std::optional<uint32_t> owner = tree.ownerOf(ancestor);
        if (!owner || *owner != tree.user)
            return false;
    }
    const ParentOf& parentOf = tree.parentOf;
    int32_t current = child;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        std::optional<int32_t> parent = parentOf(current);
        if (!parent || *parent <= 1 || *parent == current)
            return false;
        if (*parent == ancestor)
            return true;
        current = *parent;
    }
    return false;
}

} // namespace

ParentOf procParentOf() {
    return [](int32_t pid) -> std::optional<int32_t> {
        std::optional<ProcFs::Stat> stat = ProcFs().stat(pid);
        // Parent 0 means there is no parent process, so it is reported as absent and ends the
        // climb.
        return stat && stat->parent > 0 ? std::optional(stat->parent) : std::nullopt;
    };
}

ProcessTree procTree() {
    ProcessTree tree(procParentOf());
    tree.ownerOf = [](int32_t pid) { return ProcFs().owner(pid); };
    tree.user = uint32_t(getuid());
    return tree;
}

Process process(const AudioNode& stream) {
    return {stream.id, stream.application.pid, applicationIdentity(stream.application)};
}

std::vector<Process> all(const AudioGraph& graph) {
    std::vector<Process> processes;
    for (const AudioNode& node : graph.nodes)
        if (node.kind == NodeKind::applicationStream)
            processes.push_back(process(node));
    return processes;
}

std::vector<Process> all(AudioServer& server) {
    std::optional<AudioGraph> graph = server.snapshot();
    return graph ? all(*graph) : std::vector<Process>{};
}

bool belongsTo(const Process& process, const std::optional<std::string>& appIdentity,
               std::optional<int32_t> pid, const ProcessTree& tree) {
    // An unknown pid (-1) never matches another unknown pid.
    if (pid && *pid > 1 && (*pid == process.pid || descendsFrom(process.pid, *pid, tree)))
        return true;
    // Reached also when a given pid did not match, so the identity can still accept the stream.
    if (!appIdentity || appIdentity->empty())
        return false;
    if (process.appIdentity.empty())
        return false;
    if (process.appIdentity == *appIdentity)
        return true;
    // The longer length makes the index below valid, and the dot keeps the match on a whole
    // component: "org.example.App" accepts "org.example.App.helper" but not "org.example.Apple".
    return process.appIdentity.size() > appIdentity->size() &&
           process.appIdentity.compare(0, appIdentity->size(), *appIdentity) == 0 &&
           process.appIdentity[appIdentity->size()] == '.';
}

std::vector<Process> matching(const std::vector<Process>& processes,
                              const std::optional<std::string>& appIdentity, std::optional<int32_t> pid,
                              const ProcessTree& tree) {
    std::vector<Process> result;
    for (const Process& process : processes)
        if (belongsTo(process, appIdentity, pid, tree))
            result.push_back(process);
    return result;
}

std::vector<Process> matching(const std::optional<std::string>& appIdentity, std::optional<int32_t> pid,
                              AudioServer& server) {
    return matching(all(server), appIdentity, pid, procTree());
}

bool isRunningOutput(const std::optional<std::string>& appIdentity, std::optional<int32_t> pid,
                     AudioServer& server) {
    // Holding this one listing keeps the node pointers below alive and makes the stream ids
    // resolve against the graph they came from.
    std::shared_ptr<const AudioGraph> graph = server.graph();
    if (!graph)
        return false;
    for (const Process& process : matching(all(*graph), appIdentity, pid, procTree())) {
        const AudioNode* node = graph->node(process.objectID);
        if (node && node->state == NodeState::running)
            return true;
    }
    return false;
}

} // namespace mavolin::AudioProcesses
