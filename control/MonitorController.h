#pragma once

#include "control/RecorderContext.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace mavolin {

class RecorderSettings;
class SourceCatalog;

// At most one monitor: a meter-only session of the selected source while no
// take runs, restarted a moment after it dies.
//
// Main thread only. Every request gets a generation; a start that finds a
// newer one after a suspension gives way to it, so only the newest request
// ever owns the monitor.
class MonitorController : public QObject {
    Q_OBJECT

public:
    explicit MonitorController(RecorderContext& context, QObject* parent = nullptr);
    ~MonitorController() override;

    // Held weakly; read by update().
    void setModels(RecorderSettings* settings, SourceCatalog* catalog);
    // Brings the monitor in line with the selection; cheap when nothing changed.
    void update();
    // Supersedes any start in flight and stops the running monitor (a take is coming).
    QCoro::Task<> retire();
    // The running monitor, given up for a take to go on from (null when none
    // runs): no longer ours, its fatal errors no longer restart anything.
    std::shared_ptr<RecordingSession> takeOver();
    // No monitor starts from now on; one still starting retires.
    void close();
    // After close(): returns when no monitor of ours runs or starts any longer.
    QCoro::Task<> finish();

private:
    std::optional<QString> monitorKey(const std::optional<AudioSource>& source, StereoMixer::Mode mode) const;
    QCoro::Task<> runMonitor(int64_t generation, std::optional<AudioSource> source,
                             std::optional<QString> key, StereoMixer::Mode mode,
                             QPointer<RecorderSettings> settings);
    QCoro::Task<> monitorTask(int64_t generation, std::optional<AudioSource> source,
                              std::optional<QString> key, StereoMixer::Mode mode,
                              QPointer<RecorderSettings> settings);
    // The running part of monitorTask, once the session started.
    // `preRollSeconds`: what the session was told before its start.
    QCoro::Task<> monitorStarted(int64_t generation, std::shared_ptr<RecordingSession> session,
                                 std::optional<QString> key, StereoMixer::Mode mode, int preRollSeconds);
    bool isCurrent(int64_t generation) const;
    QCoro::Task<> stopMonitor();
    void monitorDied(int64_t generation);
    QCoro::Task<> restartMonitorLater(int64_t generation);

    RecorderContext& context_;
    QPointer<RecorderSettings> settings_;
    QPointer<SourceCatalog> catalog_;
    std::shared_ptr<RecordingSession> monitor_;
    std::optional<QString> monitorKey_;
    std::optional<QString> pendingMonitorKey_;
    int64_t monitorGeneration_ = 0;
    bool closed_ = false;
    // Monitor starts still in flight; shared so that a start outliving its
    // controller can still count itself out.
    std::shared_ptr<int> monitorStarts_ = std::make_shared<int>(0);
};

} // namespace mavolin
