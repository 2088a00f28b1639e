#pragma once

#include "capture/AudioServer.h"
#include "control/RecordingSession.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace mavolin {

// Shows a modal warning on the main thread and returns the index of the
// pressed button, or -1 when the alert was closed any other way. The widget
// implementation lives with the application shell; tests script one.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual int runWarning(const QString& title, const QString& body, const QStringList& buttons) = 0;
};

// The program's dealings with what the sound server lets it record, and the
// alerts that explain a refusal.
namespace Permissions {

enum class Kind { microphone, screenCapture, systemAudio };

QString alertTitle(Kind kind);
QString alertBody(Kind kind);
inline const QString kOpenSettingsButton = QStringLiteral("Open Sound Settings");
inline const QString kNotNowButton = QStringLiteral("Not Now");

// Whether the sound server lets this program capture the microphone. An
// ordinary desktop session is unrestricted; a sandboxed client is asked
// through a short capture of the default input that the server may refuse.
QCoro::Task<bool> requestMicrophone(AudioServer& server = audioServer());

// Whether this program may record other applications on this sound server:
// true for an unrestricted client, false inside a sandbox that restricts it.
bool mayCaptureApplications(AudioServer& server = audioServer());

// Shows the alert of `kind` ("Open Sound Settings", then "Not Now") and, for
// the first button only, opens the sound settings.
void presentDeniedAlert(Kind kind, AlertPresenter& presenter, const std::function<void()>& openSoundSettings);

// Opens the desktop's sound settings when a known panel is installed; never
// through a shell. Returns whether one was started.
bool openSoundSettings();

// The sound server's permission refusal (EPERM or EACCES while creating the
// capture stream or its links), or the capture's own "user declined" error.
bool isScreenCaptureDenial(const SessionError& error);

// The "user declined" error of the capture path, by domain and code.
inline const QString kScreenCaptureErrorDomain =
    QStringLiteral("org.mavolin.MAVOLIN.ScreenCaptureErrorDomain");
inline constexpr int kUserDeclinedCode = -3801;

} // namespace Permissions

// What the recorder needs of the permissions; tests replace it.
class PermissionGate {
public:
    virtual ~PermissionGate() = default;
    virtual QCoro::Task<bool> requestMicrophone() = 0;
    virtual bool mayCaptureApplications() = 0;
    // Modal; returns when the user has answered.
    virtual void presentDeniedAlert(Permissions::Kind kind) = 0;
};

// The real gate: the process-wide sound server and the given presenter.
class SystemPermissionGate final : public PermissionGate {
public:
    explicit SystemPermissionGate(std::shared_ptr<AlertPresenter> presenter);
    QCoro::Task<bool> requestMicrophone() override;
    bool mayCaptureApplications() override;
    void presentDeniedAlert(Permissions::Kind kind) override;

private:
    std::shared_ptr<AlertPresenter> presenter_;
};

} // namespace mavolin
