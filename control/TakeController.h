#pragma once

#include "control/RecorderContext.h"
#include "control/RecorderStatus.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace mavolin {

class RecorderSettings;
class SourceCatalog;

// At most one take: its start, pause and end, its elapsed time, the watch on
// its folder and disk, and the watch on its sides for silence nobody hears.
//
// Main thread only. Long operations are coroutines on the main thread; after
// every suspension they look at the state again instead of taking locks.
class TakeController : public QObject {
    Q_OBJECT

public:
    // Where the take meets the monitor, which it never sees itself.
    struct Hooks {
        // Quiets the monitor before the take opens its own session.
        std::function<QCoro::Task<>()> retireMonitor;
        // The running monitor, for a take with a pre-roll to go on from; null when none runs.
        std::function<std::shared_ptr<RecordingSession>()> takeOverMonitor;
        // The recorder is idle again: the monitor may come back.
        std::function<void()> idleAgain;
    };

    TakeController(RecorderContext& context, Hooks hooks, QObject* parent = nullptr);
    ~TakeController() override;

    // Requests a take of the selected source; returns at once.
    void start(RecorderSettings& settings, SourceCatalog& catalog);
    void pause();
    void resume();
    void stop();
    // Sets a marker at the take's current point, while it records or pauses;
    // logs it and counts it in the status.
    void addMarker();
    // "hh:mm:ss.mmm" of a point in the take's file, in frames at 48 kHz.
    static std::string markerTime(std::int64_t frames);
    // Ends the active take; returns when the file is finished.
    QCoro::Task<> stopAndWait();
    // Sees a take being started or finished to its end, finishes an active
    // one (whatever the outcome) and starts nothing more.
    QCoro::Task<> shutdown();
    // Shows the last file in the file manager.
    void revealLastRecording();

private:
    using State = RecorderStatus::State;
    LiveRecorderStatus& status() const;

    QCoro::Task<> begin(AudioSource source, QPointer<RecorderSettings> settings);
    QCoro::Task<> beginTake(AudioSource source, QPointer<RecorderSettings> settings);
    // The take in a session of its own, once the monitor is gone.
    QCoro::Task<> startTake(AudioSource source, QPointer<RecorderSettings> settings, double requestedAt);
    // The take in the running monitor's session, its pre-roll first; a
    // monitor that cannot hand over is stopped and the take starts anew.
    QCoro::Task<> continueMonitor(std::shared_ptr<RecordingSession> monitor, AudioSource source,
                                  QPointer<RecorderSettings> settings, double requestedAt);
    // What a take's session reports when it fails.
    RecorderContext::FatalReport takeFailed();
    // Whether the take may go on after the microphone was asked for; says why not.
    bool microphoneAllows(RecorderContext::MicrophoneAccess access);
    // A take's file, format, title and notes, as the settings say now.
    static void describeTake(CaptureConfiguration& config, const RecorderSettings& settings);
    void takeDidNotStart(const SessionError& failure);
    // `preRollSeconds`: what the file begins with, when it went on from the monitor.
    void takeStarted(const std::shared_ptr<RecordingSession>& session, const CaptureConfiguration& config,
                     double requestedAt, const QString& sourceName, QPointer<RecorderSettings> settings,
                     std::optional<double> preRollSeconds = std::nullopt);
    // The teardown of stopAndWait(); answers the teardown's error, if any.
    QCoro::Task<std::optional<SessionError>> finishTake();
    QCoro::Task<std::optional<SessionError>> teardownTake();
    // The take's file is in: where it went, or why it did not.
    std::optional<SessionError> takeEnded(const TeardownResult& result);
    // Back to idle with nothing of the take left running.
    void clearTake();
    QCoro::Task<> stopAfterFailure(SessionError error);
    QCoro::Task<> markTake(std::shared_ptr<RecordingSession> session);

    void startTicker();
    void stopTicker();
    // The take's folder and disk notices, from its start to its end.
    void watchTake(const CaptureConfiguration& config);
    void endTakeWatch();
    void takeWatchReported(const TakeWatch::Notices& notices);

    RecorderContext& context_;
    Hooks hooks_;
    std::shared_ptr<RecordingSession> session_;
    QTimer* ticker_ = nullptr;
    std::unique_ptr<TakeWatch> takeWatch_;
    std::uint64_t takeWatchGeneration_ = 0; // reports of an ended watch are dropped
    std::optional<QString> takePath_;       // where the running take's file was made
    bool takeFolderChanged_ = false;        // the watch told of its folder
    std::optional<QString> savedElsewhere_; // the last take's file, when not where it was made
    std::optional<double> startedAt_;
    double accumulated_ = 0;
    bool shuttingDown_ = false;
};

} // namespace mavolin
