// The whole program in a real window: the Xvfb display and the private
// PipeWire server of scripts/test.sh, a test application playing a tone, and
// keys sent to the window as a user would press them. Xvfb runs no window
// manager, so the window is focused with `xdotool windowfocus --sync`.
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mavolin;
using namespace mavolin::testing;
namespace fs = std::filesystem;

namespace {

// The recorder as a child process with its own home, settings and log.
class Recorder {
public:
    Recorder(const std::string& display, const fs::path& home,
             const testsupport::EnvironmentOverrides& environment = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string& entry : environment) {
                const auto equals = entry.find('=');
                if (equals == std::string::npos)
                    unsetenv(entry.c_str());
                else
                    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
            }
            setenv("DISPLAY", display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            unsetenv("WAYLAND_DISPLAY");
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
            // Identities come from the streams alone, not this machine's desktop entries.
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            setenv("XDG_DATA_DIRS", (home / "data").c_str(), 1);
            execl(MAVOLIN_BINARY, MAVOLIN_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Recorder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status once the process ends by itself within the timeout.
    std::optional<int> waitForExit(double timeoutSeconds) {
        int status = 0;
        const bool exited = testsupport::waitUntil(
            [&] { return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutSeconds);
        if (!exited)
            return std::nullopt;
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = -1;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string xdotool(const std::string& display, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "DISPLAY=" + display, "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runTool(argv).output;
}

// Focuses the window, then presses the keys.
void press(const std::string& display, const std::string& window, const std::string& keys) {
    xdotool(display, {"windowfocus", "--sync", window});
    xdotool(display, {"key", "--clearmodifiers", keys});
}

// The recorder's window once it shows; "" when none does.
std::string recorderWindow(const std::string& display, pid_t pid) {
    std::string window;
    testsupport::waitUntil(
        [&] {
            window = xdotool(
                display, {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^MAVOLIN$"});
            return !window.empty();
        },
        20.0);
    return window.substr(0, window.find('\n'));
}

std::set<fs::path> filesIn(const fs::path& folder) {
    std::set<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        files.insert(entry.path());
    return files;
}

// Waits for one new file in `folder` that decodes to at least `seconds` of audio.
std::optional<std::pair<fs::path, DecodedAudio>>
waitForTake(const fs::path& folder, const std::set<fs::path>& before, double seconds) {
    std::optional<std::pair<fs::path, DecodedAudio>> take;
    testsupport::waitUntil(
        [&] {
            for (const fs::path& file : filesIn(folder)) {
                if (before.count(file))
                    continue;
                auto audio = decodeFile(file);
                if (audio && audio->sampleRate > 0 && audio->frames() >= seconds * audio->sampleRate) {
                    take.emplace(file, std::move(*audio));
                    return true;
                }
            }
            return false;
        },
        20.0);
    return take;
}

void expectTone(const DecodedAudio& audio, double frequency) {
    ASSERT_EQ(audio.channels, 2);
    for (const auto& channel : audio.samples) {
        const ToneWindow window = bestWindow(channel, audio.sampleRate, 0, channel.size(), {frequency});
        EXPECT_GE(window.share, 0.9);
        EXPECT_GT(toneLevel(channel, window.begin, window.frames, frequency, audio.sampleRate), 0.2);
    }
}

TEST(EndToEnd, RecordsStopsAndQuitsDuringATakeWithTheKeysOfARealWindow) {
    const char* display = std::getenv("MAVOLIN_TEST_DISPLAY");
    ASSERT_TRUE(display && *display) << "needs the Xvfb display that scripts/test.sh starts";
    ASSERT_EQ(testsupport::runTool({"pw-cli", "info", "0"}).status, 0)
        << "no PipeWire server: run the tests through scripts/test.sh";

    TempFolder home;
    const fs::path out = home.path() / "out";
    fs::create_directories(home.path() / "config" / "MAVOLIN");
    fs::create_directories(home.path() / "data");
    fs::create_directories(out);
    {
        std::ofstream settings(home.path() / "config" / "MAVOLIN" / "MAVOLIN.ini");
        settings << "[General]\nselectedSourceID=app:org.mavolin.test.EndToEnd\noutputFolder=" << out.string()
                 << "\nalwaysOnTop=true\n";
    }
    const fs::path log = home.path() / "state" / "MAVOLIN" / "MAVOLIN.log";
    auto logHas = [&](const std::string& text) { return readFile(log).find(text) != std::string::npos; };

    auto player = testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                                "org.mavolin.test.EndToEnd", "--name", "EndToEnd"});
    ASSERT_TRUE(player);

    Recorder recorder(display, home.path());
    ASSERT_GT(recorder.pid(), 0);
    const std::string window = recorderWindow(display, recorder.pid());
    ASSERT_FALSE(window.empty()) << "no MAVOLIN window";
    // The stored source is found and metered before any key is pressed.
    ASSERT_TRUE(testsupport::waitUntil([&] { return logHas(" started in "); }, 20.0)) << readFile(log);

    // Ctrl+R, about three seconds, Ctrl+.: a new file with the tone.
    auto before = filesIn(out);
    press(display, window, "ctrl+r");
    ASSERT_TRUE(testsupport::waitUntil([&] { return logHas("recording started"); }, 20.0)) << readFile(log);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto stoppedBefore = readFile(log).size();
    press(display, window, "ctrl+period");
    auto first = waitForTake(out, before, 2.0);
    ASSERT_TRUE(first) << "no finished take in " << out << "\n" << readFile(log);
    expectTone(first->second, 440.0);
    // The take's file reads before its finish is done; record is taken again
    // once the recorder is idle, which its new monitor request tells.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return readFile(log).find(" requested: ", stoppedBefore) != std::string::npos; }, 20.0))
        << readFile(log);

    // Ctrl+R again, then Ctrl+Q during the take: the file is finished, then the program ends.
    before = filesIn(out);
    const auto startedBefore = readFile(log).size();
    press(display, window, "ctrl+r");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return readFile(log).find("recording started", startedBefore) != std::string::npos; }, 20.0))
        << readFile(log);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    press(display, window, "ctrl+q");
    auto status = recorder.waitForExit(15.0);
    ASSERT_TRUE(status) << "the recorder did not end by itself\n" << readFile(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    auto second = waitForTake(out, before, 1.0);
    ASSERT_TRUE(second) << "the take was not finished before quitting\n" << readFile(log);
    expectTone(second->second, 440.0);

    // Nothing of ours stays in the sound server.
    std::string graph;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            graph = testsupport::runTool({"pw-dump"}).output;
            return graph.find("org.mavolin.MAVOLIN") == std::string::npos &&
                   graph.find("MAVOLIN Tap") == std::string::npos;
        },
        10.0))
        << "our nodes are still in the graph";
}

} // namespace

