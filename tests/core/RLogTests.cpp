/*
 * Exercises the log through its real file: a test writes messages, flushes so that the queued
 * lines reach the disk, then reads the file back and takes its lines apart with parse. The fixture
 * gives each of its tests a new temporary folder and restarts the log there, so elapsed time and
 * file both begin afresh. The two location tests do without the fixture, because they depend on
 * the process environment, and one of them needs a process in which the log was never used.
 */
#include "core/RLog.h"

#include "core/Clock.h"
#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace mavolin;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so a missing log shows up as zero lines in the
// callers' counts.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The newline that ends the text adds no empty line, and a last line without one still counts:
// both "a\nb\n" and "a\nb" give two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Line {
    std::string stamp;   // yyyy-MM-dd HH:mm:ss.SSS
    std::string elapsed; // seconds with three decimals
    std::string message;
};

// "yyyy-MM-dd HH:mm:ss.SSS  +S.SSSs  message", or nothing when the line has another shape.
std::optional<Line> parse(const std::string& line) {
    // Each 'd' stands for any digit and every other character for itself, 23 characters in all.
    const std::string stampShape = "dddd-dd-dd dd:dd:dd.ddd";
    // The length is checked first, with 3 more for the "  +" that follows, so the loop below can
    // index the line without leaving it.
    if (line.size() < stampShape.size() + 3)
        return std::nullopt;
    for (std::size_t i = 0; i < stampShape.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char can hold for bytes above
        // 127.
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (stampShape[i] == 'd' ? !digit : line[i] != stampShape[i])
            return std::nullopt;
    }
    std::size_t at = stampShape.size();
    if (line.compare(at, 3, "  +") != 0)
        return std::nullopt;
    at += 3;
    const std::size_t secondsEnd = line.find("s  ", at);
    if (secondsEnd == std::string::npos)
        return std::nullopt;
    const std::string elapsed = line.substr(at, secondsEnd - at);
    const std::size_t dot = elapsed.find('.');
    // Demands at least one digit before the point and exactly three after it: in "12.345" the
    // point is at 2 and the size is 6, so the difference is 4. A comma or a second point fails as
    // well.
    if (dot == std::string::npos || dot == 0 || elapsed.size() - dot != 4 ||
        elapsed.find_first_not_of("0123456789.") != std::string::npos ||
        elapsed.find('.', dot + 1) != std::string::npos)
        return std::nullopt;
    return Line{line.substr(0, stampShape.size()), elapsed, line.substr(secondsEnd + 3)};
}

class RLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rlog-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Only the root exists at this point; the two folders below it are left for the log to
        // create.
        logFile = root / "state" / "MAVOLIN" / "MAVOLIN.log";
        RLog::restartForTesting(logFile);
    }
    void TearDown() override {
        // Pending lines must be out before the folder goes, or a late write could create it again.
        RLog::flush();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    fs::path logFile;
};

} // namespace

