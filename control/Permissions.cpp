#include "control/Permissions.h"

#include "capture/CaptureError.h"
#include "core/AppIdentity.h"
#include "core/SerialQueue.h"
#include "core/qt/OnQueue.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <string>

namespace mavolin::Permissions {

namespace {

// How the sound server treats our own connection, by its current listing:
// no round trip, so the main thread may ask.
ServerAccess ownAccess(AudioServer& server) {
    std::shared_ptr<const AudioGraph> graph = server.graph();
    return graph ? graph->access : ServerAccess::unknown;
}

bool insideSandbox() {
    return QFile::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP");
}

} // namespace

QString alertTitle(Kind kind) {
    switch (kind) {
    case Kind::microphone:
        return QStringLiteral("Microphone access is off");
    case Kind::applicationAudio:
        return QStringLiteral("Audio recording permission is needed");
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
    }
    return {};
}

QCoro::Task<bool> requestMicrophone(std::optional<std::string> device, AudioServer& server,
                                    SerialQueue& probes, std::shared_ptr<MicrophoneAnswers> answers) {
    switch (ownAccess(server)) {
    case ServerAccess::unrestricted:
        co_return true;
    case ServerAccess::unknown:
        // No server answers (the capture reports that itself), or we are not
        // listed yet: only a sandbox can refuse us.
        if (!insideSandbox())
            co_return true;
        break;
    case ServerAccess::restricted:
        break;
    }
    if (auto known = answers->find(device); known != answers->end())
        co_return known->second;

    // A restricted client: let the server decide on a real capture of the
    // chosen device. The capture waits for the server, so it runs on the
    // probe queue and the answer comes back here.
    DeviceCaptureRequest request;
    request.label = "MAVOLIN microphone check";
    request.role = "mic-check";
    request.device = device.value_or(std::string{});
    request.followDefault = true;
    request.channels = 1;
    enum class Verdict { granted, refused, unsettled };
    // Named first: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
    auto probe = [&server, request] {
        try {
            server.captureDevice(request, {}); // dropped at once: only the server's answer counts
        } catch (const CaptureError& error) {
            // A stream that merely waits for a device is no refusal.
            return error.permissionDenied()       ? Verdict::refused
                   : error.status() == -ETIMEDOUT ? Verdict::unsettled
                                                  : Verdict::granted;
        }
        return Verdict::granted;
    };
    const Verdict answer = co_await onQueue(probes, std::move(probe));
    const bool granted = answer != Verdict::refused;
    if (answer != Verdict::unsettled) // a probe that only timed out is asked again next time
        (*answers)[device] = granted;
    co_return granted;
}

bool mayCaptureApplications(AudioServer& server) {
    switch (ownAccess(server)) {
    case ServerAccess::unrestricted:
        return true;
    case ServerAccess::restricted:
        return false;
    case ServerAccess::unknown:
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

} // namespace mavolin::Permissions

namespace mavolin {

SystemPermissionGate::SystemPermissionGate(std::shared_ptr<AlertPresenter> presenter, AudioServer* server)
    : presenter_(std::move(presenter)), server_(server) {}

SystemPermissionGate::~SystemPermissionGate() = default;

QCoro::Task<bool> SystemPermissionGate::requestMicrophone(std::optional<std::string> device) {
    // Made at the first probe: an unrestricted client never needs one.
    if (!probes_)
        probes_ = std::make_unique<SerialQueue>(appLabel(".microphone-probe"));
    co_return co_await Permissions::requestMicrophone(std::move(device), server(), *probes_,
                                                      microphoneAnswers_);
}

bool SystemPermissionGate::mayCaptureApplications() {
    return Permissions::mayCaptureApplications(server());
}

void SystemPermissionGate::presentDeniedAlert(Permissions::Kind kind) {
    if (presenter_)
        Permissions::presentDeniedAlert(kind, *presenter_, [] { Permissions::openSoundSettings(); });
}

} // namespace mavolin
