#include "control/AudioRecorderManager.h"

#include "control/RecorderSettings.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "core/qt/MainThread.h"
#include "sources/AudioDevices.h"
#include "sources/SourceCatalog.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace mavolin {

namespace {

// The same in every locale: "0.17", never "0,17".
std::string seconds2(double seconds) {
    return fixedText(seconds, 2);
}

// The text of whatever a task threw, for the log and the user.
QString failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Awaits `task`; answers the text of what it threw, if it threw.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return failureText(std::current_exception());
    }
    co_return std::nullopt;
}

// "…: text." with exactly one period at the end.
QString sentence(QString text) {
    text = text.trimmed();
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// Selects the file in the desktop's file manager; a desktop without one
// opens the folder instead.
void revealInFileManager(const QString& path) {
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto bus = QDBusConnection::sessionBus();
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [folder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError())
                             QDesktopServices::openUrl(folder);
                         finished->deleteLater();
                     });
}

} // namespace

// What the silence checks of one take know between two checks.
struct AudioRecorderManager::SilenceWatch {
    StereoMixer::Mode mode = StereoMixer::Mode::application;
    QString name;      // the source as the menu names it
    QString storeFile; // where "audioCaptureConfirmed" is kept
    double at = 0;     // seconds into the take of the check running now
    bool checked = false;
    bool applicationHeard = false;
    bool microphoneHeard = false;
    // Seconds into the take since when the application has played while nothing reached us.
    std::optional<double> playingSilentSince;
};

AudioRecorderManager::AudioRecorderManager(QObject* parent) : AudioRecorderManager(Environment{}, parent) {}

AudioRecorderManager::AudioRecorderManager(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    clock_ = env_.clock ? env_.clock : systemClock();
    if (!env_.makeSession)
        env_.makeSession = captureSessionFactory();
    permissions_ = env_.permissions ? env_.permissions : std::make_shared<SystemPermissionGate>(nullptr);
    if (!env_.revealFile)
        env_.revealFile = &revealInFileManager;
    meter_ = std::make_shared<LevelMeter>();
}

AudioRecorderManager::~AudioRecorderManager() = default;

// ---- published properties

void AudioRecorderManager::setState(State state) {
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged(state);
}

void AudioRecorderManager::setElapsed(double seconds) {
    if (elapsed_ == seconds)
        return;
    elapsed_ = seconds;
    emit elapsedChanged(seconds);
}

void AudioRecorderManager::setLastRecordingPath(const std::optional<QString>& path) {
    if (lastRecordingPath_ == path)
        return;
    lastRecordingPath_ = path;
    emit lastRecordingPathChanged(path);
}

void AudioRecorderManager::setIsMonitoring(bool monitoring) {
    if (isMonitoring_ == monitoring)
        return;
    isMonitoring_ = monitoring;
    emit isMonitoringChanged(monitoring);
}

void AudioRecorderManager::setErrorMessage(const std::optional<QString>& message) {
    if (errorMessage_ == message)
        return;
    errorMessage_ = message;
    emit errorMessageChanged(message);
}

void AudioRecorderManager::setDebugNeedlePosition(const std::optional<double>& position) {
    if (debugNeedlePosition_ == position)
        return;
    debugNeedlePosition_ = position;
    emit debugNeedlePositionChanged(position);
}

void AudioRecorderManager::showNotice(NoticeKind kind, const QString& text) {
    std::erase_if(notices_, [kind](const auto& notice) { return notice.first == kind; });
    notices_.emplace_back(kind, text);
    if (notice_ == text)
        return;
    notice_ = text;
    RLog::write([&] { return "notice: " + text.toStdString(); });
    emit noticeChanged(notice_);
}

void AudioRecorderManager::clearNotice(NoticeKind kind) {
    const auto standing = std::find_if(notices_.begin(), notices_.end(),
                                       [kind](const auto& notice) { return notice.first == kind; });
    if (standing == notices_.end())
        return;
    RLog::write([&] { return "notice cleared: " + standing->second.toStdString(); });
    notices_.erase(standing);
    std::optional<QString> shown;
    if (!notices_.empty())
        shown = notices_.back().second;
    if (shown == notice_)
        return;
    notice_ = std::move(shown);
    emit noticeChanged(notice_);
}

