/*
 * Replaces the capture sessions, permission prompts and process list behind a recorder manager
 * with scripted ones, and reads back the event log. The factory of FakeSessions turns each script
 * into a FakeSession and keeps it in `made`, where a test inspects the calls and can alter the
 * script during a run. The session coroutines wait on Qt timers, so the event loop must run before
 * they finish.
 */
#include "tests/control/ManagerTestSupport.h"

#include "core/RLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace mavolin::testing {

std::unique_ptr<RecorderSettings> makeSettings(const QTemporaryDir& dir) {
    auto settings =
        std::make_unique<RecorderSettings>(dir.filePath("settings.ini"), dir.filePath("former.ini"));
    settings->setOutputFolder(dir.filePath("out"));
    return settings;
}

std::unique_ptr<SourceCatalog> makeCatalog(AudioServer& server, const QTemporaryDir& dir) {
    SourceCatalog::Environment environment;
    environment.server = &server;
    environment.processes = std::make_shared<NoProcesses>();
    environment.desktopDataDirs = std::vector<std::string>{dir.filePath("no-desktop-files").toStdString()};
    environment.ownPid = 1;
    environment.processScanSeconds = 0;
    return std::make_unique<SourceCatalog>(environment);
}

// The configuration and startCalled are set before the delay and `running` after it, so a test can
// catch a start in progress. A scripted error leaves `running` false.
QCoro::Task<std::optional<SessionError>> FakeSession::start(CaptureConfiguration configuration) {
    config = std::move(configuration);
    startCalled = true;
    co_await QCoro::sleepFor(std::chrono::milliseconds(script.startDelayMs));
    running = !script.startError;
    co_return script.startError;
}

// The session still counts as running until the delay is over. The Discard argument is ignored:
// the scripted result comes back either way.
QCoro::Task<TeardownResult> FakeSession::teardown(Discard) {
    ++teardowns;
    co_await QCoro::sleepFor(std::chrono::milliseconds(script.teardownDelayMs));
    running = false;
    co_return script.teardownResult;
}

QCoro::Task<std::optional<RecordingSession::Marker>> FakeSession::addMarker() {
    if (!running)
        co_return std::nullopt;
    // Numbers are taken after the push and so begin at 1: a first marker at position 48000 answers
    // {1, 48000}.
    markers.push_back(position);
    co_return Marker{markers.size(), position};
}

QCoro::Task<HandOverResult> FakeSession::handOver(CaptureConfiguration take, FatalErrorHandler handler) {
    ++handOvers;
    // Even a zero delay suspends, so the caller goes on before the answer arrives.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    const HandOverResult result = script.handOver.value_or(HandOverResult{});
    // A refused hand-over keeps the old configuration and error handler.
    if (result.handedOver) {
        config = std::move(take);
        onFatal_ = std::move(handler);
    }
    co_return result;
}

void FakeSession::failFromOtherThread(const SessionError& error) {
    auto handler = onFatal_;
    // The join means the handler has returned before this call does; a handler that waits for the
    // calling thread would deadlock.
    std::thread([handler, error] {
        if (handler)
            handler(error);
    }).join();
}

SessionFactory FakeSessions::factory() {
    return [this](std::shared_ptr<LevelMeter>) -> std::shared_ptr<RecordingSession> {
        SessionScript script = defaults;
        // A script is used up even when it makes the factory throw, so the next call gets the
        // following one.
        if (!scripts.empty()) {
            script = scripts.front();
            scripts.pop_front();
        }
        if (script.cannotBeMade)
            throw std::system_error(EAGAIN, std::generic_category(), "cannot create the capture thread");
        auto session = std::make_shared<FakeSession>(script);
        made.push_back(session);
        return session;
    };
}

int FakeSessions::runningCount() const {
    int count = 0;
    for (const auto& session : made)
        count += session->running ? 1 : 0;
    return count;
}

QCoro::Task<bool> FakePermissions::requestMicrophone(std::optional<std::string> device) {
    ++microphoneRequests;
    microphoneDevices.push_back(device);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_return microphoneGranted;
}

std::vector<std::string> logMessages(const std::filesystem::path& file) {
    RLog::flush();
    std::vector<std::string> messages;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // "yyyy-MM-dd HH:mm:ss.SSS  +S.SSSs  message"
        auto at = line.find("s  ", 25);
        // The stamp and its two spaces take 25 characters, so the search begins at the "+". In
        // "+0.012s  started" it finds the "s" after 0.012 and keeps "started"; a line without that
        // mark is kept whole.
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return messages;
}

std::string dumpLog(const std::string& file) {
    std::string text = "\nlog:\n";
    for (const auto& line : logMessages(file))
        text += "  " + line + "\n";
    return text;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix, const std::string& suffix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(prefix) && line.ends_with(suffix);
    });
}

std::string prepareServerTest(const QTemporaryDir& dir) {
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    qputenv("XDG_DATA_DIRS", dir.filePath("data").toUtf8());
    const std::string logFile = dir.filePath("events.log").toStdString();
    RLog::restartForTesting(logFile);
    return logFile;
}

} // namespace mavolin::testing
