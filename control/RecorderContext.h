#pragma once

#include "audio/LevelMeter.h"
#include "audio/StereoMixer.h"
#include "control/Permissions.h"
#include "control/RecordingSession.h"
#include "control/TakeWatch.h"
#include "core/Clock.h"
#include "sources/AudioSource.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace mavolin {

class AudioServer;
class LiveRecorderStatus;
class RecorderSettings;

// What the recorder reaches outside itself; empty parts mean the real system.
struct RecorderEnvironment {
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
    // How long a side of a call that sounded stays quiet before it is told of.
    double oneSidedQuiet = 20.0;
    // Shows a file in the file manager; empty: FileManager1 over D-Bus.
    std::function<void(const QString& path)> revealFile;
    // The room left on the take's disk, and how often the take's folder
    // and disk are looked at; empty: the file system's own count.
    TakeWatch::FreeSpaceProbe freeSpace;
    double takeWatchInterval = 2.0;
};

// What the take and the monitor share: the environment with its blanks
// filled, the level meter, the status both write, and the steps both take
// before a session runs.
//
// Main thread only.
class RecorderContext {
public:
    RecorderContext(RecorderEnvironment environment, LiveRecorderStatus& status);

    const RecorderEnvironment& env() const { return env_; }
    LiveRecorderStatus& status() const { return status_; }
    PermissionGate& permissions() const { return *permissions_; }
    const std::shared_ptr<LevelMeter>& meter() const { return meter_; }
    double now() const { return env_.clock(); }

    // How `source` is captured: an input device alone, an application alone,
    // or an application mixed with the default input (the VoIP setting).
    static StereoMixer::Mode modeFor(const AudioSource& source, const RecorderSettings& settings);
    // What a capture of `source` in `mode` takes in; the input only when it is there now.
    CaptureConfiguration configurationFor(const AudioSource& source, StereoMixer::Mode mode) const;
    // The default input's uid, for the monitor's key.
    std::optional<std::string> defaultInputUID() const;

    enum class MicrophoneAccess { granted, denied, noInput };
    // Always granted for an application alone.
    QCoro::Task<MicrophoneAccess> microphoneAccess(const CaptureConfiguration& config);

    // A new session whose fatal errors reach `onFatal` on the main thread,
    // with the reporting session (null once it is gone), while `owner` lives.
    using FatalReport =
        std::function<void(const std::shared_ptr<RecordingSession>& reporting, const SessionError& error)>;
    std::shared_ptr<RecordingSession> makeSession(QObject* owner, FatalReport onFatal);
    // The handler makeSession gives its session, for a session that changes hands.
    static RecordingSession::FatalErrorHandler
    fatalHandler(QObject* owner, std::weak_ptr<RecordingSession> session, FatalReport onFatal);

    // Until a capture of an application proved it works, only a stored or
    // a known permission lets an application monitor start unasked.
    void applicationAudioWorked() { applicationAudioConfirmed_ = true; }
    bool mayMonitorApplications(const CaptureConfiguration& config, const RecorderSettings& settings) const;

private:
    AudioServer& server() const;

    RecorderEnvironment env_;
    LiveRecorderStatus& status_;
    std::shared_ptr<PermissionGate> permissions_;
    std::shared_ptr<LevelMeter> meter_;
    bool applicationAudioConfirmed_ = false;
};

// Small texts and conversions the take and the monitor write alike.
namespace recorder {

// The same in every locale: "0.17", never "0,17".
std::string seconds2(double seconds);
const char* flag(bool value);
std::chrono::milliseconds millis(double seconds);
// "…: text." with exactly one period at the end.
QString sentence(QString text);
// The text of whatever a task threw, for the log and the user.
QString failureText(const std::exception_ptr& failure);
// Awaits `task`; answers the text of what it threw, if it threw. The
// fire-and-forget tasks end this way: a failure ends in a known state, never
// in one that nothing leaves.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task);

} // namespace recorder

} // namespace mavolin
