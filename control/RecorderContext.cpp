/*
 * Fills in the environment's defaults and supplies the steps that come before a session runs:
 * source and settings give a mode, the mode gives a configuration, and the permission checks read
 * that configuration. Sessions made here share one level meter, and their fatal errors are posted
 * to the main thread before they reach the owner's callback. The helpers at the end format values
 * and turn exceptions into text.
 */
#include "control/RecorderContext.h"

#include "control/LiveRecorderStatus.h"
#include "control/RecorderSettings.h"
#include "core/NumberText.h"
#include "core/qt/MainThread.h"
#include "sources/AudioDevices.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace mavolin {

RecorderContext::RecorderContext(RecorderEnvironment environment, LiveRecorderStatus& status)
    : env_(std::move(environment)), status_(status) {
    if (!env_.clock)
        env_.clock = systemClock();
    if (!env_.makeSession)
        env_.makeSession = captureSessionFactory();
    // Without a presenter this default gate shows no alert: its presentDeniedAlert() does nothing.
    permissions_ = env_.permissions ? env_.permissions : std::make_shared<SystemPermissionGate>(nullptr);
    meter_ = std::make_shared<LevelMeter>();
}

AudioServer& RecorderContext::server() const {
    return env_.server ? *env_.server : audioServer();
}

StereoMixer::Mode RecorderContext::modeFor(const AudioSource& source, const RecorderSettings& settings) {
    if (source.deviceKind())
        return StereoMixer::Mode::microphone;
    return settings.voipEnabled() ? StereoMixer::Mode::voip : StereoMixer::Mode::application;
}

CaptureConfiguration RecorderContext::configurationFor(const AudioSource& source,
                                                       StereoMixer::Mode mode) const {
    CaptureConfiguration config;
    config.mode = mode;
    if (const auto* device = source.deviceKind()) {
        // Only a device that is there now; the take opens it by its name.
        if (AudioDevices::deviceID(device->uid.toStdString(), server()))
            config.micDeviceUID = device->uid.toStdString();
        // For a device that is not there, micDeviceUID is still empty here, and microphoneAccess()
        // answers noInput unless access is denied.
        return config;
    }
    const auto* app = source.applicationKind();
    config.appIdentity = app->appIdentity.toStdString();
    if (app->pid > 0)
        config.appPID = app->pid;
    if (mode == StereoMixer::Mode::voip)
        config.micDeviceUID = AudioDevices::defaultInputUID(server());
    return config;
}

std::optional<std::string> RecorderContext::defaultInputUID() const {
    return AudioDevices::defaultInputUID(server());
}

QCoro::Task<RecorderContext::MicrophoneAccess>
RecorderContext::microphoneAccess(const CaptureConfiguration& config) {
    if (config.mode == StereoMixer::Mode::application)
        co_return MicrophoneAccess::granted;
    // Into a variable: GCC 12 resumes a dangling frame for a co_await inside an if condition.
    const bool granted = co_await permissions_->requestMicrophone(config.micDeviceUID);
    // Denial comes before the missing input: an empty uid asks about the default input, so denied
    // can be the answer even when there is no device to open.
    if (!granted)
        co_return MicrophoneAccess::denied;
    co_return config.micDeviceUID ? MicrophoneAccess::granted : MicrophoneAccess::noInput;
}

std::shared_ptr<RecordingSession> RecorderContext::makeSession(QObject* owner, FatalReport onFatal) {
    std::shared_ptr<RecordingSession> session = env_.makeSession(meter_);
    // The handler holds the session weakly; a strong pointer kept inside the session's own handler
    // would stop it from ever being freed.
    session->setOnFatalError(fatalHandler(owner, session, std::move(onFatal)));
    return session;
}

RecordingSession::FatalErrorHandler
RecorderContext::fatalHandler(QObject* owner, std::weak_ptr<RecordingSession> session, FatalReport onFatal) {
    QPointer<QObject> self(owner);
    return [self, weakSession = std::move(session), onFatal = std::move(onFatal)](const SessionError& error) {
        // The owner is tested inside the posted call, because it may be destroyed between the
        // error and its delivery.
        postToMainThread([self, weakSession, onFatal, error] {
            if (self)
                onFatal(weakSession.lock(), error);
        });
    };
}

bool RecorderContext::mayMonitorApplications(const CaptureConfiguration& config,
                                             const RecorderSettings& settings) const {
    // One of these is enough, and the gate is asked only when the mode, an earlier success and the
    // stored confirmation have not settled it.
    return config.mode == StereoMixer::Mode::microphone || applicationAudioConfirmed_ ||
           settings.audioCaptureConfirmed() || permissions_->mayCaptureApplications();
}

namespace recorder {

std::string seconds2(double seconds) {
    return fixedText(seconds, 2);
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

std::chrono::milliseconds millis(double seconds) {
    // Negative values become 0 and the rest is rounded, not cut off: 0.2 gives 200 ms, 0.0006
    // gives 1 ms.
    return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

QString sentence(QString text) {
    // Trimmed first, so that a period followed by a space is not doubled. Empty text becomes a
    // lone period.
    text = text.trimmed();
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

QString failureText(const std::exception_ptr& failure) {
    try {
        // Rethrowing gives access to the exception behind the pointer, which must not be null.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return failureText(std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace recorder

} // namespace mavolin
