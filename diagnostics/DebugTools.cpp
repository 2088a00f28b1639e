/*
 * Turns command-line arguments into one diagnostic and runs it. handle calls parse, which only
 * searches the argument list and builds a Command. When one is found, ensureApplication sets up an
 * offscreen Qt application, and std::visit passes the command to its tool, which runs to its end
 * before handle returns true. Without a match handle returns false and no application object is
 * made.
 */
#include "diagnostics/DebugTools.h"
#include "core/NumberText.h"

#include <QApplication>

#include <algorithm>

namespace mavolin::DebugTools {

namespace {

// Only the first occurrence of the option counts, and the word after it is taken as it stands,
// even when it looks like another option. An option in last place has no value and gives nullopt.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view option) {
    auto it = std::find(arguments.begin(), arguments.end(), option);
    if (it == arguments.end() || std::next(it) == arguments.end())
        return std::nullopt;
    return *std::next(it);
}

bool contains(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// Both a missing option and a text parseSeconds rejects end at 4.0.
double secondsOption(const std::vector<std::string>& arguments) {
    const auto text = valueAfter(arguments, "--seconds").value_or("4");
    return parseSeconds(text).value_or(4.0);
}

// A '+' before the number (but not before a '-') is allowed on the command line.
std::string_view withoutPlus(std::string_view text) {
    // "+5" becomes "5", while "+-5" and a lone "+" stay whole for the number parser to judge.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    return text;
}

// Diagnostics that draw need a GUI application object; none of them shows a
// window, so the offscreen platform is always right and works without a display.
void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    // Qt reads this variable while the QApplication is constructed, so it has to be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so they must be static;
    // locals would dangle once this function returns.
    static int argc = 1;
    static char name[] = "mavolin";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives until the process exits
}

} // namespace

std::optional<std::int32_t> parseProcessID(std::string_view text) {
    return wholeNumber<std::int32_t>(withoutPlus(text));
}

std::optional<double> parseSeconds(std::string_view text) {
    return wholeNumber<double>(withoutPlus(text));
}

std::optional<Command> parse(const std::vector<std::string>& arguments) {
    // The order of these checks is the precedence when several options are given: a snapshot wins
    // over all others.
    if (auto path = valueAfter(arguments, "--snapshot"))
        return SnapshotCommand{*path, contains(arguments, "--recording"), contains(arguments, "--paused")};
    if (auto path = valueAfter(arguments, "--render-icon"))
        return RenderIconCommand{*path};
    const auto out = valueAfter(arguments, "--out");
    // With an unreadable process id or without "--out" this falls through, so a later option can
    // still select a diagnostic.
    if (auto pidText = valueAfter(arguments, "--taptest"); pidText && out)
        if (auto pid = parseProcessID(*pidText))
            return TapTestCommand{*pid, secondsOption(arguments), *out};
    if (auto target = valueAfter(arguments, "--sessiontest"); target && out)
        return SessionTestCommand{*target, contains(arguments, "--voip"), secondsOption(arguments), *out};
    if (auto directory = valueAfter(arguments, "--selftest"))
        return SelfTestCommand{*directory};
    return std::nullopt;
}

bool handle(const std::vector<std::string>& arguments) {
    const auto command = parse(arguments);
    if (!command)
        return false;
    ensureApplication();
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SnapshotCommand>)
                snapshot(c);
            else if constexpr (std::is_same_v<T, RenderIconCommand>)
                renderIcon(c.path);
            else if constexpr (std::is_same_v<T, TapTestCommand>)
                tapTest(c);
            else if constexpr (std::is_same_v<T, SessionTestCommand>)
                sessionTest(c);
            else
                selfTest(c.directory);
        },
        *command);
    return true;
}

} // namespace mavolin::DebugTools
