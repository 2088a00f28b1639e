/*
 * Checks the process reader against two sources: a made-up folder tree whose files each test
 * writes itself, and the kernel's own /proc. The made-up tree allows exact expected values and
 * malformed input, which must come back as nullopt, an empty string or an empty list. The tests on
 * the real /proc compare the answers with what system calls such as getpid, getppid and getuid
 * report.
 */
#include "identity/ProcFs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;

// A stat line with `name` as the command and the given state, parent and start time.
std::string statLine(int pid, const std::string& name, char state, int parent, const std::string& start) {
    std::string line = std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent);
    // Seventeen fillers for fields 5 to 21 put `start` at field 22, where the kernel keeps the
    // start time. The fillers are 7 and the tail is 0, so reading a neighbouring field gives a
    // visibly wrong value.
    for (int field = 5; field < 22; ++field)
        line += " 7";
    line += " " + start;
    for (int field = 23; field <= 52; ++field)
        line += " 0";
    return line + "\n";
}

// A folder laid out like /proc, with the processes each test writes into it.
class ProcFsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mavolin-proc-" + std::to_string(getpid()));
        // The name depends only on the pid, so tests run in one process share it, and a crashed
        // run may have left files under it.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void file(int pid, const std::string& name, const std::string& text) {
        const fs::path path = root_ / std::to_string(pid) / name;
        // `name` may itself hold a folder, as in "root/.flatpak-info", so the parent of the full
        // path is created and not just the pid folder.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    ProcFs proc() const { return ProcFs(root_.string()); }

    fs::path root_;
};

