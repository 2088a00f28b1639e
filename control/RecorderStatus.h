#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace mavolin {

// What the panel and the menus show of the recorder: read-only, with one
// change signal per value, emitted after the new value is in place. The
// recorder keeps a live one; a posed one shows a state without a recorder
// behind it (still pictures, view tests).
//
// Main thread only.
class RecorderStatus : public QObject {
    Q_OBJECT

public:
    enum class State { idle, starting, recording, paused, stopping };
    Q_ENUM(State)

    struct Values {
        State state = State::idle;
        double elapsed = 0;
        std::optional<QString> lastRecordingPath;
        bool isMonitoring = false;
        std::optional<QString> errorMessage;
        // Holds the meter's needle still where a picture wants it.
        std::optional<double> debugNeedlePosition;
        // The notice the panel shows now; absent when there is none.
        std::optional<QString> notice;
        // One side of a VoIP take has gone quiet while the other sounds.
        bool oneSidedCall = false;
        // Markers set in the running take; the timer flashes as it grows.
        int markerCount = 0;
    };

    const Values& values() const { return values_; }
    State state() const { return values_.state; }
    double elapsed() const { return values_.elapsed; }
    const std::optional<QString>& lastRecordingPath() const { return values_.lastRecordingPath; }
    bool isMonitoring() const { return values_.isMonitoring; }
    const std::optional<QString>& errorMessage() const { return values_.errorMessage; }
    const std::optional<double>& debugNeedlePosition() const { return values_.debugNeedlePosition; }
    const std::optional<QString>& notice() const { return values_.notice; }
    bool oneSidedCall() const { return values_.oneSidedCall; }
    int markerCount() const { return values_.markerCount; }

    bool hasActiveTake() const { return state() == State::recording || state() == State::paused; }
    // "HH:MM:SS" of the elapsed time; hours grow past two digits.
    QString elapsedString() const { return clockText(elapsed()); }
    static QString clockText(double seconds);

signals:
    void stateChanged(mavolin::RecorderStatus::State state);
    void elapsedChanged(double seconds);
    void lastRecordingPathChanged(const std::optional<QString>& path);
    void isMonitoringChanged(bool monitoring);
    void errorMessageChanged(const std::optional<QString>& message);
    void debugNeedlePositionChanged(const std::optional<double>& position);
    void noticeChanged(const std::optional<QString>& notice);
    void oneSidedCallChanged(bool oneSided);
    void markerCountChanged(int count);

protected:
    explicit RecorderStatus(Values values, QObject* parent);

    void setState(State state);
    void setElapsed(double seconds);
    void setLastRecordingPath(const std::optional<QString>& path);
    void setIsMonitoring(bool monitoring);
    void setErrorMessage(const std::optional<QString>& message);
    void setDebugNeedlePosition(const std::optional<double>& position);
    void setNotice(const std::optional<QString>& notice);
    void setOneSidedCall(bool oneSided);
    void setMarkerCount(int count);
    // Every value at once; each one that differs is signalled.
    void apply(const Values& values);

private:
    Values values_;
};

// A status that shows what it is given.
class PosedRecorderStatus final : public RecorderStatus {
    Q_OBJECT

public:
    explicit PosedRecorderStatus(const Values& values = {}, QObject* parent = nullptr)
        : RecorderStatus(values, parent) {}

    void pose(const Values& values) { apply(values); }
};

} // namespace mavolin
