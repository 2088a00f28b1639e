/*
 * Carries a single take from request to saved file, as a chain of coroutines on the main thread.
 * start() moves the state from idle to starting; the take then either goes on in the monitor's
 * session or opens its own, and both ways meet in takeStarted(), which sets session_ and starts
 * the ticker and the watches. Stopping, shutdown and failures all end through finishTake(), which
 * tears the session down, clears the take and reports where the file went. session_ is the
 * identity of the current take: late reports and answers are compared with it and dropped when
 * they differ. Since the controller may be destroyed during a suspension, the coroutines hold a
 * QPointer to it and test that before they touch members again.
 */
#include "control/TakeController.h"

#include "audio/TakeFile.h"
#include "control/LiveRecorderStatus.h"
#include "control/OneSidedWatch.h"
#include "control/RecorderSettings.h"
#include "control/SilenceWatch.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "core/qt/MainThread.h"
#include "sources/SourceCatalog.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace mavolin {

using recorder::failureOf;
using recorder::failureText;
using recorder::flag;
using recorder::millis;
using recorder::seconds2;
using recorder::sentence;
using NoticeKind = LiveRecorderStatus::NoticeKind;

namespace {

// Selects the file in the desktop's file manager; a desktop without one
// opens the folder instead.
void revealInFileManager(const QString& path) {
    // ShowItems takes URIs, not plain paths, hence the conversion of the path below.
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
    // The call is asynchronous, so a slow file manager does not block the main thread. The
    // application owns the watcher, which deletes itself once the answer is in.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [folder](QDBusPendingCallWatcher* finished) {
                         // An error also covers a desktop where no program offers this service.
                         if (finished->isError())
                             QDesktopServices::openUrl(folder);
                         finished->deleteLater();
                     });
}

} // namespace

// retireMonitor and idleAgain are called without a test, so both must be set; takeOverMonitor may
// be left empty. The context is held by reference and must outlive the controller.
TakeController::TakeController(RecorderContext& context, Hooks hooks, QObject* parent)
    : QObject(parent), context_(context), hooks_(std::move(hooks)) {}

// Coroutines still suspended are not waited for; they find their QPointer null when they resume
// and return.
TakeController::~TakeController() = default;

LiveRecorderStatus& TakeController::status() const {
    return context_.status();
}

// ---- starting

void TakeController::describeTake(CaptureConfiguration& config, const RecorderSettings& settings) {
    // A date: the wall clock, unlike every duration here.
    const QDateTime now = QDateTime::currentDateTime();
    // One time and one resolved title serve both the path and the metadata, so the two cannot
    // disagree when the clock moves on.
    const QString title = settings.resolvedTitle(now);
    config.outputPath = std::filesystem::path(settings.outputPath(title, now).toStdString());
    config.fallbackFolder = std::filesystem::path(RecorderSettings::defaultOutputFolder().toStdString());
    config.preset = settings.preset();
    config.title = title.toStdString();
    config.comment = settings.notes().toStdString();
}

void TakeController::start(RecorderSettings& settings, SourceCatalog& catalog) {
    if (status().state() != State::idle || shuttingDown_)
        return;
    auto source = catalog.source(settings.selectedSourceID());
    if (!source) {
        status().setErrorMessage(QStringLiteral("Choose a source to record first."));
        return;
    }
    // Set before the coroutine begins, so a second start() finds the state no longer idle and
    // returns.
    status().setState(State::starting);
    begin(*source, QPointer<RecorderSettings>(&settings));
}

