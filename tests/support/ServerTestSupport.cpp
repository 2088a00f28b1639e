/*
 * Starts child processes with their stdout on a pipe, and builds on that to run a tone player,
 * command-line tools and private sound servers. Every start goes through one spawn helper, which
 * lays the caller's overrides on this process's environment. Long-lived children are read through
 * a buffer that the line wait and the exit wait share, while short tools are read to the end of
 * their output and then reaped. A private server's harness script leaves an environment file,
 * whose entries become the overrides for the children meant to use that server. Waits poll against
 * a steady clock, so changes to the system time don't affect them.
 */
#include "tests/support/ServerTestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mavolin::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An entry without "=" is its own name, since substr up to npos keeps the whole string. So "A=1"
// drops the inherited A and is appended, while "A" drops it and appends nothing.
std::vector<std::string> mergedEnvironment(const EnvironmentOverrides& overrides) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced = replaced || nameOf(o) == nameOf(text);
        if (!replaced)
            merged.push_back(text);
    }
    for (const std::string& o : overrides)
        if (o.find('=') != std::string::npos)
            merged.push_back(o);
    return merged;
}

pid_t spawn(const std::vector<std::string>& argv, int* outFd, const EnvironmentOverrides& environment = {}) {
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other children. A stray copy of the write end would
    // hold the pipe open, and readers would never see end of file. The dup2 below makes a stdout
    // copy without the flag, so this child keeps that one.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The envp pointers refer into these strings, so the vector has to outlive the spawn call.
    const std::vector<std::string> merged = mergedEnvironment(environment);
    std::vector<char*> envp;
    for (const std::string& e : merged)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end must go too, or reads would not end when the child exits.
    close(pipeFds[1]);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
    *outFd = pipeFds[0];
    return pid;
}

} // namespace

std::string tonePlayerPath() {
    return MAVOLIN_TONE_PLAYER;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvironmentOverrides& environment) {
    pid_ = spawn(argv, &out_, environment);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Give it a second to close its stream cleanly, then insist.
        auto start = Clock::now();
        int status = 0;
        // waitpid gives 0 while the child still runs; any other result ends the loop, with the
        // child reaped. The pipe is closed only afterwards, so that last writes during shutdown
        // still have a reader.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (secondsSince(start) > 1.0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (out_ >= 0)
        close(out_);
}

void ChildProcess::signal(int signal) {
    kill(pid_, signal);
}

std::optional<int> ChildProcess::waitForExit(double timeoutSeconds) {
    if (pid_ <= 0)
        return std::nullopt;
    auto start = Clock::now();
    int status = 0;
    for (;;) {
        // Keep its pipe drained so that it never blocks writing to it.
        char chunk[512];
        pollfd fd{out_, POLLIN, 0};
        // At end of file with nothing left, poll reports a hang-up without POLLIN, which ends this
        // loop. What is read goes into the buffer, so a later waitForLine can still find it.
        while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer_.append(chunk, size_t(n));
        }
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The pid is free for reuse once reaped; forgetting it keeps the destructor from
            // signalling an unrelated process.
            pid_ = -1;
            // A child ended by a signal has no exit status and is reported as -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (secondsSince(start) > timeoutSeconds)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Lines that don't match are consumed, so a later call can't find them: wait for lines in the
// order the child prints them. Buffered lines are looked at before the clock, so one already
// received is returned even with a timeout of 0. A last line without its newline is never
// returned.
std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix, double timeoutSeconds) {
    auto start = Clock::now();
    for (;;) {
        size_t newline;
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            if (line.rfind(prefix, 0) == 0)
                return line;
        }
        double left = timeoutSeconds - secondsSince(start);
        if (left <= 0)
            return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        // Rounded up so that a remainder below a millisecond doesn't become a zero wait and a busy
        // loop: 0.0004 s left gives 0 + 1 = 1 ms.
        if (poll(&fd, 1, int(left * 1000) + 1) <= 0)
            continue;
        char chunk[512];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, size_t(n));
    }
}

