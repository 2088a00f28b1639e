#pragma once

#include "capture/AudioServer.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mavolin {

class SerialQueue;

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

enum class Kind { microphone, applicationAudio };

QString alertTitle(Kind kind);
QString alertBody(Kind kind);
inline const QString kOpenSettingsButton = QStringLiteral("Open Sound Settings");
inline const QString kNotNowButton = QStringLiteral("Not Now");

// Earlier answers of requestMicrophone, per device.
using MicrophoneAnswers = std::map<std::optional<std::string>, bool>;

// Whether the sound server lets this program capture the microphone `device`
// (its node name; absent: the default input). An ordinary desktop session is
// unrestricted; a sandboxed client is asked through a short capture of that
// device that the server may refuse, run on `probes` (needed only until the
// call returns; its owner joins it before `server` goes). The answer is kept
// in `answers` (whose owner keeps it for the run), so a monitor request does
// not probe again.
QCoro::Task<bool> requestMicrophone(std::optional<std::string> device, AudioServer& server,
                                    SerialQueue& probes, std::shared_ptr<MicrophoneAnswers> answers);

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

// The real gate: the sound server and the given presenter. Main thread only.
class SystemPermissionGate final : public PermissionGate {
public:
    // `server` absent: the process-wide one, looked up at the first question
    // (it is chosen then, with a round trip the constructor must not wait for).
    explicit SystemPermissionGate(std::shared_ptr<AlertPresenter> presenter, AudioServer* server = nullptr);
    // Waits for a probe in flight: it uses the server, which may go next.
    ~SystemPermissionGate() override;
    QCoro::Task<bool> requestMicrophone(std::optional<std::string> device) override;
    bool mayCaptureApplications() override;
    void presentDeniedAlert(Permissions::Kind kind) override;

private:
    AudioServer& server() const { return server_ ? *server_ : audioServer(); }

    std::shared_ptr<AlertPresenter> presenter_;
    AudioServer* server_;
    // Kept for the gate's life, which is the run; shared with a request in
    // flight, which may outlive the gate.
    std::shared_ptr<Permissions::MicrophoneAnswers> microphoneAnswers_ =
        std::make_shared<Permissions::MicrophoneAnswers>();
    std::unique_ptr<SerialQueue> probes_;
};

} // namespace mavolin