// The log's text after `offset`.
std::string logSince(const fs::path& log, size_t offset) {
    const std::string text = readFile(log);
    return offset < text.size() ? text.substr(offset) : std::string();
}

// Whether `first`, then `second` appear in this order in `text`.
bool inOrder(const std::string& text, const std::string& first, const std::string& second) {
    const auto at = text.find(first);
    return at != std::string::npos && text.find(second, at + first.size()) != std::string::npos;
}

TEST(EndToEnd, ARestartedSoundServerIsFoundAgainAndTheChosenSourceIsKept) {
    const char* display = std::getenv("MAVOLIN_TEST_DISPLAY");
    ASSERT_TRUE(display && *display) << "needs the Xvfb display that scripts/test.sh starts";

    TempFolder home;
    testsupport::PrivateServer server((home.path() / "pw").string());
    ASSERT_TRUE(server.ready());
    const testsupport::EnvironmentOverrides& env = server.environment();
    const fs::path out = home.path() / "out";
    const fs::path settingsFile = home.path() / "config" / "MAVOLIN" / "MAVOLIN.ini";
    fs::create_directories(settingsFile.parent_path());
    fs::create_directories(home.path() / "data");
    fs::create_directories(out);
    const std::string chosen = "selectedSourceID=app:org.mavolin.test.Restart";
    {
        std::ofstream settings(settingsFile);
        settings << "[General]\n" << chosen << "\noutputFolder=" << out.string() << "\n";
    }
    const fs::path log = home.path() / "state" / "MAVOLIN" / "MAVOLIN.log";
    auto startPlayer = [&] {
        return testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                             "org.mavolin.test.Restart", "--name", "Restart"},
                                            nullptr, env);
    };
    const std::string appMonitor = "requested: app:org.mavolin.test.Restart";
    const std::string micMonitor = "requested: dev:test.mic";

    auto player = startPlayer();
    ASSERT_TRUE(player);
    Recorder recorder(display, home.path(), env);
    ASSERT_GT(recorder.pid(), 0);
    const std::string window = recorderWindow(display, recorder.pid());
    ASSERT_FALSE(window.empty()) << "no MAVOLIN window";
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return inOrder(readFile(log), appMonitor, " started in "); }, 20.0))
        << readFile(log);

    // The application quits: the default microphone stands in, the choice stays stored.
    size_t mark = readFile(log).size();
    player.reset();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return inOrder(logSince(log, mark), micMonitor, " started in "); }, 20.0))
        << readFile(log);

    // The server restarts while idle: found again, the monitor back, unasked.
    mark = readFile(log).size();
    ASSERT_TRUE(server.restart());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return inOrder(logSince(log, mark), "audio server back", " started in "); }, 20.0))
        << readFile(log);
    const double idleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    std::cout << "monitor back " << idleSeconds << " s after the server was ready\n";
    EXPECT_TRUE(inOrder(logSince(log, mark), "audio server connection lost", "audio server back"));

    // The application plays again: the user's choice is back.
    mark = readFile(log).size();
    player = startPlayer();
    ASSERT_TRUE(player);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return inOrder(logSince(log, mark), appMonitor, " started in "); }, 20.0))
        << readFile(log);
    EXPECT_NE(readFile(settingsFile).find(chosen), std::string::npos) << readFile(settingsFile);

    // The server goes away during a take: the take ends with its audio kept,
    // and the monitor comes back with the server.
    auto before = filesIn(out);
    mark = readFile(log).size();
    press(display, window, "ctrl+r");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return logSince(log, mark).find("recording started") != std::string::npos; }, 20.0))
        << readFile(log);
    // A second of the take in the file before the server goes.
    ASSERT_TRUE(waitForTake(out, before, 1.0)) << readFile(log);
    mark = readFile(log).size();
    player.reset();
    ASSERT_TRUE(server.restart());
    auto take = waitForTake(out, before, 1.0);
    ASSERT_TRUE(take) << "the take was lost\n" << readFile(log);
    EXPECT_NE(logSince(log, mark).find("recording failed: "), std::string::npos) << readFile(log);
    expectTone(take->second, 440.0);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return inOrder(logSince(log, mark), "audio server back", " started in "); }, 20.0))
        << readFile(log);
    EXPECT_NE(readFile(settingsFile).find(chosen), std::string::npos) << readFile(settingsFile);
}
