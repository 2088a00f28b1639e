#pragma once

#include "capture/AudioServer.h"
#include "control/RecordingSession.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

enum class Kind { microphone, applicationAudio, systemAudio };

QString alertTitle(Kind kind);
QString alertBody(Kind kind);
inline const QString kOpenSettingsButton = QStringLiteral("Open Sound Settings");
inline const QString kNotNowButton = QStringLiteral("Not Now");

// Whether the sound server lets this program capture the microphone `device`
// (its node name; absent: the default input). An ordinary desktop
// session is unrestricted; a sandboxed client is asked through a short
// capture of that device that the server may refuse. The answer is kept for
// the rest of the run, per device, so a monitor request does not probe again.
QCoro::Task<bool> requestMicrophone(std::optional<std::string> device = std::nullopt,
                                    AudioServer& server = audioServer());
// Tests: forget the answers kept by requestMicrophone.
void forgetMicrophoneAnswers();

// Whether this program may record other applications on this sound server:
// true for an unrestricted client, false inside a sandbox that restricts it.
bool mayCaptureApplications(AudioServer& server = audioServer());

// Shows the alert of `kind` ("Open Sound Settings", then "Not Now") and, for
// the first button only, opens the sound settings.
void presentDeniedAlert(Kind kind, AlertPresenter& presenter, const std::function<void()>& openSoundSettings);

// A sound-settings program and its arguments.
struct SettingsPanel {
    QString program;
    QStringList arguments;
    bool operator==(const SettingsPanel&) const = default;
};
// The panels to try, in order, for the running desktop (XDG_CURRENT_DESKTOP,
// a colon-separated list such as "ubuntu:GNOME"): that desktop's own sound
// panel first, then the desktop-neutral mixers.
QList<SettingsPanel> soundSettingsPanels(const QString& currentDesktop);

// Opens the running desktop's sound settings when one of its panels is
// installed; never through a shell. Returns whether one was started.
bool openSoundSettings();

// The sound server's permission refusal (EPERM or EACCES while creating the
// capture stream or its links).
bool isApplicationAudioDenial(const SessionError& error);

} // namespace Permissions

// What the recorder needs of the permissions; tests replace it.
class PermissionGate {
public:
    virtual ~PermissionGate() = default;
    virtual QCoro::Task<bool> requestMicrophone(std::optional<std::string> device) = 0;
    virtual bool mayCaptureApplications() = 0;
    // Modal; returns when the user has answered.
    virtual void presentDeniedAlert(Permissions::Kind kind) = 0;
};

// The real gate: the process-wide sound server and the given presenter.
class SystemPermissionGate final : public PermissionGate {
public:
    explicit SystemPermissionGate(std::shared_ptr<AlertPresenter> presenter);
    QCoro::Task<bool> requestMicrophone(std::optional<std::string> device) override;
    bool mayCaptureApplications() override;
    void presentDeniedAlert(Permissions::Kind kind) override;

private:
    std::shared_ptr<AlertPresenter> presenter_;
};

} // namespace mavolin
