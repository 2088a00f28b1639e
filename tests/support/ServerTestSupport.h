#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Helpers for tests that run against the private PipeWire server.
namespace mavolin::testsupport {

// The built tone player (tests/support/tone_player.cpp).
std::string tonePlayerPath();

// Environment entries ("NAME=value") that replace those of this process for
// a child; "NAME" alone removes the variable.
using EnvironmentOverrides = std::vector<std::string>;

// A child process with its stdout on a pipe; killed and reaped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const EnvironmentOverrides& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next output line that starts with `prefix`, or absent after the
    // timeout or when the child exits.
    std::optional<std::string> waitForLine(const std::string& prefix, double timeoutSeconds = 5.0);
    void signal(int signal);
    // The exit status once the child has ended, or absent after the timeout.
    std::optional<int> waitForExit(double timeoutSeconds);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Starts the tone player with `args` and waits for its "ready" line; the node
// id it printed lands in `nodeId`.
std::unique_ptr<ChildProcess> startTonePlayer(const std::vector<std::string>& args,
                                              uint32_t* nodeId = nullptr,
                                              const EnvironmentOverrides& environment = {});

struct ToolResult {
    int status = -1;
    std::string output;
};
// Runs a command-line tool (no shell) to its end.
ToolResult runTool(const std::vector<std::string>& argv, const EnvironmentOverrides& environment = {});

// A PipeWire + WirePlumber pair of its own (scripts/pw-harness.sh), or a
// PulseAudio daemon of its own (scripts/pa-harness.sh), for a test that
// breaks its server: kills it or destroys a device. Stopped on destruction.
class PrivateServer {
public:
    enum class Kind { pipeWire, pulseAudio };
    explicit PrivateServer(const std::string& folder, Kind kind = Kind::pipeWire);
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool ready() const { return ready_; }
    // For the children that should use this server.
    const EnvironmentOverrides& environment() const { return environment_; }
    // Kills the server itself (not WirePlumber) without warning.
    void kill();
    // Stops every process of the server and starts them again on the same
    // sockets; true once the new server is ready.
    bool restart();

private:
    std::string folder_;
    Kind kind_;
    bool ready_ = false;
    EnvironmentOverrides environment_;
};

// A 5.1 null sink "test.surround" (FL FR FC LFE RL RR) loaded into the
// server the environment names, with `options` added to the module's; unloaded
// on destruction.
class SurroundSink {
public:
    explicit SurroundSink(const std::vector<std::string>& options = {});
    ~SurroundSink();
    SurroundSink(const SurroundSink&) = delete;
    SurroundSink& operator=(const SurroundSink&) = delete;
    bool loaded() const { return !module_.empty(); }

private:
    std::string module_;
};

// Polls `condition` every 5 ms until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds = 5.0);

// A fresh, empty folder under /tmp for one test's files (the caller removes
// it), where desktop entries are looked up too: identities then come from the
// players' application ids, not from this machine's desktop entries. Every
// call makes a new name, since the desktop entries of a folder are cached by
// its name for a few seconds. `dataHome` is the data folder below it ("" for
// the folder itself); its "applications" folder is made, empty.
std::filesystem::path makeTestFolder(const std::string& name, const std::string& dataHome = {});

// The lines of a text file (a run's log), without their line ends.
std::vector<std::string> readLines(const std::filesystem::path& path);

} // namespace mavolin::testsupport