QCoro::Task<> TakeController::begin(AudioSource source, QPointer<RecorderSettings> settings) {
    QPointer<TakeController> self(this);
    // Nobody awaits begin(), so a failure of the whole start has to be caught and shown here.
    // Refusals that beginTake() reports itself, such as a denied microphone, do not arrive as a
    // failure.
    const std::optional<QString> failure =
        co_await failureOf(beginTake(std::move(source), std::move(settings)));
    if (!failure || !self)
        co_return;
    const QString& text = *failure;
    RLog::write([&] { return "record failed: " + text.toStdString(); });
    // A session that got as far as running is ended; its file is kept.
    if (status().hasActiveTake() && session_) {
        co_await finishTake();
        if (!self)
            co_return;
    }
    // When no session got as far as running, this is what takes the state from starting back to
    // idle.
    clearTake();
    status().setErrorMessage(QStringLiteral("Recording could not start: ") + sentence(text));
    hooks_.idleAgain();
}

// Runs straight on from start() until its first co_await, as QCoro tasks start at once, so
// settings still exists for the reads at the top. After a suspension it may be gone, which the
// later steps test for themselves.
QCoro::Task<> TakeController::beginTake(AudioSource source, QPointer<RecorderSettings> settings) {
    QPointer<TakeController> self(this);
    const double t0 = context_.now();
    RLog::write([&] {
        return "record requested: " + source.id.toStdString() + " voip=" + flag(settings->voipEnabled());
    });
    // Without a pre-roll the monitor is not asked for at all. A null monitor means none is
    // running, and the take falls through to a session of its own.
    if (settings->preRollSeconds() > 0 && hooks_.takeOverMonitor) {
        if (auto monitor = hooks_.takeOverMonitor()) {
            co_await continueMonitor(std::move(monitor), std::move(source), std::move(settings), t0);
            co_return;
        }
    }
    co_await hooks_.retireMonitor();
    if (!self)
        co_return;
    RLog::write([&] { return "monitor stopped after " + seconds2(context_.now() - t0) + "s"; });
    co_await startTake(std::move(source), std::move(settings), t0);
}

QCoro::Task<> TakeController::startTake(AudioSource source, QPointer<RecorderSettings> settings,
                                        double requestedAt) {
    QPointer<TakeController> self(this);
    // The take keeps the values read here, whatever the settings do later.
    if (!settings) {
        status().setState(State::idle);
        co_return;
    }
    CaptureConfiguration config =
        context_.configurationFor(source, RecorderContext::modeFor(source, *settings));
    // The answer may take a while, so the controller and the settings are both tested again after
    // it.
    const RecorderContext::MicrophoneAccess access = co_await context_.microphoneAccess(config);
    if (!self || !microphoneAllows(access))
        co_return;
    if (!settings) {
        status().setState(State::idle);
        hooks_.idleAgain();
        co_return;
    }
    // Described only after the wait for the microphone, so the date in the title and path is that
    // of the actual start and not of the request.
    describeTake(config, *settings);

    // Stays local until start() succeeds. takeFailed() compares with session_, so a report during
    // the start ends nothing, and the failure comes back as the result below.
    std::shared_ptr<RecordingSession> session = context_.makeSession(this, takeFailed());
    const std::optional<SessionError> failure = co_await session->start(config);
    if (!self)
        co_return;
    if (failure) {
        takeDidNotStart(*failure);
        co_return;
    }
    takeStarted(session, config, requestedAt, source.name, settings);
}

