#include "control/Permissions.h"

#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <unistd.h>

namespace mavolin::Permissions {

namespace {

constexpr std::string_view kAccessKey = "pipewire.access";

enum class Access { unknown, unrestricted, restricted };

// How the sound server treats our own connection: module-access marks every
// client, "unrestricted" for ordinary processes, "flatpak", "portal" or
// "restricted" for sandboxed ones.
Access ownAccess(AudioServer& server) {
    auto graph = server.snapshot();
    if (!graph)
        return Access::unknown;
    const std::string pid = std::to_string(::getpid());
    for (const auto& client : graph->clients) {
        if (client.property(pw::kSecPid) != pid && client.property(pw::kAppProcessId) != pid)
            continue;
        auto access = client.property(kAccessKey);
        if (access.empty() || access == "unrestricted" || access == "default")
            return Access::unrestricted;
        return Access::restricted;
    }
    return Access::unknown;
}

bool insideSandbox() {
    return QFile::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP");
}

bool isPermissionStatus(int status) {
    return status == -EPERM || status == -EACCES || status == EPERM || status == EACCES;
}

bool isPermissionText(const std::string& text) {
    auto q = QString::fromStdString(text);
    return q.contains(QLatin1String("ermission"), Qt::CaseInsensitive) ||
           q.contains(QLatin1String("not permitted"), Qt::CaseInsensitive) ||
           q.contains(QLatin1String("denied"), Qt::CaseInsensitive);
}

} // namespace

QString alertTitle(Kind kind) {
    switch (kind) {
    case Kind::microphone:
        return QStringLiteral("Microphone access is off");
    case Kind::applicationAudio:
        return QStringLiteral("Audio recording permission is needed");
    case Kind::systemAudio:
        return QStringLiteral("System audio recording is off");
    }
    return {};
}

QString alertBody(Kind kind) {
    switch (kind) {
    case Kind::microphone:
        return QStringLiteral("MAVOLIN needs permission to record from your microphone or audio interface "
                              "(also used as the left channel in VoIP Mix mode).\n\n"
                              "Turn on MAVOLIN in your desktop's privacy or sound settings.");
    case Kind::applicationAudio:
        return QStringLiteral("Linux delivers per-app audio through the sound server. MAVOLIN never records "
                              "your screen \u2014 only the selected application's sound.\n\n"
                              "Turn on MAVOLIN in your desktop's privacy or sound settings, then press "
                              "RECORD again.");
    case Kind::systemAudio:
        return QStringLiteral(
            "The selected app is playing, but MAVOLIN only receives silence, so it does not "
            "have permission to record app audio. MAVOLIN never records your screen.\n\n"
            "Turn on MAVOLIN in your desktop's privacy or sound settings, then press "
            "RECORD again.");
    }
    return {};
}

namespace {

// Main thread only, like every caller of requestMicrophone.
std::map<std::optional<std::string>, bool>& microphoneAnswers() {
    static std::map<std::optional<std::string>, bool> answers;
    return answers;
}

} // namespace

void forgetMicrophoneAnswers() {
    microphoneAnswers().clear();
}

QCoro::Task<bool> requestMicrophone(std::optional<std::string> device, AudioServer& server) {
    switch (ownAccess(server)) {
    case Access::unrestricted:
        co_return true;
    case Access::unknown:
        // No server answers (the capture reports that itself), or we are not
        // listed yet: only a sandbox can refuse us.
        if (!insideSandbox())
            co_return true;
        break;
    case Access::restricted:
        break;
    }
    if (auto known = microphoneAnswers().find(device); known != microphoneAnswers().end())
        co_return known->second;

    // A restricted client: let the server decide on a real capture of the
    // chosen device, and listen for its refusal.
    struct Outcome {
        std::atomic<bool> settled{false};
        std::atomic<bool> refused{false};
    };
    auto outcome = std::make_shared<Outcome>();
    CaptureStreamSpec spec;
    spec.name = "MAVOLIN microphone check";
    spec.properties.emplace(std::string(pw::kNodeName), std::string(kAppIdentifier) + ".mic-check");
    spec.properties.emplace(std::string(pw::kMediaCategory), "Capture");
    spec.autoconnect = Autoconnect::yes;
    spec.channels = 1;
    if (device && !device->empty())
        spec.properties.emplace(std::string(pw::kTargetObject), *device);
    CaptureCallbacks callbacks;
    callbacks.stateChanged = [outcome](StreamState state, const std::string& error) {
        if (state == StreamState::error) {
            outcome->refused = isPermissionText(error);
            outcome->settled = true;
        } else if (state == StreamState::streaming) {
            outcome->settled = true;
        }
    };
    std::unique_ptr<CaptureStream> stream;
    try {
        stream = server.createCaptureStream(spec, std::move(callbacks));
    } catch (const AudioServerError& error) {
        co_return !isPermissionStatus(error.status());
    }
    // 1.5 s: a refusal comes at once; a stream that merely waits for a
    // device is not a refusal.
    for (int i = 0; i < 75 && !outcome->settled; ++i)
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    stream.reset();
    const bool granted = !outcome->refused;
    if (outcome->settled) // a probe that only timed out is asked again next time
        microphoneAnswers()[device] = granted;
    co_return granted;
}

bool mayCaptureApplications(AudioServer& server) {
    switch (ownAccess(server)) {
    case Access::unrestricted:
        return true;
    case Access::restricted:
        return false;
    case Access::unknown:
        break;
    }
    return !insideSandbox();
}

void presentDeniedAlert(Kind kind, AlertPresenter& presenter,
                        const std::function<void()>& openSoundSettings) {
    int pressed =
        presenter.runWarning(alertTitle(kind), alertBody(kind), {kOpenSettingsButton, kNotNowButton});
    if (pressed == 0 && openSoundSettings)
        openSoundSettings();
}

QList<SettingsPanel> soundSettingsPanels(const QString& currentDesktop) {
    auto panel = [](const char* program, QStringList arguments = {}) {
        return SettingsPanel{QString::fromLatin1(program), std::move(arguments)};
    };
    QList<SettingsPanel> panels;
    for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = desktop.trimmed().toUpper();
        if (name == QLatin1String("GNOME") || name == QLatin1String("UNITY") ||
            name == QLatin1String("BUDGIE")) {
            panels << panel("gnome-control-center", {QStringLiteral("sound")});
        } else if (name == QLatin1String("KDE")) {
            panels << panel("systemsettings", {QStringLiteral("kcm_pulseaudio")})
                   << panel("systemsettings5", {QStringLiteral("kcm_pulseaudio")})
                   << panel("kcmshell5", {QStringLiteral("kcm_pulseaudio")});
        } else if (name == QLatin1String("XFCE")) {
            panels << panel("pavucontrol");
        } else if (name == QLatin1String("X-CINNAMON") || name == QLatin1String("CINNAMON")) {
            panels << panel("cinnamon-settings", {QStringLiteral("sound")});
        } else if (name == QLatin1String("MATE")) {
            panels << panel("mate-volume-control");
        } else if (name == QLatin1String("LXQT")) {
            panels << panel("pavucontrol-qt");
        }
        if (!panels.isEmpty())
            break; // the first desktop the list names that we know decides
    }
    // Any desktop, or none: the mixers that work everywhere.
    for (const SettingsPanel& generic : {panel("pavucontrol"), panel("pavucontrol-qt")})
        if (!panels.contains(generic))
            panels << generic;
    return panels;
}

bool openSoundSettings() {
    for (const SettingsPanel& panel : soundSettingsPanels(qEnvironmentVariable("XDG_CURRENT_DESKTOP"))) {
        const QString path = QStandardPaths::findExecutable(panel.program);
        if (!path.isEmpty() && QProcess::startDetached(path, panel.arguments))
            return true;
    }
    return false;
}

bool isApplicationAudioDenial(const SessionError& error) {
    return error.domain == kSoundServerErrorDomain && isPermissionStatus(error.code);
}

} // namespace mavolin::Permissions

namespace mavolin {

SystemPermissionGate::SystemPermissionGate(std::shared_ptr<AlertPresenter> presenter)
    : presenter_(std::move(presenter)) {}

QCoro::Task<bool> SystemPermissionGate::requestMicrophone(std::optional<std::string> device) {
    co_return co_await Permissions::requestMicrophone(device);
}

bool SystemPermissionGate::mayCaptureApplications() {
    return Permissions::mayCaptureApplications();
}

void SystemPermissionGate::presentDeniedAlert(Permissions::Kind kind) {
    if (presenter_)
        Permissions::presentDeniedAlert(kind, *presenter_, [] { Permissions::openSoundSettings(); });
}

} // namespace mavolin