// For process 11, cutting at the second closing parenthesis instead of the last would leave " S 9)
// R 10" and give state S instead of R.
TEST_F(ProcFsFolderTest, StatFieldsFollowTheLastParenthesisOfTheCommandName) {
    file(10, "stat", statLine(10, "player", 'S', 1, "4242"));
    // A command name may hold spaces, parentheses and digits that look like fields.
    file(11, "stat", statLine(11, "web (content) 3 4 ) S 9", 'R', 10, "1234567890123"));
    file(12, "stat", statLine(12, "gone", 'Z', 10, "99"));
    file(13, "stat", "13 (cut short) S 1 2 3\n");
    file(14, "stat", statLine(14, "odd", 'S', 1, "5x"));
    file(15, "stat", "15 no parenthesis S 1\n");

    struct Case {
        int32_t pid;
        std::optional<ProcFs::Stat> expected;
    };
    const Case cases[] = {
        {10, ProcFs::Stat{'S', 1, 4242}},
        {11, ProcFs::Stat{'R', 10, 1234567890123LL}},
        {12, ProcFs::Stat{'Z', 10, 99}},
        {13, std::nullopt}, // too few fields
        {14, std::nullopt}, // a start time that is no number
        {15, std::nullopt},
        {16, std::nullopt}, // no such process
        {0, std::nullopt},
        {-1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proc().stat(c.pid), c.expected) << c.pid;
}

TEST_F(ProcFsFolderTest, ReadsOwnerProgramCommandLineAndEnvironment) {
    file(20, "status", "Name:\tplayer\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\nGid:\t100\n");
    file(20, "comm", "player-with-a-l\n");
    // The explicit length keeps the embedded NULs, at which a plain C string would end. 28 counts
    // 16+1, 2+1, 6+1 and one more NUL, which is a last, empty argument that must survive.
    file(20, "cmdline", std::string("/usr/bin/python3\0-m\0player\0\0", 28));
    file(20, "environ", std::string("HOME=/home/a\0SNAP_INSTANCE_NAME=player\0", 39));
    file(20, "cgroup", "0::/user.slice/app.slice/snap.player.player.scope\n");
    file(20, "root/.flatpak-info", "[Application]\nname=org.example.Player\n");
    fs::create_symlink("/usr/lib/player/player (deleted)", root_ / "20/exe");
    file(21, "status", "Name:\tbroken\nUid:\tnobody\n");

    const ProcFs p = proc();
    EXPECT_EQ(p.owner(20), 1000u);
    EXPECT_EQ(p.owner(21), std::nullopt);
    EXPECT_EQ(p.owner(22), std::nullopt);
    EXPECT_EQ(p.executable(20), "/usr/lib/player/player") << "a replaced binary keeps its path";
    EXPECT_EQ(p.executable(21), "");
    EXPECT_EQ(p.command(20), "player-with-a-l");
    EXPECT_EQ(p.commandLine(20), (std::vector<std::string>{"/usr/bin/python3", "-m", "player", ""}));
    EXPECT_EQ(p.environment(20), (std::vector<std::string>{"HOME=/home/a", "SNAP_INSTANCE_NAME=player"}));
    EXPECT_EQ(p.cgroups(20), "0::/user.slice/app.slice/snap.player.player.scope\n");
    // Both spellings must stay below the process's root folder. Joining an absolute path with the
    // / of fs::path would drop everything before it.
    EXPECT_EQ(p.fileInRoot(20, "/.flatpak-info"), "[Application]\nname=org.example.Player\n");
    EXPECT_EQ(p.fileInRoot(20, ".flatpak-info"), "[Application]\nname=org.example.Player\n");
    EXPECT_TRUE(p.commandLine(21).empty());
    EXPECT_EQ(p.command(-1), "");
    EXPECT_EQ(p.fileInRoot(0, "/.flatpak-info"), "");
}

TEST_F(ProcFsFolderTest, ListsTheUsersProcessesInPidOrder) {
    // Sorted as text these would come out as 100, 25, 3, so the expected list proves numeric
    // order. No status file is written, so the user can only be matched by who owns the entries on
    // disk.
    for (int pid : {100, 25, 3})
        file(pid, "stat", statLine(pid, "p", 'S', 1, "1"));
    // These belong to the same user, so only their names can rule them out. A lenient number
    // parser would take "12abc" for process 12.
    for (const char* other : {"self", "sys", "0", "-4", "12abc"})
        fs::create_directories(root_ / other);
    EXPECT_EQ(proc().processesOf(uint32_t(getuid())), (std::vector<int32_t>{3, 25, 100}));
    EXPECT_TRUE(proc().processesOf(uint32_t(getuid()) + 1).empty());
    EXPECT_TRUE(ProcFs((root_ / "absent").string()).processesOf(uint32_t(getuid())).empty());
}

TEST(ProcFsTest, ReadsThisProcessFromTheKernel) {
    const ProcFs proc;
    const std::optional<ProcFs::Stat> self = proc.stat(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent, getppid());
    // A process that reads its own stat is running at that moment.
    EXPECT_EQ(self->state, 'R');
    EXPECT_GT(self->startTicks, 0);
    EXPECT_EQ(proc.owner(getpid()), uint32_t(getuid()));
    EXPECT_EQ(proc.executable(getpid()), fs::read_symlink("/proc/self/exe").string());
    // The kernel cuts command names to 15 characters; this one has 14 and arrives whole. Renaming
    // the test binary breaks this check.
    EXPECT_EQ(proc.command(getpid()), "identity_tests");
    ASSERT_FALSE(proc.commandLine(getpid()).empty());
    EXPECT_EQ(fs::path(proc.commandLine(getpid())[0]).filename(), "identity_tests");
    const std::vector<int32_t> mine = proc.processesOf(uint32_t(getuid()));
    EXPECT_TRUE(std::binary_search(mine.begin(), mine.end(), int32_t(getpid())));
}

TEST(ProcFsTest, AChildStartsLaterAndShowsAsAZombieOnceItEnds) {
    const ProcFs proc;
    const pid_t child = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // Not reaped yet: the kernel keeps it as a zombie until waitpid.
    std::optional<ProcFs::Stat> stat;
    // Waits for at least 2000 times 5 ms, about ten seconds, before giving up on the zombie state.
    for (int i = 0; i < 2000 && !(stat && stat->state == 'Z'); ++i) {
        stat = proc.stat(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'Z');
    EXPECT_EQ(stat->parent, getpid());
    // Start times count in clock ticks, so a child forked soon after the parent started may share
    // its value.
    EXPECT_GE(stat->startTicks, proc.stat(getpid())->startTicks);
    // Reaping removes the kernel's entry, so the same pid then reads as no process.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(proc.stat(child), std::nullopt);
}

} // namespace
} // namespace mavolin