// Three outcomes: the monitor hands over and becomes the take's session; it declines without an
// error and the take starts anew; or the microphone is refused or the hand-over fails, and the
// start ends. In the last two the monitor is torn down before anything is reported.
QCoro::Task<> TakeController::continueMonitor(std::shared_ptr<RecordingSession> monitor, AudioSource source,
                                              QPointer<RecorderSettings> settings, double requestedAt) {
    using Access = RecorderContext::MicrophoneAccess;
    QPointer<TakeController> self(this);
    // Left as it is when the hand-over is not tried, so it then reads as declined, without a
    // failure.
    HandOverResult handed;
    Access access = Access::granted;
    if (settings) {
        CaptureConfiguration config =
            context_.configurationFor(source, RecorderContext::modeFor(source, *settings));
        // Granted already, or the monitor would not run; asked all the same, as a take asks.
        access = co_await context_.microphoneAccess(config);
        if (!self)
            co_return;
        if (access == Access::granted && settings) {
            describeTake(config, *settings);
            handed = co_await monitor->handOver(config,
                                                RecorderContext::fatalHandler(this, monitor, takeFailed()));
            if (!self)
                co_return;
            if (handed.handedOver) {
                takeStarted(monitor, config, requestedAt, source.name, settings, handed.preRollSeconds);
                co_return;
            }
        }
    }
    // Stopped like any monitor before a take, which then starts as without a pre-roll.
    RLog::write([] { return std::string("monitor not handed over; the take starts anew"); });
    co_await monitor->teardown(Discard::no);
    if (!self)
        co_return;
    RLog::write([&] { return "monitor stopped after " + seconds2(context_.now() - requestedAt) + "s"; });
    // Judged only now, so the monitor is already stopped when an alert opens. Settings that
    // vanished before the question leave access at granted; startTake() then finds them null and
    // goes back to idle.
    if (!microphoneAllows(access))
        co_return;
    if (handed.failure) {
        takeDidNotStart(*handed.failure);
        co_return;
    }
    co_await startTake(std::move(source), std::move(settings), requestedAt);
}

// Builds the handler given to a session. The comparison of pointers, not just the state, is what
// keeps an old session from stopping the take that followed it.
RecorderContext::FatalReport TakeController::takeFailed() {
    return [this](const std::shared_ptr<RecordingSession>& reporting, const SessionError& error) {
        // Only the running take's own session may end it: a late report
        // from an earlier take's session is stale.
        if (status().hasActiveTake() && reporting && reporting == session_)
            stopAfterFailure(error);
    };
}

// On a refusal this does the whole return to idle, message and idleAgain included, so callers only
// have to return. The state changes before the modal alert, whose event loop may run other code
// and even destroy the controller.
bool TakeController::microphoneAllows(RecorderContext::MicrophoneAccess access) {
    using Access = RecorderContext::MicrophoneAccess;
    if (access == Access::granted)
        return true;
    QPointer<TakeController> self(this);
    status().setState(State::idle);
    if (access == Access::denied)
        context_.permissions().presentDeniedAlert(Permissions::Kind::microphone); // modal
    else
        status().setErrorMessage(QStringLiteral("No audio input device is available."));
    if (self)
        hooks_.idleAgain();
    return false;
}

// For a start that ended with an error from the session. session_ was not set and no ticker or
// watch was started, so setting the state is enough and clearTake() is not needed.
void TakeController::takeDidNotStart(const SessionError& failure) {
    QPointer<TakeController> self(this);
    RLog::write([&] { return "record failed: " + failure.description.toStdString(); });
    status().setState(State::idle);
    if (failure.kind == SessionError::Kind::applicationAudioDenied) {
        context_.permissions().presentDeniedAlert(Permissions::Kind::applicationAudio); // modal
        if (!self)
            return;
    } else {
        status().setErrorMessage(failure.description);
    }
    hooks_.idleAgain();
}

