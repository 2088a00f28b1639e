#pragma once

#include "audio/LevelMeter.h"
#include "audio/StereoMixer.h"
#include "control/Permissions.h"
#include "control/RecordingSession.h"
#include "control/TakeWatch.h"
#include "core/Clock.h"
#include "sources/AudioSource.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace mavolin {

class AudioServer;
class RecorderSettings;
class SourceCatalog;

// The one controller between the panel and the capture: it runs at most one
// monitor (metering only) and at most one take, owns the shared level meter
// and publishes what the panel shows.
//
// Main thread only. Long operations are coroutines on the main thread; after
// every suspension they look at the state (and, for monitors, the
// generation) again instead of taking locks. Each published property has one
// change signal, emitted after the new value is in place.
class AudioRecorderManager : public QObject {
    Q_OBJECT

public:
    enum class State { idle, starting, recording, paused, stopping };
    Q_ENUM(State)

    // What a notice on the panel is about. Notices never block: the panel
    // shows the newest one still standing in its notice line, and each
    // clears when what it tells of is over.
    enum class NoticeKind {
        applicationSilent, // a take's application side delivers only digital zeros
        notPlaying,        // the chosen application has no stream on this server
        microphoneSilent,  // a take's microphone side has been silent from its start
        outputFolder,      // the output folder went away during a take
        diskSpace,         // the disk holding the take is nearly full
        soundServer,       // no sound server answers
    };
    Q_ENUM(NoticeKind)

    // What the manager reaches outside itself; empty parts mean the real system.
    struct Environment {
        SessionFactory makeSession;                  // empty: sessions on the sound server
        std::shared_ptr<PermissionGate> permissions; // null: the sound server's, without alerts
        Clock clock;                                 // empty: the monotonic system clock
        AudioServer* server = nullptr;               // null: the process-wide server (device lookups)
        // Seconds between elapsed-time updates, before a dead monitor is
        // restarted, into a take before its sides are checked for silence,
        // and between those checks after the first.
        double tickerInterval = 0.2;
        double monitorRestartDelay = 1.0;
        double verifyDelay = 3.0;
        double verifyInterval = 1.0;
        // Shows a file in the file manager; empty: FileManager1 over D-Bus.
        std::function<void(const QString& path)> revealFile;
        // The room left on the take's disk, and how often the take's folder
        // and disk are looked at; empty: the file system's own count.
        TakeWatch::FreeSpaceProbe freeSpace;
        double takeWatchInterval = 2.0;
    };

    explicit AudioRecorderManager(QObject* parent = nullptr);
    explicit AudioRecorderManager(Environment environment, QObject* parent = nullptr);
    ~AudioRecorderManager() override;

