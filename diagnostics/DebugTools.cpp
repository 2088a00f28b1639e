#include "diagnostics/DebugTools.h"

#include <QApplication>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mavolin::DebugTools {

namespace {

std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view option) {
    auto it = std::find(arguments.begin(), arguments.end(), option);
    if (it == arguments.end() || std::next(it) == arguments.end())
        return std::nullopt;
    return *std::next(it);
}

bool contains(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

double secondsOption(const std::vector<std::string>& arguments) {
    const auto text = valueAfter(arguments, "--seconds").value_or("4");
    return parseSeconds(text).value_or(4.0);
}

// Diagnostics that draw need a GUI application object; none of them shows a
// window, so the offscreen platform is always right and works without a display.
void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "mavolin";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives until the process exits
}

} // namespace

std::optional<std::int32_t> parseProcessID(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    const auto digits = text.substr(start);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse into 64 bits (with the sign) so that -2147483648 is accepted and 2147483648 is not.
    long long magnitude = 0;
    for (char c : digits) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > 2147483648LL)
            return std::nullopt;
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > 2147483647LL)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<double> parseSeconds(std::string_view text) {
    // from_chars reads a '.' whatever the process locale says.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<Command> parse(const std::vector<std::string>& arguments) {
    if (auto path = valueAfter(arguments, "--snapshot"))
        return SnapshotCommand{*path, contains(arguments, "--recording"), contains(arguments, "--paused")};
    if (auto path = valueAfter(arguments, "--render-icon"))
        return RenderIconCommand{*path};
    const auto out = valueAfter(arguments, "--out");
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