void TakeController::takeStarted(const std::shared_ptr<RecordingSession>& session,
                                 const CaptureConfiguration& config, double requestedAt,
                                 const QString& sourceName, QPointer<RecorderSettings> settings,
                                 std::optional<double> preRollSeconds) {
    // Application and voip takes both capture an application, so a successful start of either
    // shows that its audio could be opened.
    if (config.mode != StereoMixer::Mode::microphone)
        context_.applicationAudioWorked();
    const bool tap = session->usesProcessTap();
    const RecorderEnvironment& env = context_.env();
    auto watch = std::make_shared<SilenceWatch>(
        status(), SilenceWatch::Take{config.mode, sourceName, std::move(settings)}, env.verifyDelay,
        env.verifyInterval);
    QPointer<TakeController> self(this);
    // The watches end when this answers false: controller gone, another session in place, or no
    // active take. The captured pointer also keeps the session alive, so a later one cannot get
    // the same address and pass for it.
    auto running = [self, session] {
        return self && self->session_ == session && self->status().hasActiveTake();
    };
    // Started before session_ is set, which works because run() sleeps before it first asks
    // running().
    SilenceWatch::run(std::move(watch), session, running);
    if (config.mode == StereoMixer::Mode::voip)
        OneSidedWatch::run(std::make_shared<OneSidedWatch>(status(), sourceName, env.oneSidedQuiet), session,
                           env.clock, env.verifyInterval, running);
    RLog::write([&] {
        return "recording started after " + seconds2(context_.now() - requestedAt) + "s (tap=" + flag(tap) +
               ")" + (preRollSeconds ? ", pre-roll " + fixedText(*preRollSeconds, 1) + " s" : std::string());
    });
    // The session and the clock are in place before the state says recording, so a listener that
    // reacts by calling pause() or addMarker() finds them set.
    session_ = session;
    accumulated_ = 0;
    startedAt_ = context_.now();
    status().setElapsed(0);
    status().setState(State::recording);
    startTicker();
    watchTake(config);
}

// ---- while it runs

void TakeController::watchTake(const CaptureConfiguration& config) {
    // Ends the previous watch first, which also takes its two notices away.
    endTakeWatch();
    if (!config.outputPath)
        return;
    takePath_ = QString::fromStdString(config.outputPath->string());
    takeFolderChanged_ = false;
    QPointer<TakeController> self(this);
    // Reports are posted and may arrive after their watch has ended. For a first take,
    // endTakeWatch() makes the generation 1 and this makes it 2; ending the take makes it 3, and a
    // report still queued with 2 is dropped.
    const std::uint64_t generation = ++takeWatchGeneration_;
    takeWatch_ = std::make_unique<TakeWatch>(*config.outputPath, config.preset, config.fallbackFolder,
                                             context_.env().freeSpace, context_.env().takeWatchInterval,
                                             [self, generation](const TakeWatch::Notices& notices) {
                                                 postToMainThread([self, generation, notices] {
                                                     if (!self || self->takeWatchGeneration_ != generation)
                                                         return;
                                                     self->takeWatchReported(notices);
                                                 });
                                             });
}

void TakeController::takeWatchReported(const TakeWatch::Notices& notices) {
    // Stays set once a folder notice has come, even if a later report has none and clears it:
    // takeEnded() wants to know whether the folder changed at any time.
    takeFolderChanged_ = takeFolderChanged_ || notices.folder.has_value();
    for (auto [kind, text] : {std::pair{NoticeKind::outputFolder, notices.folder},
                              std::pair{NoticeKind::diskSpace, notices.space}}) {
        if (text)
            status().showNotice(kind, *text);
        else
            status().clearNotice(kind);
    }
}

void TakeController::endTakeWatch() {
    // Counted up even if no watch is running, so reports already queued are void from here on.
    ++takeWatchGeneration_;
    takeWatch_.reset();
    status().clearNotice(NoticeKind::outputFolder);
    status().clearNotice(NoticeKind::diskSpace);
}

void TakeController::startTicker() {
    stopTicker();
    ticker_ = new QTimer(this);
    ticker_->setTimerType(Qt::PreciseTimer);
    ticker_->setInterval(millis(context_.env().tickerInterval));
    // Only refreshes the display; the time itself comes from the clock, so late or missed ticks
    // add no error. During a pause startedAt_ is empty and the shown time stands still.
    connect(ticker_, &QTimer::timeout, this, [this] {
        if (startedAt_)
            status().setElapsed(accumulated_ + (context_.now() - *startedAt_));
    });
    ticker_->start();
}

void TakeController::stopTicker() {
    if (!ticker_)
        return;
    ticker_->stop();
    // Deleted later, so the ticker may be stopped from within its own timeout signal.
    ticker_->deleteLater();
    ticker_ = nullptr;
}