    State state() const { return state_; }
    double elapsed() const { return elapsed_; }
    const std::optional<QString>& lastRecordingPath() const { return lastRecordingPath_; }
    bool isMonitoring() const { return isMonitoring_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<double>& debugNeedlePosition() const { return debugNeedlePosition_; }
    // The notice the panel shows now; absent when there is none.
    const std::optional<QString>& notice() const { return notice_; }

    // Raises (or rewords) a notice of this kind; it becomes the one shown.
    void showNotice(NoticeKind kind, const QString& text);
    // Takes back the notice of this kind, if any; an older one still standing shows again.
    void clearNotice(NoticeKind kind);

    // The panel clears the message when its alert is dismissed.
    void setErrorMessage(const std::optional<QString>& message);
    // The snapshot tool draws the panel in a given state.
    void setState(State state);
    void setElapsed(double seconds);
    void setLastRecordingPath(const std::optional<QString>& path);
    void setIsMonitoring(bool monitoring);
    void setDebugNeedlePosition(const std::optional<double>& position);

    bool hasActiveTake() const { return state_ == State::recording || state_ == State::paused; }
    // "HH:MM:SS" of the elapsed time; hours grow past two digits.
    QString elapsedString() const;
    static QString clockText(double seconds);

    const std::shared_ptr<LevelMeter>& meter() const { return meter_; }

    // Held weakly; read by updateMonitoring().
    void setSettings(RecorderSettings* settings);
    void setCatalog(SourceCatalog* catalog);

    // Requests a take of the selected source; returns at once.
    void start(RecorderSettings& settings, SourceCatalog& catalog);
    void pause();
    void resume();
    void stop();
    // Ends the active take; returns when the file is finished.
    QCoro::Task<> stopAndWait();
    // The way out of the program: sees a take being started or finished to
    // its end, finishes an active one (whatever the outcome), retires the
    // monitor and starts nothing more. Returns when nothing of ours runs on
    // the sound server any longer.
    QCoro::Task<> shutdown();
    // Shows the last file in the file manager.
    void revealLastRecording();

    // Brings the monitor in line with the selection; cheap when nothing changed.
    void updateMonitoring();

    // The setting that lets application monitors start before any take.
    static inline const QString kAudioCaptureConfirmedKey = QStringLiteral("audioCaptureConfirmed");

signals:
    void stateChanged(mavolin::AudioRecorderManager::State state);
    void elapsedChanged(double seconds);
    void lastRecordingPathChanged(const std::optional<QString>& path);
    void isMonitoringChanged(bool monitoring);
    void errorMessageChanged(const std::optional<QString>& message);
    void debugNeedlePositionChanged(const std::optional<double>& position);
    void noticeChanged(const std::optional<QString>& notice);

private:
    // How `source` is captured: an input device alone, an application alone,
    // or an application mixed with the default input (the VoIP setting).
    static StereoMixer::Mode modeFor(const AudioSource& source, const RecorderSettings& settings);
    // What a capture of `source` in `mode` takes in; the input only when it is there now.
    CaptureConfiguration configurationFor(const AudioSource& source, StereoMixer::Mode mode) const;
    // A take's file, format, title and notes, as the settings say now.
    static void describeTake(CaptureConfiguration& config, const RecorderSettings& settings);
    std::optional<QString> monitorKey(const std::optional<AudioSource>& source, StereoMixer::Mode mode) const;
    // The fire-and-forget tasks catch what their bodies throw: a failure ends
    // in idle with a message (take) or a log line (monitor), never in a state
    // that nothing leaves.
    QCoro::Task<> begin(AudioSource source, QPointer<RecorderSettings> settings);
    QCoro::Task<> beginTake(AudioSource source, QPointer<RecorderSettings> settings);
    void takeDidNotStart(const SessionError& failure);
    void takeStarted(const std::shared_ptr<RecordingSession>& session, const CaptureConfiguration& config,
                     double requestedAt, const QString& sourceName);

    // The steps a take and a monitor share. After each co_await the caller
    // looks at itself again: the manager may be gone.
    enum class MicrophoneAccess { granted, denied, noInput };
    // Always granted for an application alone.
    QCoro::Task<MicrophoneAccess> microphoneAccess(const CaptureConfiguration& config);
    // Whether an application may be metered before any take: microphone
    // monitors need no more than the microphone.
    bool mayMonitorApplications(const CaptureConfiguration& config);
    // A new session whose fatal errors reach `onFatal` on the main thread, with
    // the reporting session (null once it is gone), while the manager lives.
    using FatalReport =
        std::function<void(AudioRecorderManager& manager, const std::shared_ptr<RecordingSession>& reporting,
                           const SessionError& error)>;
    std::shared_ptr<RecordingSession> makeSession(FatalReport onFatal);
    QCoro::Task<> runMonitor(int64_t generation, std::optional<AudioSource> source,
                             std::optional<QString> key, StereoMixer::Mode mode,
                             QPointer<RecorderSettings> settings);
    QCoro::Task<> monitorTask(int64_t generation, std::optional<AudioSource> source,
                              std::optional<QString> key, StereoMixer::Mode mode,
                              QPointer<RecorderSettings> settings);
    QCoro::Task<> stopMonitor();
    // The teardown of stopAndWait(); answers the teardown's error, if any.
    QCoro::Task<std::optional<SessionError>> finishTake();
    QCoro::Task<std::optional<SessionError>> teardownTake();
    void monitorDied(int64_t generation);
    QCoro::Task<> restartMonitorLater(int64_t generation);
    QCoro::Task<> stopAfterFailure(SessionError error);
    // A take's sides checked for digital silence: first verifyDelay into the
    // take, then every verifyInterval while it runs.
    struct SilenceWatch;
    QCoro::Task<> watchSilence(std::shared_ptr<RecordingSession> session,
                               std::shared_ptr<SilenceWatch> watch);
    void checkSilence(RecordingSession& session, SilenceWatch& watch);
    // The notices about a take's silence go with the take.
    void clearSilenceNotices();
    bool noticeStanding(NoticeKind kind) const;
    void startTicker();
    void stopTicker();
    // The take's folder and disk notices, from its start to its end.
    void watchTake(const CaptureConfiguration& config);
    void endTakeWatch();
    void handleStreamFailure(const SessionError& error);
    bool audioCaptureConfirmed() const;
    double now() const { return clock_(); }
    AudioServer& server() const;

    Environment env_;
    Clock clock_;
    std::shared_ptr<PermissionGate> permissions_;

    State state_ = State::idle;
    double elapsed_ = 0;
    std::optional<QString> lastRecordingPath_;
    bool isMonitoring_ = false;
    std::optional<QString> errorMessage_;
    std::optional<double> debugNeedlePosition_;
    std::optional<QString> notice_;
    // The notices standing, oldest first; the last one is shown.
    std::vector<std::pair<NoticeKind, QString>> notices_;

    std::shared_ptr<LevelMeter> meter_;
    std::shared_ptr<RecordingSession> session_;
    QTimer* ticker_ = nullptr;
    std::unique_ptr<TakeWatch> takeWatch_;
    std::uint64_t takeWatchGeneration_ = 0; // reports of an ended watch are dropped
    std::optional<QString> takePath_;       // where the running take's file was made
    bool takeFolderChanged_ = false;        // the watch told of its folder
    std::optional<QString> savedElsewhere_; // the last take's file, when not where it was made
    std::optional<double> startedAt_;
    double accumulated_ = 0;
    QPointer<RecorderSettings> settings_;
    QPointer<SourceCatalog> catalog_;
    std::shared_ptr<RecordingSession> monitor_;
    std::optional<QString> monitorKey_;
    std::optional<QString> pendingMonitorKey_;
    int64_t monitorGeneration_ = 0;
    bool applicationAudioConfirmed_ = false;
    bool shuttingDown_ = false;
    // Monitor starts still in flight; shared so that a start outliving the
    // manager can still count itself out.
    std::shared_ptr<int> monitorStarts_ = std::make_shared<int>(0);
    // The settings file of the last settings seen, for "audioCaptureConfirmed".
    QString storeFile_;
};

} // namespace mavolin
