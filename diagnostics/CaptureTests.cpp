// The capture diagnostics: --taptest records one process through a tap into a
// WAV file, --sessiontest runs a whole capture session into an .m4a file while
// tracing the VU needle. Both report in P + ".log", never on the console.
// Ctrl+C or a kill ends a session test early as its time would: the file is
// finished and the report written.
#include "diagnostics/DebugTools.h"

#include "audio/AudioFileWriter.h"
#include "audio/LevelMeter.h"
#include "audio/StereoMixer.h"
#include "capture/AudioProcesses.h"
#include "capture/CaptureSession.h"
#include "capture/ProcessTapCapture.h"
#include "control/CaptureSessionAdapter.h"
#include "control/TerminationSignals.h"
#include "core/Clock.h"
#include "core/NumberText.h"
#include "sources/AudioDevices.h"
#include "sources/SourceCatalog.h"
#include "ui/meter/NeedlePhysics.h"
#include "ui/meter/VUScale.h"

#include <QEventLoop>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mavolin::DebugTools {

namespace {

namespace fs = std::filesystem;

// Shortest exact form of a 32-bit float, always with a decimal: -160.0, -12.5.
std::string floatText(float value) {
    char buffer[48];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".enai") == std::string::npos)
        text += ".0";
    return text;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Lets the main thread's events run for a while.