TEST_F(RLogTest, FirstLineIsAtZeroAndLaterLinesCountSecondsInLocalTime) {
    // A zone without tzdata and with a non-hour offset, so UTC stamps show.
    const char* oldTz = std::getenv("TZ");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    std::string savedTz = oldTz ? oldTz : "";
    // POSIX zones count westward, so "-5:45" means 5 hours 45 minutes ahead of UTC.
    setenv("TZ", "<+0545>-5:45", 1);
    tzset();

    const double before = wallClockSeconds();
    const double monotonicBefore = nowSeconds();
    RLog::write("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    RLog::write([] { return std::string("second"); });
    const double after = wallClockSeconds();
    const double monotonicAfter = nowSeconds();
    // Flushed before the old zone returns, so both lines are finished while +05:45 still applies.
    RLog::flush();

    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    auto lines = linesOf(readFile(logFile));
    ASSERT_EQ(lines.size(), 2u);
    const auto first = parse(lines[0]);
    const auto second = parse(lines[1]);
    ASSERT_TRUE(first) << lines[0];
    ASSERT_TRUE(second) << lines[1];
    EXPECT_EQ(first->elapsed, "0.000");
    EXPECT_EQ(first->message, "first");
    EXPECT_EQ(second->message, "second");
    const double elapsed = std::stod(second->elapsed);
    // One millisecond below the 30 slept, and one above the measured span in the next check, make
    // room for rounding to three decimals.
    EXPECT_GE(elapsed, 0.029);
    EXPECT_LE(elapsed, monotonicAfter - monotonicBefore + 0.001);

    // The stamp is the wall clock shifted by +05:45, down to the minute.
    auto expectedMinute = [](double t) {
        // Adding the offset by hand and formatting as UTC keeps the expectation independent of the
        // process zone, already restored here: 18:30 UTC becomes 00:15 of the next day.
        auto shifted = static_cast<std::time_t>(t) + 5 * 3600 + 45 * 60;
        std::tm tm{};
        gmtime_r(&shifted, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
        return std::string(text);
    };
    const std::string minute = first->stamp.substr(0, 16);
    // The minute may turn between the two readings, so either one is accepted.
    EXPECT_TRUE(minute == expectedMinute(before) || minute == expectedMinute(after)) << first->stamp;
}

TEST_F(RLogTest, MessageIsEvaluatedOnceInsideTheCallOnTheCallersThread) {
    int evaluations = 0;
    std::thread::id evaluatedOn;
    RLog::write([&] {
        ++evaluations;
        evaluatedOn = std::this_thread::get_id();
        return std::string("lazy");
    });
    EXPECT_EQ(evaluations, 1); // before the queue has had a chance to run
    EXPECT_EQ(evaluatedOn, std::this_thread::get_id());
    RLog::flush();
    EXPECT_EQ(evaluations, 1);
    // The two spaces before and the newline after show that the message is the whole rest of its
    // line.
    EXPECT_NE(readFile(logFile).find("  lazy\n"), std::string::npos);
}

TEST_F(RLogTest, LinesStayWholeAndInCallOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            // Capturing i by reference is fine here, since the message is built before write
            // returns.
            for (int i = 0; i < kPerThread; ++i)
                RLog::write([&] { return "writer " + std::to_string(t) + " line " + std::to_string(i); });
        });
    for (auto& w : writers)
        w.join();
    RLog::flush();

    auto lines = linesOf(readFile(logFile));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Holds the number expected next from each writer. Lines of different writers may mix freely,
    // but a writer's own must count 0, 1, 2 without a gap or a swap.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto parsed = parse(line);
        ASSERT_TRUE(parsed) << line;
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(parsed->message.c_str(), "writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << "out of order: " << line;
    }
}

TEST_F(RLogTest, LogStartsOverOnlyWhenLargerThanAMillionBytes) {
    struct Case {
        std::size_t existingBytes;
        bool startsOver;
    };
    // The two sizes sit on either side of the limit: exactly a million bytes is kept and appended
    // to, one more starts over. The log is not restarted between them, so the second case also
    // shows that the size is looked at after the first write.
    for (const Case c : {Case{1'000'000, false}, Case{1'000'001, true}}) {
        SCOPED_TRACE(c.existingBytes);
        fs::create_directories(logFile.parent_path());
        {
            std::ofstream out(logFile, std::ios::binary | std::ios::trunc);
            out << std::string(c.existingBytes, 'x');
        }
        RLog::write("next");
        RLog::flush();

        const std::string text = readFile(logFile);
        // The filler has no newline, so in the kept file the new line begins right behind it, at
        // offset 1,000,000. A stamp begins with a digit, which makes the first character other
        // than 'x' the start of that line.
        const std::size_t lineStart = c.startsOver ? 0 : c.existingBytes;
        ASSERT_GE(text.size(), lineStart);
        EXPECT_EQ(text.find_first_not_of('x'), lineStart);
        auto lines = linesOf(text.substr(lineStart));
        ASSERT_EQ(lines.size(), 1u);
        const auto parsed = parse(lines[0]);
        ASSERT_TRUE(parsed) << lines[0];
        EXPECT_EQ(parsed->message, "next");
    }
}

TEST_F(RLogTest, MissingFoldersAreCreatedEvenWhenRemovedLater) {
    ASSERT_FALSE(fs::exists(root / "state"));
    RLog::write("one");
    RLog::flush();
    EXPECT_TRUE(fs::is_regular_file(logFile));

    // Takes the file away from a running log. A line sent to the deleted file would be lost, so
    // the next write has to build the folders and the file again, and only "two" is found there.
    fs::remove_all(root / "state");
    RLog::write("two");
    RLog::flush();
    auto lines = linesOf(readFile(logFile));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("  two"), std::string::npos);
}

