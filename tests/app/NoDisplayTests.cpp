// Started where no display can be reached, the recorder says why in one clear
// message and exits 1, instead of Qt's abort.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string stderrText;
};

// Runs the recorder with exactly the given environment (plus PATH and a home).
Outcome runWithEnvironment(const std::string& environment) {
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=/tmp/mavolin-no-display " + environment +
                                " '" MAVOLIN_BINARY "' 2>&1 >/dev/null";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return outcome;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe))
        outcome.stderrText += buffer.data();
    const int status = pclose(pipe);
    if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

TEST(NoDisplay, SaysSoAndExitsOneInsteadOfAborting) {
    const std::string message = "MAVOLIN needs a graphical desktop session (X11 or Wayland), but none was "
                                "found. Start it from your desktop, or set DISPLAY or WAYLAND_DISPLAY.";
    const char* environments[] = {
        "",                                           // nothing named at all
        "DISPLAY=:7391",                              // an X server that is not there
        "WAYLAND_DISPLAY=mavolin-no-such-compositor", // nor a compositor
        "QT_QPA_PLATFORM=xcb DISPLAY=:7391",
    };
    for (const char* environment : environments) {
        SCOPED_TRACE(environment);
        const Outcome outcome = runWithEnvironment(environment);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.stderrText;
        EXPECT_NE(outcome.stderrText.find(message), std::string::npos) << outcome.stderrText;
    }
}

} // namespace
