/*
 * Checks how a command line becomes a diagnostic command and how a finished diagnostic leaves its
 * report. The parsing tests are tables that go through parse, parseProcessID and parseSeconds
 * within the test process, with nullopt standing for no command or no number. Two tests need a
 * process of their own: one starts the real binary through a shell without a display, the other
 * forks so that a file-size limit hits the child alone. The report test then looks at the folder,
 * the child's stderr and its exit code.
 */
#include "diagnostics/DebugTools.h"
#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mavolin::DebugTools;
using Args = std::vector<std::string>;

namespace {

// One row of the table: arguments includes the program name as element 0, and an expected nullopt
// means that no diagnostic is chosen.
struct DispatchCase {
    const char* name;
    Args arguments;
    std::optional<Command> expected;
};

// Gives a command as one line of text, so that a failed comparison prints something readable. The
// text comes from the members of whichever alternative the variant holds, and if constexpr keeps
// each branch from being compiled for types that lack its members.
std::string describe(const std::optional<Command>& command) {
    if (!command)
        return "window";
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SnapshotCommand>)
                return "snapshot " + c.path + (c.recording ? " rec" : "") + (c.paused ? " paused" : "");
            else if constexpr (std::is_same_v<T, RenderIconCommand>)
                return "icon " + c.path;
            else if constexpr (std::is_same_v<T, TapTestCommand>)
                return "tap " + std::to_string(c.pid) + " " + std::to_string(c.seconds) + " " + c.output;
            else if constexpr (std::is_same_v<T, SessionTestCommand>)
                return "session " + c.target + (c.voip ? " voip " : " ") + std::to_string(c.seconds) + " " +
                       c.output;
            else
                return "selftest " + c.directory;
        },
        *command);
}

} // namespace

TEST(Dispatch, ChoosesTheDiagnosticByPriorityAndSkipsIncompleteOnesSilently) {
    // By the rows, the order of choice is snapshot, render-icon, taptest, sessiontest, selftest,
    // wherever the options stand on the line. An option without a usable value is passed over and
    // the next kind gets its turn: in --taptest abc --out o --selftest /d the pid does not parse,
    // so the self test for /d is chosen. Seconds are treated more gently and fall back to 4.0.
    const DispatchCase cases[] = {
        {"no arguments starts the window", {"mavolin"}, std::nullopt},
        {"unknown arguments are ignored", {"mavolin", "--help", "-x"}, std::nullopt},
        {"snapshot wins over everything",
         {"mavolin", "--selftest", "/d", "--render-icon", "i.png", "--snapshot", "s.png", "--taptest", "1",
          "--out", "o"},
         SnapshotCommand{"s.png", false, false}},
        {"snapshot flags anywhere",
         {"mavolin", "--paused", "--snapshot", "s.png", "--recording"},
         SnapshotCommand{"s.png", true, true}},
        {"snapshot followed by --recording takes it as the path and as the flag",
         {"mavolin", "--snapshot", "--recording"},
         SnapshotCommand{"--recording", true, false}},
        {"snapshot as the last element is skipped",
         {"mavolin", "--selftest", "/d", "--snapshot"},
         SelfTestCommand{"/d"}},
        {"render-icon wins over tap, session and self test",
         {"mavolin", "--taptest", "5", "--out", "o", "--sessiontest", "x", "--selftest", "/d",
          "--render-icon", "i.png"},
         RenderIconCommand{"i.png"}},
        {"taptest without --out starts the window", {"mavolin", "--taptest", "123"}, std::nullopt},
        {"taptest with an unparsable pid falls through to the self test",
         {"mavolin", "--taptest", "abc", "--out", "o", "--selftest", "/d"},
         SelfTestCommand{"/d"}},
        {"taptest out of the 32-bit range",
         {"mavolin", "--taptest", "2147483648", "--out", "o"},
         std::nullopt},
        {"taptest accepts a sign",
         {"mavolin", "--taptest", "-5", "--out", "o"},
         TapTestCommand{-5, 4.0, "o"}},
        {"taptest accepts the range ends",
         {"mavolin", "--taptest", "+2147483647", "--out", "o", "--seconds", "2.5"},
         TapTestCommand{2147483647, 2.5, "o"}},
        {"taptest with a bad pid falls through to the session test",
         {"mavolin", "--taptest", "1x", "--sessiontest", "org.example.App", "--out", "o"},
         SessionTestCommand{"org.example.App", false, 4.0, "o"}},
        {"seconds that do not parse become 4",
         {"mavolin", "--taptest", "7", "--out", "o", "--seconds", "soon"},
         TapTestCommand{7, 4.0, "o"}},
        {"seconds as the last element become 4",
         {"mavolin", "--taptest", "7", "--out", "o", "--seconds"},
         TapTestCommand{7, 4.0, "o"}},
        {"sessiontest keeps its target text and sees --voip anywhere",
         {"mavolin", "--voip", "--sessiontest", "4242", "--out", "stem", "--seconds", "1e1"},
         SessionTestCommand{"4242", true, 10.0, "stem"}},
        {"sessiontest without --out falls through",
         {"mavolin", "--sessiontest", "x", "--selftest", "/d"},
         SelfTestCommand{"/d"}},
        {"out may itself look like an option",
         {"mavolin", "--taptest", "1", "--out", "--voip"},
         TapTestCommand{1, 4.0, "--voip"}},
        {"selftest as the last element starts the window", {"mavolin", "--selftest"}, std::nullopt},
        {"the first occurrence of an option wins",
         {"mavolin", "--selftest", "/a", "--selftest", "/b"},
         SelfTestCommand{"/a"}},
        {"options are case-sensitive", {"mavolin", "--SELFTEST", "/a"}, std::nullopt},
        {"an empty value is still a value", {"mavolin", "--selftest", ""}, SelfTestCommand{""}},
        {"element 0 takes part in the search", {"--selftest", "/from-argv0"}, SelfTestCommand{"/from-argv0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actual = parse(c.arguments);
        // Compared as text for a readable message, then as values, which also covers what the text
        // leaves out.
        EXPECT_EQ(describe(actual), describe(c.expected));
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(Dispatch, ProcessIDParseAcceptsOnlySignedDecimalsIn32Bits) {
    // The limits are tested from both sides: 2147483647 is the largest value accepted and
    // 2147483648 yields nullopt instead of wrapping. The whole text has to be the number, so
    // blanks, a fraction or a second sign reject it.
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"0", 0},
        {"123", 123},
        {"+7", 7},
        {"-5", -5},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"007", 7},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"+-1", std::nullopt},
        {"\u0661", std::nullopt}, // a non-ASCII digit
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseProcessID(text), expected) << '"' << text << '"';
}

