/*
 * Builds the recorder out of a monitor and a take that share one context and one status, and
 * forwards the calls of the user interface to them. The two meet only in the hooks given to the
 * take: it can retire the running monitor or take its session over, and calls back once the
 * recorder is idle so that metering resumes. The catalog's listedChanged signal raises and clears
 * the sound server notice.
 */
#include "control/AudioRecorderManager.h"

#include "control/MonitorController.h"
#include "control/RecorderSettings.h"
#include "control/TakeController.h"
#include "sources/SourceCatalog.h"

#include <utility>

namespace mavolin {

AudioRecorderManager::AudioRecorderManager(QObject* parent) : AudioRecorderManager(Environment{}, parent) {}

AudioRecorderManager::AudioRecorderManager(Environment environment, QObject* parent)
    : QObject(parent), context_(std::move(environment), status_) {
    // The hooks below keep a plain pointer to the monitor, so it has to exist before the take.
    monitor_ = std::make_unique<MonitorController>(context_);
    TakeController::Hooks hooks;
    hooks.retireMonitor = [monitor = monitor_.get()] { return monitor->retire(); };
    hooks.takeOverMonitor = [monitor = monitor_.get()] { return monitor->takeOver(); };
    hooks.idleAgain = [monitor = monitor_.get()] { monitor->update(); };
    take_ = std::make_unique<TakeController>(context_, std::move(hooks));
}

AudioRecorderManager::~AudioRecorderManager() = default;

void AudioRecorderManager::setErrorMessage(const std::optional<QString>& message) {
    status_.setErrorMessage(message);
}

void AudioRecorderManager::setLastRecordingPath(const std::optional<QString>& path) {
    status_.setLastRecordingPath(path);
}

void AudioRecorderManager::setSettings(RecorderSettings* settings) {
    settings_ = settings;
    monitor_->setModels(settings_, catalog_);
}

void AudioRecorderManager::setCatalog(SourceCatalog* catalog) {
    // Without this a replaced catalog would go on raising and clearing the notice beside the new
    // one. A destroyed catalog reads as null here.
    if (catalog_)
        disconnect(catalog_, &SourceCatalog::listedChanged, this, nullptr);
    catalog_ = catalog;
    monitor_->setModels(settings_, catalog_);
    if (!catalog)
        return;
    // A server that was there and went away: the dead meter is explained
    // until the backend finds the server again.
    connect(catalog, &SourceCatalog::listedChanged, this, [this](bool listed) {
        if (listed)
            status_.clearNotice(NoticeKind::soundServer);
        else
            status_.showNotice(NoticeKind::soundServer,
                               QStringLiteral("No sound server answers. Reconnecting…"));
    });
}

void AudioRecorderManager::start(RecorderSettings& settings, SourceCatalog& catalog) {
    take_->start(settings, catalog);
}

void AudioRecorderManager::pause() {
    take_->pause();
}

void AudioRecorderManager::resume() {
    take_->resume();
}

void AudioRecorderManager::addMarker() {
    take_->addMarker();
}

void AudioRecorderManager::stop() {
    take_->stop();
}

QCoro::Task<> AudioRecorderManager::stopAndWait() {
    co_await take_->stopAndWait();
}

QCoro::Task<> AudioRecorderManager::shutdown() {
    QPointer<AudioRecorderManager> self(this);
    // Closed before the take ends: the idleAgain hook calls update(), which would otherwise start
    // a new monitor on the way out.
    monitor_->close();
    co_await take_->shutdown();
    if (!self)
        co_return;
    co_await monitor_->finish();
}

void AudioRecorderManager::revealLastRecording() {
    take_->revealLastRecording();
}

void AudioRecorderManager::updateMonitoring() {
    monitor_->update();
}

} // namespace mavolin