std::unique_ptr<ChildProcess> startTonePlayer(const std::vector<std::string>& args, uint32_t* nodeId,
                                              const EnvironmentOverrides& environment) {
    std::vector<std::string> argv{tonePlayerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv, environment);
    std::optional<std::string> ready = child->waitForLine("ready");
    if (!ready)
        throw std::runtime_error("the tone player did not get ready");
    // stoul stops at the first character that is not a digit, so "=57" followed by a space and
    // more text gives 57.
    if (nodeId)
        *nodeId = uint32_t(std::stoul(ready->substr(ready->find('=') + 1)));
    return child;
}

ToolResult runTool(const std::vector<std::string>& argv, const EnvironmentOverrides& environment) {
    ToolResult result;
    int out = -1;
    pid_t pid = spawn(argv, &out, environment);
    char chunk[512];
    ssize_t n;
    // Reading to the end comes before waitpid, because a tool that fills the pipe would block and
    // never exit. There is no timeout here.
    while ((n = read(out, chunk, sizeof chunk)) > 0)
        result.output.append(chunk, size_t(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The condition is tested at least once, and again after the last sleep, so a change during that
// sleep still counts.
bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    auto start = Clock::now();
    while (!condition()) {
        if (secondsSince(start) > timeoutSeconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::filesystem::path makeTestFolder(const std::string& name, const std::string& dataHome) {
    static int serial = 0;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("mavolin-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    // The pid and serial make the name unique among running processes; leftovers of an earlier
    // process with the same pid are cleared here.
    std::filesystem::remove_all(folder);
    const std::filesystem::path data = dataHome.empty() ? folder : folder / dataHome;
    std::filesystem::create_directories(data / "applications");
    // This changes the whole process and the children started later without overrides for these
    // names; the latest call wins.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    return folder;
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

std::string harness(PrivateServer::Kind kind) {
    return std::string(MAVOLIN_SOURCE_DIR) +
           (kind == PrivateServer::Kind::pipeWire ? "/scripts/pw-harness.sh" : "/scripts/pa-harness.sh");
}

} // namespace

PrivateServer::PrivateServer(const std::string& folder, Kind kind) : folder_(folder), kind_(kind) {
    ToolResult started = runTool({harness(kind_), "start", folder_});
    if (started.status != 0)
        return;
    // The harness writes "export NAME=value" and "unset NAME" lines.
    std::ifstream env(folder_ + "/env");
    for (std::string line; std::getline(env, line);) {
        // The prefixes are 7 and 6 characters long: "export A=1" becomes the override "A=1", and
        // "unset A" becomes "A", which removes the variable.
        if (line.rfind("export ", 0) == 0)
            environment_.push_back(line.substr(7));
        else if (line.rfind("unset ", 0) == 0)
            environment_.push_back(line.substr(6));
    }
    ready_ = !environment_.empty();
}

PrivateServer::~PrivateServer() {
    runTool({harness(kind_), "stop", folder_});
}

SurroundSink::SurroundSink(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"pactl", "load-module", "module-null-sink", "sink_name=test.surround"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"channels=6", "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right"});
    ToolResult result = runTool(argv);
    // On success pactl prints the new module's index, which the destructor needs to unload it. It
    // stays empty on failure, and nothing is unloaded then.
    if (result.status == 0)
        module_ = result.output.substr(0, result.output.find('\n'));
}

SurroundSink::~SurroundSink() {
    if (!module_.empty())
        runTool({"pactl", "unload-module", module_});
}

// The environment entries are kept as they were, since the sockets stay the same.
bool PrivateServer::restart() {
    ready_ = runTool({harness(kind_), "restart", folder_}).status == 0;
    return ready_;
}

void PrivateServer::kill() {
    std::ifstream pidFile(folder_ + (kind_ == Kind::pipeWire ? "/pipewire.pid" : "/pulseaudio.pid"));
    pid_t pid = -1;
    // The pid file is read at each call, so a restarted server is found. The check for a positive
    // pid matters because kill takes 0 and negative values as process groups.
    if (pidFile >> pid && pid > 0)
        ::kill(pid, SIGKILL);
}

} // namespace mavolin::testsupport
