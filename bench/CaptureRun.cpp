// One capture session on the running sound server, for bench/capture-cpu.sh to
// measure from the outside: a take into a file, or a monitor that only meters.
// The meter is read 30 times a second, as the panel reads it.
//
//   bench_capture_run --mode application|microphone|voip [--preset voice|music|lossless]
//                     [--app ID] [--pid N] [--mic NODE] [--out FILE] [--seconds S]
//
// Without --out the session is a monitor. Prints "started" once capture runs,
// then at the end "saved FILE", "monitored" or the error (exit status 1).
#include "audio/FormatPreset.h"
#include "audio/LevelMeter.h"
#include "capture/CaptureSession.h"
#include "core/Allocator.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

using namespace mavolin;

namespace {

// Status 2 sets a bad command line apart from a failed capture, which exits with 1. Since this
// never returns, callers need no fallback after it.
[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "bench_capture_run: %s\n", problem);
    std::exit(2);
}

// The whole text must be a number: "10s" stops at the "s" and is refused, as are empty text and
// values out of range. The parsing ignores the locale, so the decimal separator is a point.
double numberOf(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        usage("not a number");
    return value;
}

} // namespace

int main(int argc, char** argv) {
    keepFreedMemoryForReuse(); // as the program does
    CaptureConfiguration config;
    config.title = "capture bench";
    double seconds = 10;
    // Tracks whether --mode appeared, since the mode held in config cannot show that it was left
    // out.
    bool modeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances the loop's own i, so the option's value is not then read as an option itself.
        // Each branch must call it at most once.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc)
                usage("an option lacks its value");
            return argv[++i];
        };
        if (arg == "--mode") {
            const auto mode = value();
            modeGiven = true;
            if (mode == "application")
                config.mode = StereoMixer::Mode::application;
            else if (mode == "microphone")
                config.mode = StereoMixer::Mode::microphone;
            else if (mode == "voip")
                config.mode = StereoMixer::Mode::voip;
            else
                usage("--mode takes application, microphone or voip");
        } else if (arg == "--preset") {
            const auto preset = presets::fromRawValue(value());
            if (!preset)
                usage("--preset takes voice, music or lossless");
            config.preset = *preset;
        } else if (arg == "--app") {
            config.appIdentity = std::string(value());
        } else if (arg == "--pid") {
            // A fraction is cut off: "12.7" becomes 12.
            config.appPID = static_cast<std::int32_t>(numberOf(value()));
        } else if (arg == "--mic") {
            config.micDeviceUID = std::string(value());
        } else if (arg == "--out") {
            config.outputPath = std::filesystem::path(std::string(value()));
        } else if (arg == "--seconds") {
            seconds = numberOf(value());
        } else {
            usage("unknown option");
        }
    }
    if (!modeGiven)
        usage("--mode is required");

    // Shared with the session: capture feeds it while the loop below reads it.
    auto meter = std::make_shared<LevelMeter>();
    auto session = CaptureSession::create(meter);
    // Turns the callback into a blocking wait, whichever thread it runs on. The callback must come
    // exactly once: without it get() waits forever, and a second set_value would throw. Capturing
    // by reference works because main stays here until the value arrives.
    std::promise<std::optional<CaptureError>> started;
    session->start(config, [&](std::optional<CaptureError> error) { started.set_value(std::move(error)); });
    if (auto error = started.get_future().get()) {
        std::printf("error: %s\n", error->what());
        return 1;
    }
    std::printf("started\n");
    // Stdout is fully buffered when piped, so without the flush a waiting script would see
    // "started" only at exit.
    std::fflush(stdout);

    // Counted from the successful start, so setup time does not shorten the run. The steady clock
    // ignores changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Starts at the meter's floor, which is also what gets printed when --seconds is 0 and the
    // loop never runs.
    float loudest = LevelMeter::floorDb;
    while (std::chrono::steady_clock::now() < end) {
        // The deadline is checked only between sleeps, so the run can overshoot it by about one 33
        // ms step.
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        loudest = std::max(loudest, meter->db());
    }

    // The same wait as at the start: the result is taken only once teardown has reported it, and
    // this reference to the session is dropped after that.
    std::promise<CaptureSession::TeardownOutcome> finished;
    session->teardown(Discard::no, [&](CaptureSession::TeardownOutcome outcome) {
        finished.set_value(std::move(outcome));
    });
    const auto outcome = finished.get_future().get();
    session.reset();
    // One decimal whatever the locale: -12.34 prints as "-12.3". to_chars writes no terminator,
    // hence the string built from the two pointers.
    char level[32];
    const auto levelEnd =
        std::to_chars(level, level + sizeof level, loudest, std::chars_format::fixed, 1).ptr;
    const std::string loudestText(level, levelEnd);
    if (const auto* path = std::get_if<std::filesystem::path>(&outcome)) {
        std::printf("saved %s loudest %s dBFS\n", path->c_str(), loudestText.c_str());
        return 0;
    }
    // Without --out, an outcome that holds no path still counts as success.
    if (!config.outputPath) {
        std::printf("monitored loudest %s dBFS\n", loudestText.c_str());
        return 0;
    }
    // Only a requested file that was not saved gets here; std::get would throw if the outcome held
    // anything but a WriterError.
    std::printf("error: %s\n", std::get<WriterError>(outcome).description().c_str());
    return 1;
}