QString AudioRecorderManager::clockText(double seconds) {
    const long long s = static_cast<long long>(seconds);
    const long long hours = s / 3600;
    const long long minutes = s / 60 - hours * 60;
    return QString::asprintf("%02lld:%02lld:%02lld", hours, minutes, s % 60);
}

QString AudioRecorderManager::elapsedString() const {
    return clockText(elapsed_);
}

void AudioRecorderManager::setSettings(RecorderSettings* settings) {
    settings_ = settings;
    if (settings)
        storeFile_ = settings->storeFile();
}

void AudioRecorderManager::setCatalog(SourceCatalog* catalog) {
    if (catalog_)
        disconnect(catalog_, &SourceCatalog::listedChanged, this, nullptr);
    catalog_ = catalog;
    if (!catalog)
        return;
    // A server that was there and went away: the dead meter is explained
    // until the backend finds the server again.
    connect(catalog, &SourceCatalog::listedChanged, this, [this](bool listed) {
        if (listed)
            clearNotice(NoticeKind::soundServer);
        else
            showNotice(NoticeKind::soundServer, QStringLiteral("No sound server answers. Reconnecting…"));
    });
}

AudioServer& AudioRecorderManager::server() const {
    return env_.server ? *env_.server : audioServer();
}

// ---- the take

StereoMixer::Mode AudioRecorderManager::modeFor(const AudioSource& source, const RecorderSettings& settings) {
    if (source.deviceKind())
        return StereoMixer::Mode::microphone;
    return settings.voipEnabled() ? StereoMixer::Mode::voip : StereoMixer::Mode::application;
}