// Banks the time since the last start or resume. After 10 s recorded, a pause of any length and 5
// s more, accumulated_ is 10 and the running part 5, so 15 s are shown.
void TakeController::pause() {
    if (status().state() != State::recording || !session_)
        return;
    session_->setPaused(true);
    if (startedAt_)
        accumulated_ += context_.now() - *startedAt_;
    startedAt_.reset();
    status().setElapsed(accumulated_);
    status().setState(State::paused);
}

void TakeController::resume() {
    if (status().state() != State::paused || !session_)
        return;
    session_->setPaused(false);
    // Only the start of the running part is new; accumulated_ keeps what came before the pause.
    startedAt_ = context_.now();
    status().setState(State::recording);
}

void TakeController::addMarker() {
    if (!status().hasActiveTake() || !session_)
        return;
    markTake(session_);
}

// Takes the session by value, so it lives until the answer is in, even if the take ends meanwhile.
// An empty answer means no marker was set, and the count stays.
QCoro::Task<> TakeController::markTake(std::shared_ptr<RecordingSession> session) {
    QPointer<TakeController> self(this);
    const std::optional<RecordingSession::Marker> marker = co_await session->addMarker();
    // A late answer from an ended take's session belongs to no take now.
    if (!self || !marker || session != session_)
        co_return;
    RLog::write(
        [&] { return "marker " + std::to_string(marker->number) + " at " + markerTime(marker->frame); });
    status().setMarkerCount(static_cast<int>(marker->number));
}

// Negative input counts as zero. Adding half the rate before dividing rounds to nearest: at 48
// kHz, 72024 frames are 1500.5 ms and give 00:00:01.501. Hours are not wrapped, so 180000000
// frames give 01:02:30.000 and very long files simply get more digits.
std::string TakeController::markerTime(std::int64_t frames) {
    // To the nearest millisecond, as players show the file's chapters.
    const std::int64_t millis = (std::max<std::int64_t>(frames, 0) * 1000 + TakeFile::markerFrameRate / 2) /
                                TakeFile::markerFrameRate;
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(millis / 3600000), static_cast<long long>(millis / 60000 % 60),
                  static_cast<long long>(millis / 1000 % 60), static_cast<long long>(millis % 1000));
    return text.data();
}

// ---- the end

void TakeController::stop() {
    if (!status().hasActiveTake())
        return;
    // Not awaited: the coroutine runs at once up to its first suspension, and the rest of the
    // ending follows from the event loop.
    stopAndWait();
}

QCoro::Task<> TakeController::stopAndWait() {
    co_await finishTake();
}

QCoro::Task<> TakeController::shutdown() {
    QPointer<TakeController> self(this);
    // Set before the wait, so start() refuses new takes while an earlier one comes to its end.
    shuttingDown_ = true;
    // A take being started is not cut short. It turns into recording, which finishTake() then
    // ends, or into idle, where finishTake() has nothing to do.
    while (status().state() == State::starting || status().state() == State::stopping) {
        co_await qCoro(&status(), &RecorderStatus::stateChanged);
        if (!self)
            co_return;
    }
    co_await finishTake();
}

// session_ goes first, so running() and late marker answers no longer match. The idle state comes
// last, when the time, the count and the notices are already reset. takePath_ and
// takeFolderChanged_ are left alone, because takeEnded() reads them afterwards.
void TakeController::clearTake() {
    session_.reset();
    SilenceWatch::clearNotices(status());
    OneSidedWatch::clear(status());
    stopTicker();
    endTakeWatch();
    startedAt_.reset();
    accumulated_ = 0;
    status().setElapsed(0);
    status().setMarkerCount(0);
    status().setState(State::idle);
}

// Turns an exception from the teardown into a returned error, after bringing the status back to
// idle, so the callers need no handler of their own. An empty result means finished, nothing to
// finish, or controller gone.
QCoro::Task<std::optional<SessionError>> TakeController::finishTake() {
    QPointer<TakeController> self(this);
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
    clearTake();
    SessionError error{QStringLiteral("The recording could not be finished: ") + sentence(text)};
    status().setErrorMessage(error.description);
    hooks_.idleAgain();
    co_return error;
}