TEST_F(RLogTest, LineBreakInAMessageIsWrittenUnchanged) {
    RLog::write("monitor #1 failed: first part\nsecond part");
    RLog::flush();
    const std::string text = readFile(logFile);
    auto lines = linesOf(text);
    // The continuation carries no stamp of its own, so only the first of the two lines has the
    // shape parse accepts.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(parse(lines[0]));
    EXPECT_EQ(lines[1], "second part");
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(RLogTest, UnwritableLogLosesTheLineWithoutDisturbingTheCaller) {
    // The log's folder is a regular file: neither the folder nor the file can be made.
    fs::create_directories(root / "state");
    // The temporary stream closes at the end of this statement, so the obstacle is on disk before
    // the log is used.
    std::ofstream(root / "state" / "MAVOLIN") << "in the way";
    RLog::write("lost");
    RLog::flush();
    // A path that leads through a regular file counts as not found, so this is false rather than
    // an exception.
    EXPECT_FALSE(fs::exists(logFile));

    fs::remove(root / "state" / "MAVOLIN");
    RLog::write("kept");
    RLog::flush();
    // One line, not two: the lost message is not kept for a later attempt, and the failure does
    // not stop later writes.
    EXPECT_EQ(linesOf(readFile(logFile)).size(), 1u);
}

TEST(RLogLocation, FollowsXdgStateHomeElseHome) {
    const char* oldHome = std::getenv("HOME");
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedState = oldState ? oldState : "";
    setenv("HOME", "/home/tester", 1);

    struct Case {
        const char* stateHome; // nullptr: unset
        const char* expected;
    };
    // An empty or relative value is treated like an unset one and falls back to the home folder;
    // only an absolute path is followed.
    for (const Case c : {Case{"/var/tmp/st", "/var/tmp/st/MAVOLIN/MAVOLIN.log"},
                         Case{nullptr, "/home/tester/.local/state/MAVOLIN/MAVOLIN.log"},
                         Case{"", "/home/tester/.local/state/MAVOLIN/MAVOLIN.log"},
                         Case{"relative/st", "/home/tester/.local/state/MAVOLIN/MAVOLIN.log"}}) {
        SCOPED_TRACE(c.stateHome ? c.stateHome : "(unset)");
        if (c.stateHome)
            setenv("XDG_STATE_HOME", c.stateHome, 1);
        else
            unsetenv("XDG_STATE_HOME");
        // Asked again after each change, so the answer has to come from the current environment,
        // not from an earlier call.
        EXPECT_EQ(RLog::defaultLogFile(), fs::path(c.expected));
    }

    oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
    oldState ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
}

TEST(RLogLocation, FirstWriteOfAProcessGoesUnderXdgStateHome) {
    // A fresh process, so nothing has touched the log's state yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs this test again from its top in the child process, so the child
    // makes a folder of its own with another name.
    std::string pattern = (fs::temp_directory_path() / "rlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path stateHome = pattern;
    // Only the exit code comes back from the child, so it reads and judges the log itself, with 0
    // for a match. It deletes its folder before std::_Exit, which runs no destructors.
    EXPECT_EXIT(
        {
            setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
            RLog::write("hello");
            RLog::flush();
            const std::string text = readFile(stateHome / "MAVOLIN" / "MAVOLIN.log");
            fs::remove_all(stateHome);
            std::_Exit(text.ends_with("+0.000s  hello\n") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Removes the parent's folder; the child's is already gone.
    fs::remove_all(stateHome);
}

TEST_F(RLogTest, ElapsedSecondsKeepTheirPointInACommaDecimalLocale) {
    mavolin::testsupport::ScopedCommaLocale comma;
    ASSERT_TRUE(comma.active()) << "cannot load or generate " << mavolin::testsupport::kCommaLocale;
    RLog::write("first");
    // Long enough for the second line to show a nonzero fraction, so the point is tested with real
    // decimals too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RLog::write("second");
    RLog::flush();

    auto lines = linesOf(readFile(logFile));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        const auto parsed = parse(line);
        ASSERT_TRUE(parsed) << line; // three decimals after a point, no comma
    }
    EXPECT_EQ(parse(lines[0])->elapsed, "0.000");
    EXPECT_NE(parse(lines[1])->elapsed, "0.000");
}