TEST(Dispatch, SecondsParseAcceptsFiniteDecimalNumbersOnly) {
    // 1e999 has the form of a number but exceeds the range of a double, so it is refused like the
    // written inf. The row with 0,5 matters most in the second pass, where a parser that follows
    // the locale would accept it.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"4", 4.0},
        {"0.5", 0.5},
        {"-1", -1.0},
        {"1e1", 10.0},
        {"", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"2s", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1e999", std::nullopt},
        {"+1.5", 1.5},
        {"0,5", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseSeconds(text), expected) << '"' << text << '"';
    // The same in a locale whose decimals have a comma.
    mavolin::testsupport::ScopedCommaLocale comma;
    // Without the locale in force the second pass would only repeat the first and prove nothing,
    // so the test stops here.
    ASSERT_TRUE(comma.active());
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseSeconds(text), expected)
            << '"' << text << "\" under " << mavolin::testsupport::kCommaLocale;
}

// The line names two diagnostics, and the icon wins over the self test. Its target folder does not
// exist, so the run cannot save the icon, yet the exit code must be 0. That the output contains
// the path shows that the icon command was the one that ran.
TEST(Dispatch, DiagnosticRunExitsZeroWithoutADisplay) {
    // Given no display at all, when a diagnostic is selected, the process runs it and exits 0.
    const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ") +
                                MAVOLIN_BINARY +
                                " --render-icon /nonexistent-dir/never.png --selftest /tmp 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 256> buffer{};
    // Reads up to the end of the output before pclose, so the child cannot block on a full pipe
    // while the test waits for it.
    while (fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("/nonexistent-dir/never.png"), std::string::npos) << output;
}

namespace {

// Reads in binary mode so that line ends are compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(Report, OnlyACompleteReportReplacesTheOldOneAndAFailureIsSaid) {
    // mkdtemp writes the folder's final name over the X characters, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/mavolin-report-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string out = (folder / "run").string();
    std::ofstream(out + ".log") << "the old report";
    // 20 lines of 60 characters are 1200 bytes before any line feeds, far over the 16 that the
    // child may write.
    const std::vector<std::string> lines(20, std::string(60, 'x'));

    // A disk that fills up after 16 bytes, as a child process's file-size
    // limit (root included); its stderr comes back through a pipe.
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    // The limit holds for a whole process and cannot be raised again without privilege, so it is
    // set in a child and the test process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close(errPipe[0]);
        // The signal's default action would end the child at the first write over the limit.
        // Ignored, it lets the write fail with an error that writeReport can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code is turned round: 0 means that writeReport returned false, as it should
        // here. _exit leaves without running the exit handlers or flushing the stdio buffers
        // copied from the parent.
        const bool written = writeReport(out, lines);
        ::_exit(written ? 1 : 0);
    }
    ::close(errPipe[1]);
    // The parent has closed its copy of the write end, so read returns 0 once the child is gone.
    // With that copy open the loop would never end.
    std::string stderrText;
    char chunk[256];
    for (ssize_t n; (n = ::read(errPipe[0], chunk, sizeof chunk)) > 0;)
        stderrText.append(chunk, std::size_t(n));
    ::close(errPipe[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed write was reported as written";
    EXPECT_EQ(contentsOf(out + ".log"), "the old report");
    // One line feed means exactly one line of message.
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;
    EXPECT_NE(stderrText.find("could not write the report " + out + ".log"), std::string::npos) << stderrText;
    std::size_t leftovers = 0;
    // Counts each entry that is not the report itself, a comparison adding 0 or 1.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        leftovers += entry.path().filename() != "run.log";
    EXPECT_EQ(leftovers, 0u) << "no partial temporary file stays behind";

    // With room, the report replaces the old one: lines joined, no final line feed.
    EXPECT_TRUE(writeReport(out, {"started", "saved run.m4a"}));
    EXPECT_EQ(contentsOf(out + ".log"), "started\nsaved run.m4a");
    std::filesystem::remove_all(folder);
}