QCoro::Task<std::optional<SessionError>> TakeController::teardownTake() {
    // Makes a call without an active take harmless, which shutdown() relies on when the state is
    // idle.
    if (!status().hasActiveTake() || !session_)
        co_return std::nullopt;
    QPointer<TakeController> self(this);
    status().setState(State::stopping);
    stopTicker();
    // Before the file is finished: its ordinary copy replaces it.
    endTakeWatch();
    // The local copy keeps the session alive through the teardown, whatever happens to session_
    // meanwhile.
    auto session = session_;
    TeardownResult result = co_await session->teardown(Discard::no);
    if (!self)
        co_return std::nullopt;
    // Cleared before the result is shown, so messages about the file appear in the idle state.
    // idleAgain comes last, once the take has let go of its session and its outcome is recorded.
    clearTake();
    std::optional<SessionError> failure = takeEnded(result);
    hooks_.idleAgain();
    co_return failure;
}

std::optional<SessionError> TakeController::takeEnded(const TeardownResult& result) {
    // Forgotten first, so a failed take cannot leave the place of an earlier file behind for
    // stopAfterFailure() to name.
    savedElsewhere_.reset();
    const auto* file = std::get_if<QString>(&result);
    if (!file) {
        const SessionError& failure = std::get<SessionError>(result);
        status().setErrorMessage(failure.description);
        return failure;
    }
    status().setLastRecordingPath(*file);
    // Only folders are compared: a take made in folder A and finished in B counts as saved
    // elsewhere, while another file name within A does not. The flag also covers a change the
    // watch reported even if the final folder matches.
    if (takeFolderChanged_ ||
        (takePath_ && QFileInfo(*file).absolutePath() != QFileInfo(*takePath_).absolutePath()))
        savedElsewhere_ = *file;
    if (savedElsewhere_)
        status().setErrorMessage(
            QStringLiteral("The output folder changed while recording: the recording was saved as ") + *file +
            QStringLiteral("."));
    return std::nullopt;
}

// The error is taken by value, since the reference given to the failure handler need not last
// until the teardown is done.
QCoro::Task<> TakeController::stopAfterFailure(SessionError error) {
    QPointer<TakeController> self(this);
    RLog::write([&] { return "recording failed: " + error.description.toStdString(); });
    auto finishing = co_await finishTake();
    if (!self)
        co_return;
    // Only claim that audio was saved when the file really was finished. The
    // capture's own texts already end in a period.
    QString message = QStringLiteral("Recording stopped: ") + sentence(error.description);
    // finishing holds the teardown's own error. Without one the file is in, and savedElsewhere_,
    // set by takeEnded() just before, decides whether its path is named.
    if (finishing)
        message += QStringLiteral(" ") + finishing->description;
    else if (savedElsewhere_)
        message +=
            QStringLiteral(" Audio captured so far was saved as ") + *savedElsewhere_ + QStringLiteral(".");
    else
        message += QStringLiteral(" Audio captured so far was saved.");
    // Replaces whatever finishTake() showed, so its outcome is repeated in this text together with
    // the reason for the stop.
    status().setErrorMessage(message);
}

void TakeController::revealLastRecording() {
    const std::optional<QString> path = status().lastRecordingPath();
    if (!path)
        return;
    // Checked at each call, because the file may have been moved or deleted since the take ended.
    if (QFileInfo(*path).isFile()) {
        if (context_.env().revealFile)
            context_.env().revealFile(*path);
        else
            revealInFileManager(*path);
        return;
    }
    status().setErrorMessage(QStringLiteral("The last recording was moved or deleted."));
    // With the path forgotten, a further call returns early instead of showing the message again.
    status().setLastRecordingPath(std::nullopt);
}

} // namespace mavolin
