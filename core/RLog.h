#pragma once

#include <concepts>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace mavolin::RLog {

// The event log: one line per event in $XDG_STATE_HOME/MAVOLIN/MAVOLIN.log,
//   "yyyy-MM-dd HH:mm:ss.SSS  +<seconds since the first line, 3 decimals>s  <message>"
// The line is stamped on the caller's thread; the file is touched only on the
// log's own serial queue, so callers never wait for the disk and lines keep the
// order of their write calls. Logging never reports a failure: a line that
// cannot be written is lost.

namespace detail {
// "yyyy-MM-dd HH:mm:ss.SSS  +S.SSSs  " for now; the first call ever is +0.000 s.
std::string linePrefix();
void enqueue(std::string line);
} // namespace detail

// The message is evaluated exactly once, inside the call, on the calling thread.
template <typename Message>
requires std::invocable<Message&> && std::convertible_to<std::invoke_result_t<Message&>, std::string_view>
void write(Message&& message) {
    std::string line = detail::linePrefix();
    line += std::string_view(std::invoke(message));
    line += '\n';
    detail::enqueue(std::move(line));
}

inline void write(std::string_view message) {
    write([message] { return message; });
}

// Blocks until every line handed over before the call is on disk (or lost).
void flush();

// Where lines go: $XDG_STATE_HOME/MAVOLIN/MAVOLIN.log, with XDG_STATE_HOME
// falling back to ~/.local/state when it is unset, empty or not absolute.
std::filesystem::path defaultLogFile();

// Tests only: send later lines to `file` and make the next line the first one
// (+0.000 s). Lines already handed over are written to the old file first.
void restartForTesting(const std::filesystem::path& file);

} // namespace mavolin::RLog
