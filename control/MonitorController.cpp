/*
 * Keeps a capture without a file running for the selected source while the recorder is idle, so
 * that the meter moves. update() compares a key of the wanted source with the running and the
 * pending one, and on a difference starts a task that stops the old session and opens the new.
 * Since that task suspends several times, a generation number tells it after an await whether a
 * newer request, a retirement or a close has overtaken it. A take either retires the monitor or
 * takes over its running session. A session that dies is stopped and requested again after a
 * delay.
 */
#include "control/MonitorController.h"

#include "control/LiveRecorderStatus.h"
#include "control/RecorderSettings.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"

#include <qcoro/qcorotimer.h>

#include <utility>

namespace mavolin {

using recorder::failureOf;
using recorder::flag;
using recorder::millis;
using recorder::seconds2;

MonitorController::MonitorController(RecorderContext& context, QObject* parent)
    : QObject(parent), context_(context) {}

MonitorController::~MonitorController() = default;

void MonitorController::setModels(RecorderSettings* settings, SourceCatalog* catalog) {
    if (settings_ && settings_ != settings)
        disconnect(settings_, &RecorderSettings::preRollSecondsChanged, this, nullptr);
    // Connected only when the object changes: setting a new catalog passes the same settings
    // again, and a second connection would call setPreRoll() twice for one change.
    if (settings && settings != settings_)
        connect(settings, &RecorderSettings::preRollSecondsChanged, this, [this](int seconds) {
            if (monitor_)
                monitor_->setPreRoll(seconds);
        });
    settings_ = settings;
    catalog_ = catalog;
}

// Two selections with equal keys need no restart. In VoIP mode the default input is part of the
// key, so a change of that device gives a new key and thereby a new monitor. No source gives no
// key.
std::optional<QString> MonitorController::monitorKey(const std::optional<AudioSource>& source,
                                                     StereoMixer::Mode mode) const {
    if (!source)
        return std::nullopt;
    const bool voip = mode == StereoMixer::Mode::voip;
    QString key = source->id + QStringLiteral("|") + QLatin1String(flag(voip)) + QStringLiteral("|");
    if (voip) {
        if (auto uid = context_.defaultInputUID())
            key += QString::fromStdString(*uid);
    }
    return key;
}

// Does nothing during a take, after close() or before both models are set. It may be called often,
// since an unchanged key returns early.
void MonitorController::update() {
    if (context_.status().state() != RecorderStatus::State::idle || closed_)
        return;
    if (!settings_ || !catalog_)
        return;
    auto source = catalog_->source(settings_->selectedSourceID());
    const StereoMixer::Mode mode =
        source ? RecorderContext::modeFor(*source, *settings_) : StereoMixer::Mode::application;
    auto key = monitorKey(source, mode);
    if (key == monitorKey_ && monitor_)
        return;
    // The test for a key matters: with no source and nothing pending, two absent values would
    // compare equal, and a monitor still running would never be stopped.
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
    // Not awaited: the task runs on by itself, so runMonitor() has to deal with the failures.
    runMonitor(generation, source, key, mode, settings_);
}

// The generation moves on before the wait, so a monitor still starting finds itself overtaken and
// tears its own session down.
QCoro::Task<> MonitorController::retire() {
    ++monitorGeneration_;
    pendingMonitorKey_.reset();
    co_await stopMonitor();
}

// Hands over the session still running, without a teardown, and forgets it here; from then on the
// caller owns it. Null when no monitor runs.
std::shared_ptr<RecordingSession> MonitorController::takeOver() {
    if (!monitor_)
        return nullptr;
    // As a retirement: whatever was requested or reported before gives way.
    ++monitorGeneration_;
    pendingMonitorKey_.reset();
    std::shared_ptr<RecordingSession> monitor = std::move(monitor_);
    monitor_.reset();
    monitorKey_.reset();
    context_.status().setIsMonitoring(false);
    RLog::write([] { return std::string("monitor handed to the take"); });
    return monitor;
}

void MonitorController::close() {
    closed_ = true;
    // A monitor still starting finds itself superseded and retires.
    ++monitorGeneration_;
    pendingMonitorKey_.reset();
}

QCoro::Task<> MonitorController::finish() {
    co_await stopMonitor();
    // A copy of the shared counter, so the loop below does not touch the controller. 250 waits of
    // 20 ms make up the 5 s.
    const auto starts = monitorStarts_;
    // A start cannot be cancelled inside the server; it tears its session down
    // as soon as it returns. A monitor has no file to lose, so a server that
    // never answers holds the way out for 5 s at most.
    for (int waited = 0; *starts > 0 && waited < 250; ++waited)
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
}

QCoro::Task<> MonitorController::runMonitor(int64_t generation, std::optional<AudioSource> source,
                                            std::optional<QString> key, StereoMixer::Mode mode,
                                            QPointer<RecorderSettings> settings) {
    QPointer<MonitorController> self(this);
    const std::optional<QString> failure = co_await failureOf(
        monitorTask(generation, std::move(source), std::move(key), mode, std::move(settings)));
    if (!failure || !self)
        co_return;
    RLog::write(
        [&] { return "monitor #" + std::to_string(generation) + " failed: " + failure->toStdString(); });
    // With the pending key gone, an update() for the same source can try again. After a newer
    // request the key belongs to that one and stays.
    if (generation == monitorGeneration_)
        pendingMonitorKey_.reset();
}

bool MonitorController::isCurrent(int64_t generation) const {
    return generation == monitorGeneration_ && context_.status().state() == RecorderStatus::State::idle;
}

QCoro::Task<> MonitorController::monitorTask(int64_t generation, std::optional<AudioSource> source,
                                             std::optional<QString> key, StereoMixer::Mode mode,
                                             QPointer<RecorderSettings> settings) {
    QPointer<MonitorController> self(this);
    // Counts the starts under way for finish() and update(). The destructor lowers the count on
    // every exit, exceptions included, and the shared pointer keeps the counter alive if the
    // controller goes first.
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

    // The old session ends before the new one opens. A request without a source comes this far
    // too, and this is how it turns the meter off.
    co_await stopMonitor();
    if (!self || !isCurrent(generation) || !source || !key) {
        finish();
        co_return;
    }
    CaptureConfiguration config = context_.configurationFor(*source, mode);
    // The alert waits for a press of record; a monitor just stays off.
    const RecorderContext::MicrophoneAccess access = co_await context_.microphoneAccess(config);
    if (!self)
        co_return;
    if (access != RecorderContext::MicrophoneAccess::granted || !settings ||
        !context_.mayMonitorApplications(config, *settings) || !isCurrent(generation)) {
        finish();
        co_return;
    }
    config.preset = settings->preset();
    const int preRollSeconds = settings->preRollSeconds();

    // The callback carries the generation, so monitorDied() can tell a failure of this session
    // from one of a session already replaced.
    std::shared_ptr<RecordingSession> session =
        context_.makeSession(this, [this, generation](const std::shared_ptr<RecordingSession>&,
                                                      const SessionError&) { monitorDied(generation); });
    if (preRollSeconds > 0)
        session->setPreRoll(preRollSeconds); // the ring is there from the first block on
    const double t0 = context_.now();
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
        return "monitor #" + std::to_string(generation) + " started in " + seconds2(context_.now() - t0) +
               "s";
    });
    // The pending key is cleared only after monitorKey_ is set, so an update() for the same source
    // in between does not start a second monitor.
    co_await monitorStarted(generation, std::move(session), std::move(key), config.mode, preRollSeconds);
    finish();
}

