#include "core/RLog.h"

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "core/NumberText.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mavolin::RLog {

namespace {

// Past this size the log starts over, so it never grows without bound.
constexpr off_t kMaxLogBytes = 1'000'000;

struct State {
    SerialQueue queue{appLabel(".log")};
    std::filesystem::path file = defaultLogFile(); // touched only on `queue`
    std::mutex startMutex;
    std::optional<double> start;
};

// Deliberately never destroyed: a static destructor could run while another
// static's destructor still logs. Lines queued at exit may be lost.
State& state() {
    static State* instance = new State;
    return *instance;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/tmp";
}

std::string stamp(double now) {
    double whole = std::floor(now);
    auto millis = static_cast<int>((now - whole) * 1000.0);
    if (millis > 999)
        millis = 999;
    auto seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%.*s.%03d", static_cast<int>(length), date, millis);
    return text;
}

bool writeAll(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void append(const std::filesystem::path& file, const std::string& line) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && info.st_size > kMaxLogBytes)
        (void)::unlink(file.c_str());

    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The folder is made whenever it is missing, not only once, so a log
        // folder removed while we run comes back with the next line.
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        fd = ::open(file.c_str(), flags, 0644);
    }
    if (fd < 0)
        return;
    (void)writeAll(fd, line);
    (void)::close(fd);
}

} // namespace

namespace detail {

std::string linePrefix() {
    State& s = state();
    // The date from the wall clock, the elapsed seconds from the monotonic one.
    const double date = wallClockSeconds();
    const double now = nowSeconds();
    double start;
    {
        std::lock_guard lock(s.startMutex);
        if (!s.start)
            s.start = now;
        start = *s.start;
    }
    std::string prefix = stamp(date);
    prefix += "  +";
    // A line whose clock was read just before another thread's first line set
    // the start would otherwise read "-0.000".
    prefix += fixedText(std::max(0.0, now - start), 3);
    prefix += "s  ";
    return prefix;
}

void enqueue(std::string line) {
    State& s = state();
    s.queue.async([&s, line = std::move(line)] { append(s.file, line); });
}

} // namespace detail

void flush() {
    state().queue.drain();
}

std::filesystem::path defaultLogFile() {
    std::filesystem::path base;
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    // Relative values are invalid for XDG variables and are ignored.
    if (stateHome && *stateHome == '/')
        base = stateHome;
    else
        base = std::filesystem::path(homeFolder()) / ".local" / "state";
    return base / std::string(kAppName) / (std::string(kAppName) + ".log");
}

void restartForTesting(const std::filesystem::path& file) {
    State& s = state();
    s.queue.sync([&] { s.file = file; });
    std::lock_guard lock(s.startMutex);
    s.start.reset();
}

} // namespace mavolin::RLog
