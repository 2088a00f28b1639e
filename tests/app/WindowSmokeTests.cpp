// The real window in a real (virtual) X server: scripts/test.sh starts Xvfb and
// names its display in MAVOLIN_TEST_DISPLAY.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the command through the shell and returns its standard output; lines longer than the buffer
// are joined from pieces. A pipe that cannot be opened gives "", the same as a command that prints
// nothing, so callers test the text and not a status.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe))
            output += buffer.data();
        pclose(pipe);
    }
    return output;
}

// Owns one child process: the constructor forks it, and the destructor ends and reaps it even when
// a failed ASSERT leaves the test early.
class RecorderProcess {
public:
    RecorderProcess(const std::string& display, const std::filesystem::path& home) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
            execl(MAVOLIN_BINARY, MAVOLIN_BINARY, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
            // the child copied from the test process.
            _exit(127);
        }
    }
    ~RecorderProcess() { terminate(); }

    // Returns the exit status, or -1 when it had to be killed.
    int terminate() {
        // Covers a failed fork (-1) and a child already reaped (0). Without it, kill would signal
        // every process it may reach for -1, or the test's own process group for 0.
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        // 100 tries 50 ms apart give the recorder about 5 s to quit before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the pid may be reused, so the destructor's second call must find
                // nothing to signal.
                pid_ = 0;
                // This is the raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS.
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace

TEST(Window, StartsAsAFixedPanelTitledWithTheProgramName) {
    const char* display = std::getenv("MAVOLIN_TEST_DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "needs the Xvfb display that scripts/test.sh starts";
    const auto home = std::filesystem::temp_directory_path() / ("mavolin-window-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);

    RecorderProcess recorder(display, home);
    ASSERT_GT(recorder.pid(), 0);

    // Given the program started without options, a window named MAVOLIN appears.
    const std::string env = std::string("DISPLAY=") + display + " ";
    std::string window;
    for (int i = 0; i < 100 && window.empty(); ++i) {
        window = run(env + "xdotool search --onlyvisible --pid " + std::to_string(recorder.pid()) +
                     " --name '^MAVOLIN$' 2>/dev/null");
        if (window.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(window.empty()) << "no MAVOLIN window within 10 s";
    // The search prints one window id per line; the first is kept. Without a newline, find gives
    // npos and the whole text stays.
    window = window.substr(0, window.find('\n'));

    // The 360 x 240 panel, with the menu bar above it where the desktop has no global menu.
    const auto geometry = run(env + "xdotool getwindowgeometry " + window);
    int width = 0, height = 0;
    const auto at = geometry.find("Geometry: ");
    ASSERT_NE(at, std::string::npos) << geometry;
    ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height), 2) << geometry;
    EXPECT_EQ(width, 360);
    // The menu bar may add up to 59 pixels, so heights from 240 to 299 pass.
    EXPECT_GE(height, 240);
    EXPECT_LT(height, 240 + 60);

    // The desktop entry's StartupWMClass names this class.
    const auto byClass = run(env + "xdotool search --onlyvisible --class '^MAVOLIN$' 2>/dev/null");
    EXPECT_NE(byClass.find(window), std::string::npos) << byClass;

    // Ends the recorder before its home folder is removed, so it is no longer using the files
    // there.
    EXPECT_NE(recorder.terminate(), -1) << "the recorder did not quit on SIGTERM";
    std::filesystem::remove_all(home);
}
