#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QWidget;
class QSizeF;

namespace mavolin::DebugTools {

// The diagnostics selected from the command line. Parsing is separate from
// running so that the dispatch decision can be checked without side effects.
struct SnapshotCommand {
    std::string path;
    bool recording = false;
    bool paused = false;
    bool operator==(const SnapshotCommand&) const = default;
};
struct RenderIconCommand {
    std::string path;
    bool operator==(const RenderIconCommand&) const = default;
};
struct TapTestCommand {
    std::int32_t pid = 0;
    double seconds = 4.0;
    std::string output;
    bool operator==(const TapTestCommand&) const = default;
};
struct SessionTestCommand {
    std::string target; // a bundle identifier or a decimal process id
    bool voip = false;
    double seconds = 4.0;
    std::string output;
    bool operator==(const SessionTestCommand&) const = default;
};
struct SelfTestCommand {
    std::string directory;
    bool operator==(const SelfTestCommand&) const = default;
};

using Command =
    std::variant<SnapshotCommand, RenderIconCommand, TapTestCommand, SessionTestCommand, SelfTestCommand>;

// Element 0 (the program path) takes part in the searches like any other.
std::optional<Command> parse(const std::vector<std::string>& arguments);

// Runs the diagnostic the arguments select, to its end. Returns false when
// none applies. Diagnostics render offscreen and never open a window.
bool handle(const std::vector<std::string>& arguments);

// "+5", "-5", "123"; nothing else, and only within the 32-bit signed range.
std::optional<std::int32_t> parseProcessID(std::string_view text);
// A finite decimal floating-point number with nothing around it, with a '.'
// in every locale.
std::optional<double> parseSeconds(std::string_view text);

// The capture diagnostics' report: the lines joined with line feeds (no final
// one) into output + ".log", replacing the file atomically. Only a complete
// report replaces an old one; a report that cannot be written leaves the old
// file as it was and says so in one line on stderr. Returns whether it was written.
bool writeReport(const std::string& output, const std::vector<std::string>& lines);

// The tools.
// Renders a view offscreen at size (points) × scale into a PNG; prints the outcome.
void render(QWidget* view, QSizeF size, double scale, const std::string& path);
void snapshot(const SnapshotCommand& command);
void renderIcon(const std::string& path);
void tapTest(const TapTestCommand& command);
void sessionTest(const SessionTestCommand& command);
void selfTest(const std::string& directory);

} // namespace mavolin::DebugTools