CaptureConfiguration AudioRecorderManager::configurationFor(const AudioSource& source,
                                                            StereoMixer::Mode mode) const {
    CaptureConfiguration config;
    config.mode = mode;
    if (const auto* device = source.deviceKind()) {
        // Only a device that is there now; the take opens it by its name.
        if (AudioDevices::deviceID(device->uid.toStdString(), server()))
            config.micDeviceUID = device->uid.toStdString();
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

void AudioRecorderManager::describeTake(CaptureConfiguration& config, const RecorderSettings& settings) {
    // A date: the wall clock, unlike every duration here.
    const QDateTime now = QDateTime::currentDateTime();
    const QString title = settings.resolvedTitle(now);
    config.outputPath = std::filesystem::path(settings.outputPath(title, now).toStdString());
    config.fallbackFolder = std::filesystem::path(RecorderSettings::defaultOutputFolder().toStdString());
    config.preset = settings.preset();
    config.title = title.toStdString();
    config.comment = settings.notes().toStdString();
}

void AudioRecorderManager::start(RecorderSettings& settings, SourceCatalog& catalog) {
    if (state_ != State::idle || shuttingDown_)
        return;
    storeFile_ = settings.storeFile();
    auto source = catalog.source(settings.selectedSourceID());
    if (!source) {
        setErrorMessage(QStringLiteral("Choose a source to record first."));
        return;
    }
    setState(State::starting);
    begin(*source, QPointer<RecorderSettings>(&settings));
}

QCoro::Task<> AudioRecorderManager::begin(AudioSource source, QPointer<RecorderSettings> settings) {
    QPointer<AudioRecorderManager> self(this);
    const std::optional<QString> failure =
        co_await failureOf(beginTake(std::move(source), std::move(settings)));
    if (!failure || !self)
        co_return;
    const QString& text = *failure;
    RLog::write([&] { return "record failed: " + text.toStdString(); });
    // A session that got as far as running is ended; its file is kept.
    if (hasActiveTake() && session_) {
        co_await finishTake();
        if (!self)
            co_return;
    }
    session_.reset();
    clearSilenceNotices();
    stopTicker();
    startedAt_.reset();
    setState(State::idle);
    setErrorMessage(QStringLiteral("Recording could not start: ") + sentence(text));
    updateMonitoring();
}

QCoro::Task<> AudioRecorderManager::beginTake(AudioSource source, QPointer<RecorderSettings> settings) {
    QPointer<AudioRecorderManager> self(this);
    const double t0 = now();
    RLog::write([&] {
        return "record requested: " + source.id.toStdString() + " voip=" + flag(settings->voipEnabled());
    });
    ++monitorGeneration_;
    pendingMonitorKey_.reset();
    co_await stopMonitor();
    if (!self)
        co_return;
    RLog::write([&] { return "monitor stopped after " + seconds2(now() - t0) + "s"; });

    // The take keeps the values read here, whatever the settings do later.
    if (!settings) {
        setState(State::idle);
        co_return;
    }
    CaptureConfiguration config = configurationFor(source, modeFor(source, *settings));
    const MicrophoneAccess access = co_await microphoneAccess(config);
    if (!self)
        co_return;
    if (access != MicrophoneAccess::granted) {
        setState(State::idle);
        if (access == MicrophoneAccess::denied)
            permissions_->presentDeniedAlert(Permissions::Kind::microphone); // modal
        else
            setErrorMessage(QStringLiteral("No audio input device is available."));
        if (self)
            updateMonitoring();
        co_return;
    }
    if (!settings) {
        setState(State::idle);
        updateMonitoring();
        co_return;
    }
    describeTake(config, *settings);

    std::shared_ptr<RecordingSession> session =
        makeSession([](AudioRecorderManager& manager, const std::shared_ptr<RecordingSession>& reporting,
                       const SessionError& error) {
            // Only the running take's own session may end it: a late report
            // from an earlier take's session is stale.
            if (manager.hasActiveTake() && reporting && reporting == manager.session_)
                manager.handleStreamFailure(error);
        });
    const std::optional<SessionError> failure = co_await session->start(config);
    if (!self)
        co_return;
    if (failure) {
        takeDidNotStart(*failure);
        co_return;
    }
    takeStarted(session, config, t0, source.name);
}

void AudioRecorderManager::takeDidNotStart(const SessionError& failure) {
    QPointer<AudioRecorderManager> self(this);
    RLog::write([&] { return "record failed: " + failure.description.toStdString(); });
    setState(State::idle);
    if (failure.kind == SessionError::Kind::applicationAudioDenied) {
        permissions_->presentDeniedAlert(Permissions::Kind::applicationAudio); // modal
        if (!self)
            return;
    } else {
        setErrorMessage(failure.description);
    }
    updateMonitoring();
}

void AudioRecorderManager::takeStarted(const std::shared_ptr<RecordingSession>& session,
                                       const CaptureConfiguration& config, double requestedAt,
                                       const QString& sourceName) {
    if (config.mode != StereoMixer::Mode::microphone)
        applicationAudioConfirmed_ = true;
    const bool tap = session->usesProcessTap();
    auto watch = std::make_shared<SilenceWatch>();
    watch->mode = config.mode;
    watch->name = sourceName;
    watch->storeFile = storeFile_;
    watchSilence(session, std::move(watch));
    RLog::write([&] {
        return "recording started after " + seconds2(now() - requestedAt) + "s (tap=" + flag(tap) + ")";
    });
    session_ = session;
    accumulated_ = 0;
    startedAt_ = now();
    setElapsed(0);
    setState(State::recording);
    startTicker();
    watchTake(config);
}

void AudioRecorderManager::watchTake(const CaptureConfiguration& config) {
    endTakeWatch();
    if (!config.outputPath)
        return;
    takePath_ = QString::fromStdString(config.outputPath->string());
    takeFolderChanged_ = false;
    QPointer<AudioRecorderManager> self(this);
    const std::uint64_t generation = ++takeWatchGeneration_;
    takeWatch_ = std::make_unique<TakeWatch>(
        *config.outputPath, config.preset, config.fallbackFolder, env_.freeSpace, env_.takeWatchInterval,
        [self, generation](const TakeWatch::Notices& notices) {
            postToMainThread([self, generation, notices] {
                if (!self || self->takeWatchGeneration_ != generation)
                    return;
                using Kind = NoticeKind;
                self->takeFolderChanged_ = self->takeFolderChanged_ || notices.folder.has_value();
                for (auto [kind, text] : {std::pair{Kind::outputFolder, notices.folder},
                                          std::pair{Kind::diskSpace, notices.space}}) {
                    if (text)
                        self->showNotice(kind, *text);
                    else
                        self->clearNotice(kind);
                }
            });
        });
}

void AudioRecorderManager::endTakeWatch() {
    ++takeWatchGeneration_;
    takeWatch_.reset();
    clearNotice(NoticeKind::outputFolder);
    clearNotice(NoticeKind::diskSpace);
}

QCoro::Task<AudioRecorderManager::MicrophoneAccess>
AudioRecorderManager::microphoneAccess(const CaptureConfiguration& config) {
    if (config.mode == StereoMixer::Mode::application)
        co_return MicrophoneAccess::granted;
    // Into a variable: GCC 12 resumes a dangling frame for a co_await inside an if condition.
    const bool granted = co_await permissions_->requestMicrophone(config.micDeviceUID);
    if (!granted)
        co_return MicrophoneAccess::denied;
    co_return config.micDeviceUID ? MicrophoneAccess::granted : MicrophoneAccess::noInput;
}

std::shared_ptr<RecordingSession> AudioRecorderManager::makeSession(FatalReport onFatal) {
    std::shared_ptr<RecordingSession> session = env_.makeSession(meter_);
    std::weak_ptr<RecordingSession> weakSession = session;
    QPointer<AudioRecorderManager> self(this);
    session->setOnFatalError([self, weakSession, onFatal = std::move(onFatal)](const SessionError& error) {
        postToMainThread([self, weakSession, onFatal, error] {
            if (self)
                onFatal(*self, weakSession.lock(), error);
        });
    });
    return session;
}

bool AudioRecorderManager::mayMonitorApplications(const CaptureConfiguration& config) {
    // Until a take proved it, only a stored or a known permission lets an
    // application monitor start without the user asking for it.
    return config.mode == StereoMixer::Mode::microphone || applicationAudioConfirmed_ ||
           audioCaptureConfirmed() || permissions_->mayCaptureApplications();
}

void AudioRecorderManager::startTicker() {
    stopTicker();
    ticker_ = new QTimer(this);
    ticker_->setTimerType(Qt::PreciseTimer);
    ticker_->setInterval(millis(env_.tickerInterval));
    connect(ticker_, &QTimer::timeout, this, [this] {
        if (startedAt_)
            setElapsed(accumulated_ + (now() - *startedAt_));
    });
    ticker_->start();
}

void AudioRecorderManager::stopTicker() {
    if (!ticker_)
        return;
    ticker_->stop();
    ticker_->deleteLater();
    ticker_ = nullptr;
}

void AudioRecorderManager::pause() {
    if (state_ != State::recording || !session_)
        return;
    session_->setPaused(true);
    if (startedAt_)
        accumulated_ += now() - *startedAt_;
    startedAt_.reset();
    setElapsed(accumulated_);
    setState(State::paused);
}

void AudioRecorderManager::resume() {
    if (state_ != State::paused || !session_)
        return;
    session_->setPaused(false);
    startedAt_ = now();
    setState(State::recording);
}

void AudioRecorderManager::stop() {
    if (!hasActiveTake())
        return;
    stopAndWait();
}

QCoro::Task<> AudioRecorderManager::stopAndWait() {
    co_await finishTake();
}

QCoro::Task<> AudioRecorderManager::shutdown() {
    QPointer<AudioRecorderManager> self(this);
    shuttingDown_ = true;
    // A monitor still starting finds itself superseded and retires.
    ++monitorGeneration_;
    pendingMonitorKey_.reset();
    while (state_ == State::starting || state_ == State::stopping) {
        co_await qCoro(this, &AudioRecorderManager::stateChanged);
        if (!self)
            co_return;
    }
    co_await finishTake();
    if (!self)
        co_return;
    co_await stopMonitor();
    const auto starts = monitorStarts_;
    // A start cannot be cancelled inside the server; it tears its session down
    // as soon as it returns. A monitor has no file to lose, so a server that
    // never answers holds the way out for 5 s at most.
    for (int waited = 0; *starts > 0 && waited < 250; ++waited)
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
}

QCoro::Task<std::optional<SessionError>> AudioRecorderManager::finishTake() {
    QPointer<AudioRecorderManager> self(this);
    std::exception_ptr failure;
    try {
        co_return co_await teardownTake();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    const QString text = failureText(failure);
    RLog::write([&] { return "stop failed: " + text.toStdString(); });
    session_.reset();
    clearSilenceNotices();
    stopTicker();
    endTakeWatch();
    startedAt_.reset();
    accumulated_ = 0;
    setElapsed(0);
    setState(State::idle);
    SessionError error{QStringLiteral("The recording could not be finished: ") + sentence(text)};
    setErrorMessage(error.description);
    updateMonitoring();
    co_return error;
}

QCoro::Task<std::optional<SessionError>> AudioRecorderManager::teardownTake() {
    if (!hasActiveTake() || !session_)
        co_return std::nullopt;
    QPointer<AudioRecorderManager> self(this);
    setState(State::stopping);
    stopTicker();
    // Before the file is finished: its ordinary copy replaces it.
    endTakeWatch();
    auto session = session_;
    TeardownResult result = co_await session->teardown(Discard::no);
    if (!self)
        co_return std::nullopt;
    session_.reset();
    clearSilenceNotices();
    startedAt_.reset();
    accumulated_ = 0;
    setElapsed(0);
    setState(State::idle);
    std::optional<SessionError> failure;
    savedElsewhere_.reset();
    if (const auto* file = std::get_if<QString>(&result)) {
        setLastRecordingPath(*file);
        if (takeFolderChanged_ ||
            (takePath_ && QFileInfo(*file).absolutePath() != QFileInfo(*takePath_).absolutePath()))
            savedElsewhere_ = *file;
        if (savedElsewhere_)
            setErrorMessage(
                QStringLiteral("The output folder changed while recording: the recording was saved as ") +
                *file + QStringLiteral("."));
    } else {
        failure = std::get<SessionError>(result);
        setErrorMessage(failure->description);
    }
    updateMonitoring();
    co_return failure;
}

void AudioRecorderManager::handleStreamFailure(const SessionError& error) {
    stopAfterFailure(error);
}

QCoro::Task<> AudioRecorderManager::stopAfterFailure(SessionError error) {
    QPointer<AudioRecorderManager> self(this);
    RLog::write([&] { return "recording failed: " + error.description.toStdString(); });
    auto finishing = co_await finishTake();
    if (!self)
        co_return;
    // Only claim that audio was saved when the file really was finished. The
    // capture's own texts already end in a period.
    QString message = QStringLiteral("Recording stopped: ") + sentence(error.description);
    if (finishing)
        message += QStringLiteral(" ") + finishing->description;
    else if (savedElsewhere_)
        message +=
            QStringLiteral(" Audio captured so far was saved as ") + *savedElsewhere_ + QStringLiteral(".");
    else
        message += QStringLiteral(" Audio captured so far was saved.");
    setErrorMessage(message);
}

void AudioRecorderManager::revealLastRecording() {
    if (!lastRecordingPath_)
        return;
    if (QFileInfo(*lastRecordingPath_).isFile()) {
        env_.revealFile(*lastRecordingPath_);
        return;
    }
    setErrorMessage(QStringLiteral("The last recording was moved or deleted."));
    setLastRecordingPath(std::nullopt);
}

// ---- monitoring

std::optional<QString> AudioRecorderManager::monitorKey(const std::optional<AudioSource>& source,
                                                        StereoMixer::Mode mode) const {
    if (!source)
        return std::nullopt;
    const bool voip = mode == StereoMixer::Mode::voip;
    QString key = source->id + QStringLiteral("|") + QLatin1String(flag(voip)) + QStringLiteral("|");
    if (voip) {
        if (auto uid = AudioDevices::defaultInputUID(server()))
            key += QString::fromStdString(*uid);
    }
    return key;
}

void AudioRecorderManager::updateMonitoring() {
    if (state_ != State::idle || shuttingDown_)
        return;
    if (!settings_ || !catalog_)
        return;
    auto source = catalog_->source(settings_->selectedSourceID());
    const StereoMixer::Mode mode = source ? modeFor(*source, *settings_) : StereoMixer::Mode::application;
    auto key = monitorKey(source, mode);
    if (key == monitorKey_ && monitor_)
        return;
    if (key && key == pendingMonitorKey_)
        return;
    // Nothing to meter, nothing running and nothing starting: nothing to do.
    if (!key && !monitor_ && *monitorStarts_ == 0)
        return;
    const int64_t generation = ++monitorGeneration_;
    pendingMonitorKey_ = key;
    RLog::write([&] {
        return "monitor #" + std::to_string(generation) +
               " requested: " + (key ? key->toStdString() : std::string("no source"));
    });
    runMonitor(generation, source, key, mode, settings_);
}

QCoro::Task<> AudioRecorderManager::runMonitor(int64_t generation, std::optional<AudioSource> source,
                                               std::optional<QString> key, StereoMixer::Mode mode,
                                               QPointer<RecorderSettings> settings) {
    QPointer<AudioRecorderManager> self(this);
    const std::optional<QString> failure = co_await failureOf(
        monitorTask(generation, std::move(source), std::move(key), mode, std::move(settings)));
    if (!failure || !self)
        co_return;
    RLog::write(
        [&] { return "monitor #" + std::to_string(generation) + " failed: " + failure->toStdString(); });
    if (generation == monitorGeneration_)
        pendingMonitorKey_.reset();
}

QCoro::Task<> AudioRecorderManager::monitorTask(int64_t generation, std::optional<AudioSource> source,
                                                std::optional<QString> key, StereoMixer::Mode mode,
                                                QPointer<RecorderSettings> settings) {
    QPointer<AudioRecorderManager> self(this);
    struct InFlight {
        std::shared_ptr<int> count;
        explicit InFlight(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
        ~InFlight() { --*count; }
    } inFlight(monitorStarts_);
    // Every way out: only the newest request owns the pending key.
    auto finish = [&] {
        if (self && generation == monitorGeneration_)
            pendingMonitorKey_.reset();
    };
    auto current = [&] { return self && generation == monitorGeneration_ && state_ == State::idle; };

    co_await stopMonitor();
    if (!current() || !source || !key) {
        finish();
        co_return;
    }
    CaptureConfiguration config = configurationFor(*source, mode);
    // The alert waits for a press of record; a monitor just stays off.
    const MicrophoneAccess access = co_await microphoneAccess(config);
    if (!self)
        co_return;
    if (access != MicrophoneAccess::granted || !mayMonitorApplications(config) || !current() || !settings) {
        finish();
        co_return;
    }
    config.preset = settings->preset();

    std::shared_ptr<RecordingSession> session =
        makeSession([generation](AudioRecorderManager& manager, const std::shared_ptr<RecordingSession>&,
                                 const SessionError&) {
            if (manager.monitorGeneration_ == generation)
                manager.monitorDied(generation);
        });
    const double t0 = now();
    auto failure = co_await session->start(config);
    if (!self) {
        // Nobody is left to own it.
        if (!failure)
            co_await session->teardown(Discard::no);
        co_return;
    }
    if (failure) {
        RLog::write([&] {
            return "monitor #" + std::to_string(generation) +
                   " failed: " + failure->description.toStdString();
        });
        finish();
        co_return;
    }
    RLog::write([&] {
        return "monitor #" + std::to_string(generation) + " started in " + seconds2(now() - t0) + "s";
    });
    if (config.mode != StereoMixer::Mode::microphone)
        applicationAudioConfirmed_ = true;
    if (current()) {
        monitor_ = session;
        monitorKey_ = key;
        setIsMonitoring(true);
    } else {
        RLog::write([&] { return "monitor #" + std::to_string(generation) + " superseded, stopping"; });
        co_await session->teardown(Discard::no);
    }
    finish();
}

QCoro::Task<> AudioRecorderManager::stopMonitor() {
    if (!monitor_)
        co_return;
    // Observers see the meter go dark before the teardown suspends.
    auto monitor = std::move(monitor_);
    monitor_.reset();
    monitorKey_.reset();
    setIsMonitoring(false);
    co_await monitor->teardown(Discard::no);
}

void AudioRecorderManager::monitorDied(int64_t generation) {
    if (generation != monitorGeneration_)
        return;
    restartMonitorLater(generation);
}

QCoro::Task<> AudioRecorderManager::restartMonitorLater(int64_t generation) {
    QPointer<AudioRecorderManager> self(this);
    try {
        co_await stopMonitor();
        if (!self)
            co_return;
        co_await QCoro::sleepFor(millis(env_.monitorRestartDelay));
    } catch (const std::exception& error) {
        // Nothing to restart from: the next selection change tries again.
        RLog::write([&] { return std::string("monitor restart failed: ") + error.what(); });
        co_return;
    }
    // A newer request or a take in the meantime has its own monitor plans.
    if (self && generation == monitorGeneration_)
        updateMonitoring();
}

bool AudioRecorderManager::audioCaptureConfirmed() const {
    if (storeFile_.isEmpty())
        return false;
    QSettings store(storeFile_, QSettings::IniFormat);
    // The settings' strict rule: only a stored true counts ("no" is not true).
    return RecorderSettings::storedBool(store.value(kAudioCaptureConfirmedKey)).value_or(false);
}

// ---- silence nobody hears

QCoro::Task<> AudioRecorderManager::watchSilence(std::shared_ptr<RecordingSession> session,
                                                 std::shared_ptr<SilenceWatch> watch) {
    QPointer<AudioRecorderManager> self(this);
    watch->applicationHeard = watch->mode == StereoMixer::Mode::microphone;
    watch->microphoneHeard = watch->mode == StereoMixer::Mode::application;
    co_await QCoro::sleepFor(millis(env_.verifyDelay));
    watch->at = env_.verifyDelay;
    // Each check runs between two sleeps on the main thread: the take cannot end during one.
    while (self && session_ == session && hasActiveTake()) {
        checkSilence(*session, *watch);
        if (watch->applicationHeard && watch->microphoneHeard)
            co_return; // a side that has sounded is never checked again
        co_await QCoro::sleepFor(millis(env_.verifyInterval));
        watch->at += env_.verifyInterval;
    }
}

void AudioRecorderManager::checkSilence(RecordingSession& session, SilenceWatch& watch) {
    const bool first = !watch.checked;
    watch.checked = true;
    const std::string name = watch.name.toStdString();
    if (!watch.applicationHeard) {
        const RecordingSession::SideActivity application = session.applicationActivity();
        if (application.sawSignal) {
            watch.applicationHeard = true;
            // A tap that heard its application proves that capture works here, for later runs too.
            if (session.usesProcessTap() && !watch.storeFile.isEmpty()) {
                QSettings store(watch.storeFile, QSettings::IniFormat);
                store.setValue(kAudioCaptureConfirmedKey, true);
                store.sync();
            }
            clearNotice(NoticeKind::applicationSilent);
            clearNotice(NoticeKind::notPlaying);
        } else if (!session.tapTargetIsPlaying()) {
            watch.playingSilentSince.reset();
            if (!noticeStanding(NoticeKind::notPlaying)) {
                RLog::write([&] {
                    return "take: " + name + " has no running stream on this server " + seconds2(watch.at) +
                           "s into the take";
                });
                clearNotice(NoticeKind::applicationSilent);
                showNotice(NoticeKind::notPlaying, QStringLiteral("%1 is not playing.").arg(watch.name));
            }
        } else {
            // At the first check the side has been silent since the take began;
            // an application that starts later gets the same time to be heard.
            if (!watch.playingSilentSince)
                watch.playingSilentSince = first ? 0.0 : watch.at;
            const bool longEnough = watch.at - *watch.playingSilentSince >= env_.verifyDelay - 1e-6;
            if (longEnough && !noticeStanding(NoticeKind::applicationSilent)) {
                RLog::write([&] {
                    return "take: only digital silence from " + name + " " + seconds2(watch.at) +
                           "s into the take while it plays (" + std::to_string(application.frames) +
                           " frames delivered)";
                });
                clearNotice(NoticeKind::notPlaying);
                showNotice(NoticeKind::applicationSilent,
                           QStringLiteral("No sound is reaching MAVOLIN from %1.").arg(watch.name));
            }
        }
    }
    if (!watch.microphoneHeard) {
        const RecordingSession::SideActivity microphone = session.microphoneActivity();
        if (microphone.sawSignal) {
            watch.microphoneHeard = true;
            clearNotice(NoticeKind::microphoneSilent);
        } else if (!noticeStanding(NoticeKind::microphoneSilent)) {
            RLog::write([&] {
                return "take: only digital silence from the microphone " + seconds2(watch.at) +
                       "s into the take (" + std::to_string(microphone.frames) + " frames delivered)";
            });
            showNotice(NoticeKind::microphoneSilent, QStringLiteral("The microphone is silent."));
        }
    }
}

void AudioRecorderManager::clearSilenceNotices() {
    for (NoticeKind kind :
         {NoticeKind::applicationSilent, NoticeKind::notPlaying, NoticeKind::microphoneSilent})
        clearNotice(kind);
}

bool AudioRecorderManager::noticeStanding(NoticeKind kind) const {
    return std::any_of(notices_.begin(), notices_.end(),
                       [kind](const auto& notice) { return notice.first == kind; });
}

} // namespace mavolin
