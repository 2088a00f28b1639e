#pragma once

#include "control/AudioRecorderManager.h"
#include "control/Permissions.h"
#include "control/RecorderSettings.h"
#include "control/RecordingSession.h"
#include "identity/ProcessTable.h"
#include "sources/SourceCatalog.h"

#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavolin::testing {

// How one scripted session behaves.
struct SessionScript {
    int startDelayMs = 0;
    std::optional<SessionError> startError;
    int teardownDelayMs = 0;
    TeardownResult teardownResult = QString();
    bool tap = false;
    // What the capture's sides have delivered, and whether the application plays.
    RecordingSession::SideActivity application{}, microphone{};
    bool targetIsPlaying = false;
    bool cannotBeMade = false; // the factory throws, as when no thread can be created
    // What a hand-over of a running monitor answers; absent: refused.
    std::optional<HandOverResult> handOver{};
};

// A capture session that does what its script says, on the main thread.
class FakeSession final : public RecordingSession {
public:
    explicit FakeSession(SessionScript s) : script(std::move(s)) {}

    void setOnFatalError(FatalErrorHandler handler) override { onFatal_ = std::move(handler); }
    QCoro::Task<std::optional<SessionError>> start(CaptureConfiguration config) override;
    void setPaused(bool paused) override { pausedCalls.push_back(paused); }
    void setPreRoll(int seconds) override { preRollSeconds = seconds; }
    QCoro::Task<HandOverResult> handOver(CaptureConfiguration take, FatalErrorHandler handler) override;
    QCoro::Task<TeardownResult> teardown(Discard discard) override;
    // A marker at `position`, while the session runs.
    QCoro::Task<std::optional<Marker>> addMarker() override;
    bool usesProcessTap() const override { return script.tap; }
    bool tapTargetIsPlaying() const override { return script.targetIsPlaying; }
    SideActivity applicationActivity() const override { return script.application; }
    SideActivity microphoneActivity() const override {
        ++microphoneLooks;
        return script.microphone;
    }

    // Reports a fatal error from another thread, as the capture queue does.
    void failFromOtherThread(const SessionError& error);

    CaptureConfiguration config;
    bool startCalled = false;
    int preRollSeconds = 0; // what it was told to keep
    int handOvers = 0;
    bool running = false; // started and not torn down
    int teardowns = 0;
    std::vector<bool> pausedCalls;
    mutable int microphoneLooks = 0;   // how often a watch looked at the microphone side
    std::int64_t position = 0;         // the take's point in its file, in frames at 48 kHz
    std::vector<std::int64_t> markers; // where each marker was set
    // What the session does; a test changes what its sides deliver while it runs.
    SessionScript script;

private:
    FatalErrorHandler onFatal_;
};

// Hands out sessions with the queued scripts, then with `defaults`.
class FakeSessions {
public:
    SessionFactory factory();
    std::deque<SessionScript> scripts;
    SessionScript defaults;
    std::vector<std::shared_ptr<FakeSession>> made;
    int runningCount() const;
};

class FakePermissions final : public PermissionGate {
public:
    QCoro::Task<bool> requestMicrophone(std::optional<std::string> device) override;
    bool mayCaptureApplications() override { return mayCapture; }
    void presentDeniedAlert(Permissions::Kind kind) override { alerts.push_back(kind); }

    bool microphoneGranted = true;
    bool mayCapture = true;
    int microphoneRequests = 0;
    std::vector<std::optional<std::string>> microphoneDevices; // asked for, in order
    std::vector<Permissions::Kind> alerts;
};

// No processes at all: the catalog knows applications only by their streams.
class NoProcesses final : public ProcessTable {
public:
    std::vector<Process> userProcesses() override { return {}; }
    std::optional<std::string> sandboxAppId(int32_t) override { return std::nullopt; }
    std::string executableName(int32_t) override { return {}; }
};

// Settings kept in `dir`, with the takes going to its "out" folder.
std::unique_ptr<RecorderSettings> makeSettings(const QTemporaryDir& dir);

// The catalog of what `server` lists, with no processes, no desktop entries
// and no process scans of its own.
std::unique_ptr<SourceCatalog> makeCatalog(AudioServer& server, const QTemporaryDir& dir);

// Runs the event loop until `condition` holds (at most `timeoutMs`).
// The bound only matters when the condition never comes: it is generous for a busy machine.
template <typename Condition> bool runUntil(Condition condition, int timeoutMs = 10000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// The log lines written since the last restart, without their stamps.
std::vector<std::string> logMessages(const std::filesystem::path& file);
// Those lines as one text, for a failure message.
std::string dumpLog(const std::string& file);
// Whether a line starts with `prefix` and ends with `suffix`.
bool hasLine(const std::vector<std::string>& lines, const std::string& prefix,
             const std::string& suffix = {});

// Records what would have been shown, so a run never blocks on an alert.
class RecordingPresenter final : public AlertPresenter {
public:
    int runWarning(const QString& title, const QString&, const QStringList&) override {
        titles.push_back(title);
        return 1;
    }
    std::vector<QString> titles;
};

// Readies `dir` for a test against the private server: identities come from
// the streams, not from this machine's desktop entries, and the log starts
// afresh in the folder. Answers the log's path.
std::string prepareServerTest(const QTemporaryDir& dir);

} // namespace mavolin::testing
