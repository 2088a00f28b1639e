/*
 * Keeps the recorder's displayed values in one struct and announces changes to them one by one.
 * Each setter drops a value equal to the held one, else stores it and then emits, so a slot
 * reading the getters sees the new value. A whole set goes through the same setters, so it follows
 * the same rule.
 */
#include "control/RecorderStatus.h"

#include <utility>

namespace mavolin {

// Starting values go in without any signal, so an observer has to read the getters once after
// connecting.
RecorderStatus::RecorderStatus(Values values, QObject* parent)
    : QObject(parent), values_(std::move(values)) {}

QString RecorderStatus::clockText(double seconds) {
    // The fraction is cut, not rounded: 3725.9 becomes 3725, giving 1 hour, 62 - 60 = 2 minutes
    // and 5 seconds, "01:02:05".
    const long long s = static_cast<long long>(seconds);
    const long long hours = s / 3600;
    const long long minutes = s / 60 - hours * 60;
    return QString::asprintf("%02lld:%02lld:%02lld", hours, minutes, s % 60);
}

void RecorderStatus::setState(State state) {
    if (values_.state == state)
        return;
    values_.state = state;
    emit stateChanged(state);
}

void RecorderStatus::setElapsed(double seconds) {
    // Compared exactly, so a change within the same second is signalled though the clock text
    // stays the same.
    if (values_.elapsed == seconds)
        return;
    values_.elapsed = seconds;
    emit elapsedChanged(seconds);
}

void RecorderStatus::setLastRecordingPath(const std::optional<QString>& path) {
    if (values_.lastRecordingPath == path)
        return;
    values_.lastRecordingPath = path;
    emit lastRecordingPathChanged(path);
}

void RecorderStatus::setIsMonitoring(bool monitoring) {
    if (values_.isMonitoring == monitoring)
        return;
    values_.isMonitoring = monitoring;
    emit isMonitoringChanged(monitoring);
}

void RecorderStatus::setErrorMessage(const std::optional<QString>& message) {
    if (values_.errorMessage == message)
        return;
    values_.errorMessage = message;
    emit errorMessageChanged(message);
}

void RecorderStatus::setDebugNeedlePosition(const std::optional<double>& position) {
    if (values_.debugNeedlePosition == position)
        return;
    values_.debugNeedlePosition = position;
    emit debugNeedlePositionChanged(position);
}

void RecorderStatus::setNotice(const std::optional<QString>& notice) {
    // Repeating the notice already held signals nothing; it must go absent in between to be
    // announced again. Absent and empty text count as different.
    if (values_.notice == notice)
        return;
    values_.notice = notice;
    emit noticeChanged(notice);
}

void RecorderStatus::setOneSidedCall(bool oneSided) {
    if (values_.oneSidedCall == oneSided)
        return;
    values_.oneSidedCall = oneSided;
    emit oneSidedCallChanged(oneSided);
}

void RecorderStatus::setMarkerCount(int count) {
    if (values_.markerCount == count)
        return;
    values_.markerCount = count;
    // Also emitted when the count falls, such as back to 0.
    emit markerCountChanged(count);
}

void RecorderStatus::apply(const Values& values) {
    // Signals go out between the steps: a slot on stateChanged still reads the previous elapsed
    // time, notice and marker count.
    setState(values.state);
    setElapsed(values.elapsed);
    setLastRecordingPath(values.lastRecordingPath);
    setIsMonitoring(values.isMonitoring);
    setErrorMessage(values.errorMessage);
    setDebugNeedlePosition(values.debugNeedlePosition);
    setNotice(values.notice);
    setOneSidedCall(values.oneSidedCall);
    setMarkerCount(values.markerCount);
}

} // namespace mavolin
