#pragma once

#include "control/LiveRecorderStatus.h"
#include "control/RecorderContext.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace mavolin {

class MonitorController;
class RecorderSettings;
class SourceCatalog;
class TakeController;

// The recorder as the panel and the menus use it: at most one take
// (TakeController) and, while none runs, at most one monitor
// (MonitorController), sharing one level meter and publishing one status.
// It only wires the two; each does its own job.
//
// Main thread only.
class AudioRecorderManager : public QObject {
    Q_OBJECT

public:
    using State = RecorderStatus::State;
    using NoticeKind = LiveRecorderStatus::NoticeKind;
    using Environment = RecorderEnvironment;

    explicit AudioRecorderManager(QObject* parent = nullptr);
    explicit AudioRecorderManager(Environment environment, QObject* parent = nullptr);
    ~AudioRecorderManager() override;

    // What the panel and the menus show; observe its change signals.
    const RecorderStatus& status() const { return status_; }
    State state() const { return status_.state(); }
    double elapsed() const { return status_.elapsed(); }
    bool hasActiveTake() const { return status_.hasActiveTake(); }
    bool isMonitoring() const { return status_.isMonitoring(); }
    const std::optional<QString>& lastRecordingPath() const { return status_.lastRecordingPath(); }
    const std::optional<QString>& errorMessage() const { return status_.errorMessage(); }
    const std::optional<QString>& notice() const { return status_.notice(); }
    const std::shared_ptr<LevelMeter>& meter() const { return context_.meter(); }

    // Tells the user something (absent: the alert was dismissed).
    void setErrorMessage(const std::optional<QString>& message);
    // A file finished outside a take (a recovered one) becomes the last recording.
    void setLastRecordingPath(const std::optional<QString>& path);

    // Held weakly; read by updateMonitoring().
    void setSettings(RecorderSettings* settings);
    void setCatalog(SourceCatalog* catalog);

    // Requests a take of the selected source; returns at once.
    void start(RecorderSettings& settings, SourceCatalog& catalog);
    void pause();
    void resume();
    void stop();
    // Sets a marker in the take at its current point, while it records or pauses.
    void addMarker();
    // Ends the active take; returns when the file is finished.
    QCoro::Task<> stopAndWait();
    // The way out of the program: sees a take being started or finished to
    // its end, finishes an active one (whatever the outcome), retires the
    // monitor and starts nothing more. Returns when nothing of ours runs on
    // the sound server any longer.
    QCoro::Task<> shutdown();
    // Shows the last file in the file manager.
    void revealLastRecording();

    // Brings the monitor in line with the selection; cheap when nothing changed.
    void updateMonitoring();

private:
    LiveRecorderStatus status_;
    RecorderContext context_;
    std::unique_ptr<MonitorController> monitor_;
    std::unique_ptr<TakeController> take_; // holds the monitor in its hooks: declared after it
    QPointer<SourceCatalog> catalog_;
    QPointer<RecorderSettings> settings_;
};

} // namespace mavolin
