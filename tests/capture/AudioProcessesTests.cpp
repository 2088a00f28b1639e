/*
 * Checks which audio streams are listed as application processes and which of them belong to an
 * application given by identity, pid or both. Hand-built graphs supply the streams, either
 * directly or through a fake server, and functions over small tables stand in for the system's
 * process tree and owners. The matching rules are tested on single processes first, then on a list
 * and on the question whether an application is playing.
 */
#include "capture/AudioProcesses.h"
#include "capture/testing/FakeAudioServer.h"

#include <gtest/gtest.h>

#include <map>

namespace mavolin {
namespace {

using AudioProcesses::Process;
using testing::appStream;
using testing::inputDevice;
using testing::NodeBuilder;

// Only application streams are listed; the input device and the recording stream drop out. Stream
// 54 tells nothing about itself yet is still listed, with pid -1 and an empty identity.
TEST(AudioProcessesTest, ListsApplicationStreamsWithPidAndIdentity) {
    AudioGraph graph;
    graph.nodes = {
        appStream(50).appId("org.on.Node").pid(4000001),
        inputDevice(51, "mic"),
        appStream(52).appId("org.on.Client").pid(4000002),
        NodeBuilder(53, NodeKind::recordingStream).appId("org.recorder"),
        appStream(54),
    };

    std::vector<Process> processes = AudioProcesses::all(graph);

    ASSERT_EQ(processes.size(), 3u);
    EXPECT_EQ(processes[0], (Process{50, 4000001, "org.on.Node"}));
    EXPECT_EQ(processes[1], (Process{52, 4000002, "org.on.Client"}));
    EXPECT_EQ(processes[2], (Process{54, -1, ""}));
}

// An unreachable server reads as an empty list and as not playing, so callers get no separate
// error.
TEST(AudioProcessesTest, NoServerMeansNoProcesses) {
    testing::FakeAudioServer server;
    server.setUnreachable(true);
    EXPECT_TRUE(AudioProcesses::all(server).empty());
    EXPECT_FALSE(AudioProcesses::isRunningOutput("org.app", 1, server));
}

TEST(AudioProcessesTest, MatchingRules) {
    // pid 300 is a helper started by 100 (through 200); 400 is unrelated.
    // 600 belongs to another user (a system service) and started 700.
    const std::map<int32_t, int32_t> parents = {{300, 200}, {200, 100}, {100, 1},
                                                {400, 1},   {700, 600}, {600, 1}};
    // A pid that is not in the map has no known parent, which ends the walk upwards. From 300 the
    // walk goes to 200 and then 100, so a request for 100 matches in two steps.
    AudioProcesses::ProcessTree tree([&](int32_t pid) -> std::optional<int32_t> {
        auto it = parents.find(pid);
        return it == parents.end() ? std::nullopt : std::optional(it->second);
    });
    // A requested pid stands for its descendants only if this user owns it. That is why 700 is not
    // matched through 600, although 600 is its parent.
    tree.user = 1000;
    tree.ownerOf = [](int32_t pid) -> std::optional<uint32_t> {
        if (pid == 600)
            return 0u;
        return pid == 999 ? std::nullopt : std::optional(1000u);
    };
    struct Case {
        const char* what;
        Process process;
        std::optional<std::string> appIdentity;
        std::optional<int32_t> pid;
        bool kept;
    };
    // Either a pid match or an identity match is enough. For identities, org.app.Helper matches
    // org.app because a dot follows the shared part, while org.application goes on with a letter
    // and does not. An empty requested identity matches nothing, and -1 on both sides is not a pid
    // match.
    const Case cases[] = {
        {"same pid", {1, 100, "org.other"}, "org.app", 100, true},
        {"same pid, no bundle id asked", {1, 100, "org.other"}, std::nullopt, 100, true},
        {"descendant process", {1, 300, "helper"}, "org.app", 100, true},
        {"unrelated process, no bundle id", {1, 400, "org.app"}, std::nullopt, 100, false},
        {"empty bundle id asked", {1, 400, "org.app"}, "", std::nullopt, false},
        {"equal identity", {1, 400, "org.app"}, "org.app", std::nullopt, true},
        {"identity with a dot suffix", {1, 400, "org.app.Helper"}, "org.app", 7, true},
        {"longer name is not a suffix", {1, 400, "org.application"}, "org.app", std::nullopt, false},
        {"shorter identity", {1, 400, "org"}, "org.app", std::nullopt, false},
        {"unreadable identity, other pid", {1, 400, ""}, "org.app", 100, false},
        {"unreadable identity, same pid", {1, 400, ""}, "org.app", 400, true},
        {"unknown pids never match each other", {1, -1, ""}, "org.app", -1, false},
        // Everything descends from pid 1: it starts no tree, and matches nothing by pid.
        {"tree from pid 1", {1, 300, "helper"}, std::nullopt, 1, false},
        {"pid 1 itself", {1, 1, "init"}, std::nullopt, 1, false},
        {"tree from another user's process", {1, 700, "helper"}, std::nullopt, 600, false},
        {"tree from a process whose owner is unknown", {1, 300, "helper"}, std::nullopt, 999, false},
        {"a stream of pid 1 matches by identity only", {1, 1, "org.app"}, "org.app", 100, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioProcesses::belongsTo(c.process, c.appIdentity, c.pid, tree), c.kept) << c.what;
}

TEST(AudioProcessesTest, ProcessTreeWalkStopsOnACycle) {
    // The parents of 5 and 6 are each other, so 100 is never reached. A walk that did not notice
    // this would hang the test instead of failing it.
    AudioProcesses::ParentOf cyclic = [](int32_t pid) -> std::optional<int32_t> { return pid == 5 ? 6 : 5; };
    EXPECT_FALSE(AudioProcesses::belongsTo({1, 5, ""}, std::nullopt, 100, cyclic));
}

TEST(AudioProcessesTest, MatchingKeepsTheServersOrder) {
    // The ids 9, 3, 5 are in neither rising nor falling order, so sorting the result would show.
    std::vector<Process> all = {{9, 1, "org.app"}, {3, 2, "org.other"}, {5, 3, "org.app.Helper"}};
    std::vector<Process> kept = AudioProcesses::matching(all, "org.app", std::nullopt, {});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].objectID, 9u);
    EXPECT_EQ(kept[1].objectID, 5u);
}

TEST(AudioProcessesTest, RunningOutputNeedsAMatchingRunningStream) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    // Both streams exist and match by identity; only the state decides whether the application
    // counts as playing.
    graph.nodes = {
        appStream(50).appId("org.idle").state(NodeState::idle),
        appStream(51).appId("org.busy").state(NodeState::running),
    };
    server.setGraph(graph);

    EXPECT_TRUE(AudioProcesses::isRunningOutput("org.busy", std::nullopt, server));
    EXPECT_FALSE(AudioProcesses::isRunningOutput("org.idle", std::nullopt, server));
    EXPECT_FALSE(AudioProcesses::isRunningOutput("org.absent", std::nullopt, server));
}

} // namespace
} // namespace mavolin