QCoro::Task<> MonitorController::monitorStarted(int64_t generation, std::shared_ptr<RecordingSession> session,
                                                std::optional<QString> key, StereoMixer::Mode mode,
                                                int preRollSeconds) {
    // Reported even for an overtaken monitor, since its start shows that application audio can be
    // captured.
    if (mode != StereoMixer::Mode::microphone)
        context_.applicationAudioWorked();
    if (isCurrent(generation)) {
        monitor_ = std::move(session);
        monitorKey_ = std::move(key);
        // A change while it started was not told to it.
        if (settings_ && settings_->preRollSeconds() != preRollSeconds)
            monitor_->setPreRoll(settings_->preRollSeconds());
        context_.status().setIsMonitoring(true);
        co_return;
    }
    RLog::write([&] { return "monitor #" + std::to_string(generation) + " superseded, stopping"; });
    // An overtaken session was never stored in monitor_, so it has to be torn down here.
    co_await session->teardown(Discard::no);
}

QCoro::Task<> MonitorController::stopMonitor() {
    if (!monitor_)
        co_return;
    // Observers see the meter go dark before the teardown suspends.
    auto monitor = std::move(monitor_);
    monitor_.reset();
    monitorKey_.reset();
    context_.status().setIsMonitoring(false);
    co_await monitor->teardown(Discard::no);
}

void MonitorController::monitorDied(int64_t generation) {
    // If monitor 3 dies after request 4 was made, its report is dropped.
    if (generation != monitorGeneration_)
        return;
    restartMonitorLater(generation);
}

QCoro::Task<> MonitorController::restartMonitorLater(int64_t generation) {
    QPointer<MonitorController> self(this);
    // monitorDied() does not await this task, so an exception is logged here rather than lost.
    try {
        co_await stopMonitor();
        if (!self)
            co_return;
        co_await QCoro::sleepFor(millis(context_.env().monitorRestartDelay));
    } catch (const std::exception& error) {
        // Nothing to restart from: the next selection change tries again.
        RLog::write([&] { return std::string("monitor restart failed: ") + error.what(); });
        co_return;
    }
    // A newer request or a take in the meantime has its own monitor plans.
    if (self && generation == monitorGeneration_)
        update();
}

} // namespace mavolin