void runMainLoop(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(std::max(0, int(std::lround(seconds * 1000.0))), &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Done> void runMainLoopUntil(Done done) {
    while (!done())
        runMainLoop(0.05);
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

struct NeedleStatistics {
    double mean, sd, min, max, pinnedPercent, avgStep;
};

// Over the positions after the needle's run-up, as VU values (the scale's
// inverse mapping without its 12 dB offset).
NeedleStatistics needleStatistics(const std::vector<double>& positions) {
    const double span = VUScale::maxAmp - VUScale::minAmp;
    std::vector<double> vu;
    std::size_t pinned = 0;
    for (double p : positions) {
        vu.push_back(20.0 * std::log10(std::max(1e-6, p * span + VUScale::minAmp)));
        if (p >= 1.06 - 0.001)
            ++pinned;
    }
    const double n = double(vu.size());
    NeedleStatistics s{};
    double sum = 0;
    for (double v : vu)
        sum += v;
    s.mean = sum / n;
    double squares = 0;
    for (double v : vu)
        squares += (v - s.mean) * (v - s.mean);
    s.sd = std::sqrt(squares / n);
    s.min = *std::min_element(vu.begin(), vu.end());
    s.max = *std::max_element(vu.begin(), vu.end());
    s.pinnedPercent = 100.0 * double(pinned) / n;
    double steps = 0;
    for (std::size_t k = 1; k < vu.size(); ++k)
        steps += std::fabs(vu[k] - vu[k - 1]);
    s.avgStep = vu.size() > 1 ? steps / double(vu.size() - 1) : 0.0;
    return s;
}

} // namespace

bool writeReport(const std::string& output, const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    const std::string path = output + ".log";
    QSaveFile file(QString::fromStdString(path));
    // Unbuffered, so that a full disk fails this write instead of a flush
    // whose failure the commit would not see.
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
                   file.write(text.data(), qint64(text.size())) == qint64(text.size());
    if (written) {
        written = file.commit();
    } else if (file.isOpen()) {
        file.cancelWriting();
        file.commit(); // only removes the partial temporary file
    }
    if (!written)
        std::fprintf(stderr, "MAVOLIN: could not write the report %s: %s\n", path.c_str(),
                     file.errorString().toLocal8Bit().constData());
    return written;
}

void tapTest(const TapTestCommand& command) {
    const std::int32_t pid = command.pid;
    const std::string& output = command.output;
    std::vector<std::string> report;
    // Linux's stand-in for the per-process tap is the PipeWire graph; the
    // stream path of a PulseAudio server has none.
    if (!audioServer().capturesByProcessTap() || !audioServer().snapshot()) {
        report.push_back("needs PipeWire");
        writeReport(output, report);
        return;
    }
    const fs::path audioFile = output + ".wav";
    removeQuietly(audioFile);

    auto meter = std::make_shared<LevelMeter>();
    std::shared_ptr<AudioFileWriter> writer;
    try {
        writer = std::make_shared<AudioFileWriter>(audioFile, FormatPreset::lossless, "tap test", "");
    } catch (const WriterError& error) {
        report.push_back("ERROR: " + error.description());
        writeReport(output, report);
        return;
    }
    auto mixer = std::make_shared<StereoMixer>(StereoMixer::Mode::application, writer, meter);
    // Drained on this thread between turns of the main loop, as the
    // session's ticker drains it on the capture queue.
    long buffers = 0; // drains that brought audio
    ProcessTapCapture tap(std::nullopt, pid);
    auto drain = [&] {
        if (tap.feed().drainInto(*mixer) > 0)
            ++buffers;
    };

    std::string processes = "processes: [";
    bool first = true;
    for (const AudioProcesses::Process& process : AudioProcesses::all()) {
        if (process.pid != pid)
            continue;
        processes +=
            (first ? "\"" : ", \"") + std::to_string(process.objectID) + "/" + process.appIdentity + "\"";
        first = false;
    }
    report.push_back(processes + "]");

    try {
        tap.start();
    } catch (const CaptureError& error) {
        report.push_back("ERROR: " + captureErrorText(error));
        writeReport(output, report);
        return;
    }
    report.push_back("tap started");

    const double end = nowSeconds() + command.seconds;
    float maxDb = LevelMeter::floorDb;
    while (nowSeconds() < end) {
        runMainLoop(0.02);
        drain();
        maxDb = std::max(maxDb, meter->db());
    }
    report.push_back("playing=" + boolText(tap.targetIsPlaying()) +
                     " sawSignal=" + boolText(tap.sawSignal()) + " maxRMS=" + floatText(maxDb) +
                     " dBFS ioCycles=" + std::to_string(tap.ioCycles()) +
                     " inputBuffers=" + std::to_string(tap.lastInputBufferCount()));

    tap.stop();
    drain(); // what the ring still holds
    report.push_back("buffers=" + std::to_string(buffers));

    writer->finish([&](std::optional<WriterError> error) {
        report.push_back("finish: " + (error ? error->description() : std::string("ok")));
    });
    writeReport(output, report);
}

namespace {

// The take the session test records: `target` names the application by its
// identity or by a decimal process id.
CaptureConfiguration sessionTestConfiguration(const SessionTestCommand& command) {
    CaptureConfiguration config;
    if (std::optional<std::int32_t> pid = parseProcessID(command.target)) {
        config.appPID = pid;
    } else {
        config.appIdentity = command.target;
        // The application's first process, not the first stream's: a browser
        // plays from helpers that descend from it.
        config.appPID = SourceCatalog::firstProcessOf(command.target);
    }
    config.mode = command.voip ? StereoMixer::Mode::voip : StereoMixer::Mode::application;
    if (command.voip)
        config.micDeviceUID = AudioDevices::defaultInputUID();
    config.outputPath = fs::path(command.output + ".m4a");
    config.preset = FormatPreset::voice;
    config.title = "session test";
    config.comment = "";
    return config;
}

// A capture session driven from the main thread: its completions arrive on
// the capture queue, and the main thread's events run while it waits for them.
class MainLoopSession {
public:
    explicit MainLoopSession(std::shared_ptr<LevelMeter> meter)
        : session_(CaptureSession::create(std::move(meter))), outcome_(std::make_shared<Outcome>()) {
        // A lost microphone or server ends the run at once; the audio so far is kept.
        session_->setOnFatalError([outcome = outcome_](const CaptureError& error) {
            std::lock_guard lock(outcome->mutex);
            if (!outcome->fatal)
                outcome->fatal = captureErrorText(error);
        });
    }

    std::optional<CaptureError> start(CaptureConfiguration config) {
        std::optional<CaptureError> startError;
        session_->start(std::move(config),
                        [outcome = outcome_, &startError](std::optional<CaptureError> error) {
                            std::lock_guard lock(outcome->mutex);
                            startError = std::move(error);
                            outcome->done = true;
                        });
        waitForCompletion();
        return startError;
    }

    CaptureSession::TeardownOutcome teardown() {
        std::optional<CaptureSession::TeardownOutcome> result;
        session_->teardown(Discard::no,
                           [outcome = outcome_, &result](CaptureSession::TeardownOutcome teardown) {
                               std::lock_guard lock(outcome->mutex);
                               result = std::move(teardown);
                               outcome->done = true;
                           });
        waitForCompletion();
        return std::move(*result);
    }

    // The first error that ended capture on its own.
    std::optional<std::string> fatal() const {
        std::lock_guard lock(outcome_->mutex);
        return outcome_->fatal;
    }

    const CaptureSession& session() const { return *session_; }

private:
    struct Outcome {
        std::mutex mutex;
        bool done = false;
        std::optional<std::string> fatal;
    };

    void waitForCompletion() {
        runMainLoopUntil([this] {
            std::lock_guard lock(outcome_->mutex);
            return outcome_->done;
        });
        std::lock_guard lock(outcome_->mutex);
        outcome_->done = false;
    }

    std::shared_ptr<CaptureSession> session_;
    std::shared_ptr<Outcome> outcome_;
};

// Traces the needle as the panel would draw it for `seconds`, or until capture
// fails or a signal asks to stop; appends the loudest reading and the needle's
// statistics.
void traceNeedle(const LevelMeter& meter, double seconds, const MainLoopSession& run,
                 const std::optional<int>& stopSignal, std::vector<std::string>& report) {
    NeedlePhysics needle;
    const double start = nowSeconds();
    const double end = start + seconds;
    float maxDb = LevelMeter::floorDb;
    std::vector<double> positions;
    while (nowSeconds() < end && !run.fatal() && !stopSignal) {
        runMainLoop(0.033);
        const float reading = meter.db();
        const double t = nowSeconds();
        positions.push_back(needle.step(t, VUScale::needlePosition(meter.db())));
        maxDb = std::max(maxDb, reading);
    }
    if (auto error = run.fatal())
        report.push_back("fatal: " + *error);
    else if (stopSignal)
        report.push_back(std::string("stopped by ") + (*stopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
                         " after " + fixedText(nowSeconds() - start, 2) + " s");
    report.push_back("maxRMS=" + floatText(maxDb) + " dBFS");
    constexpr std::size_t runUp = 30;
    if (positions.size() > runUp) {
        NeedleStatistics s =
            needleStatistics(std::vector<double>(positions.begin() + runUp, positions.end()));
        report.push_back("needle VU: mean " + fixedText(s.mean, 1) + "  sd " + fixedText(s.sd, 2) + "  min " +
                         fixedText(s.min, 1) + "  max " + fixedText(s.max, 1) + "  pinned " +
                         fixedText(s.pinnedPercent, 0) + "%  avg step " + fixedText(s.avgStep, 2) +
                         " dB/frame");
    }
}

} // namespace

void sessionTest(const SessionTestCommand& command) {
    std::optional<int> stopSignal;
    TerminationSignals stopRequests({SIGINT, SIGTERM});
    QObject::connect(&stopRequests, &TerminationSignals::received, [&stopSignal](int signal) {
        if (!stopSignal)
            stopSignal = signal;
    });
    std::vector<std::string> report;
    const CaptureConfiguration config = sessionTestConfiguration(command);
    // The take opens the microphone by name; the report shows its node now.
    const std::optional<std::uint32_t> micDevice =
        config.micDeviceUID ? AudioDevices::deviceID(*config.micDeviceUID) : std::nullopt;
    removeQuietly(*config.outputPath);

    auto meter = std::make_shared<LevelMeter>();
    MainLoopSession run(meter);
    if (std::optional<CaptureError> error = run.start(config)) {
        report.push_back("start error: " + captureErrorText(*error));
        writeReport(command.output, report);
        return;
    }
    report.push_back(std::string("started mode=") + (command.voip ? "voip" : "application") +
                     " tap=" + boolText(run.session().usesProcessTap()) + " mic=" +
                     (micDevice ? "Optional(" + std::to_string(*micDevice) + ")" : std::string("nil")));

    traceNeedle(*meter, command.seconds, run, stopSignal, report);

    const CaptureSession::TeardownOutcome outcome = run.teardown();
    if (const auto* file = std::get_if<fs::path>(&outcome))
        report.push_back("saved " + file->filename().string());
    else
        report.push_back("stop error: " + std::get<WriterError>(outcome).description());
    writeReport(command.output, report);
}

} // namespace mavolin::DebugTools
