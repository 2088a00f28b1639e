/*
 * Checks how a recorder's status reaches its observers, without audio or a window. One test covers
 * the elapsed clock's text, one poses whole sets of values and logs which change signals follow,
 * and one raises and clears notices on the live status and follows which is on show. SignalLog
 * serves the posing test: it has to be connected before the first pose, and its names are cleared
 * between steps so that each expectation covers just the poses since.
 */
#include "control/LiveRecorderStatus.h"
#include "control/RecorderStatus.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mavolin;
using State = RecorderStatus::State;
using NoticeKind = LiveRecorderStatus::NoticeKind;

namespace {

// Fractions are cut, not rounded: 3725.9 is 1 h, 2 min and 5.9 s and reads 01:02:05. Hours neither
// wrap at a day nor stop at two digits: 360000 / 3600 gives 100.
TEST(RecorderStatusClock, ElapsedStringTruncatesAndLetsHoursGrow) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {59.99, "00:00:59"}, {3725.9, "01:02:05"}, {360000, "100:00:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(RecorderStatus::clockText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

// Each change signal by name, in order, each checked to arrive with its
// value already in place.
struct SignalLog {
    std::vector<std::string> names;

    // The slots hold `this`, and the connections have no context object to end them with the log.
    // So the log must stay at its address and outlive the last signal.
    explicit SignalLog(const RecorderStatus& status) {
        auto note = [this](const char* name, bool inPlace) {
            names.emplace_back(name);
            EXPECT_TRUE(inPlace) << name << " was signalled before its value was in place";
        };
        using S = RecorderStatus;
        const S* s = &status;
        // A connection without a context object runs inside the emit, so the getter is read at the
        // moment of the signal; a setter that emitted before storing would fail here.
        QObject::connect(s, &S::stateChanged, [s, note](State v) { note("state", s->state() == v); });
        QObject::connect(s, &S::elapsedChanged, [s, note](double v) { note("elapsed", s->elapsed() == v); });
        QObject::connect(s, &S::lastRecordingPathChanged, [s, note](const std::optional<QString>& v) {
            note("lastRecordingPath", s->lastRecordingPath() == v);
        });
        QObject::connect(s, &S::isMonitoringChanged,
                         [s, note](bool v) { note("isMonitoring", s->isMonitoring() == v); });
        QObject::connect(s, &S::errorMessageChanged, [s, note](const std::optional<QString>& v) {
            note("errorMessage", s->errorMessage() == v);
        });
        QObject::connect(s, &S::debugNeedlePositionChanged, [s, note](const std::optional<double>& v) {
            note("debugNeedlePosition", s->debugNeedlePosition() == v);
        });
        QObject::connect(s, &S::noticeChanged,
                         [s, note](const std::optional<QString>& v) { note("notice", s->notice() == v); });
        QObject::connect(s, &S::oneSidedCallChanged,
                         [s, note](bool v) { note("oneSidedCall", s->oneSidedCall() == v); });
    }
};

TEST(PosedRecorderStatus, SignalsOnlyWhatChangedOnceWithTheValueInPlace) {
    PosedRecorderStatus status;
    SignalLog log(status);

    RecorderStatus::Values paused;
    paused.state = State::paused;
    paused.elapsed = 258;
    paused.lastRecordingPath = QStringLiteral("/tmp/x.m4a");
    paused.debugNeedlePosition = 0.66;
    // Four fields differ from the defaults, so four signals come, in the order the log expects;
    // the fields left alone stay silent.
    status.pose(paused);
    EXPECT_EQ(log.names,
              (std::vector<std::string>{"state", "elapsed", "lastRecordingPath", "debugNeedlePosition"}));
    EXPECT_TRUE(status.hasActiveTake());
    // 258 s is 4 min 18 s.
    EXPECT_EQ(status.elapsedString(), QStringLiteral("00:04:18"));

    log.names.clear();
    status.pose(paused); // nothing differs: nothing is signalled
    paused.elapsed = 259;
    paused.errorMessage = QStringLiteral("The disk is full.");
    paused.oneSidedCall = true;
    status.pose(paused);
    // The names were cleared before the repeated pose, so a signal from that one would show up
    // here too. State, path and needle are as before and stay out.
    EXPECT_EQ(log.names, (std::vector<std::string>{"elapsed", "errorMessage", "oneSidedCall"}));
    // Default values are a pose like another: they end the take and take the error away.
    status.pose({});
    EXPECT_EQ(status.values().state, State::idle);
    EXPECT_FALSE(status.errorMessage());
}

TEST(LiveRecorderStatus, TheNewestStandingNoticeShowsAndAnOlderOneComesBack) {
    LiveRecorderStatus status;
    std::vector<std::optional<QString>> shown;
    QObject::connect(&status, &RecorderStatus::noticeChanged,
                     [&](const std::optional<QString>& notice) { shown.push_back(notice); });
    const QString disk = QStringLiteral("The disk is nearly full.");
    const QString mic = QStringLiteral("The microphone is silent.");
    const QString fuller = QStringLiteral("The disk is full in a minute.");

    status.showNotice(NoticeKind::diskSpace, disk);
    status.showNotice(NoticeKind::microphoneSilent, mic);
    EXPECT_TRUE(status.noticeStanding(NoticeKind::diskSpace));
    status.clearNotice(NoticeKind::soundServer); // not standing: no change
    // The disk notice still stands beneath, so it shows again: the third entry of `shown`.
    status.clearNotice(NoticeKind::microphoneSilent);
    // Rewording a standing notice makes it the newest.
    status.showNotice(NoticeKind::microphoneSilent, mic);
    status.showNotice(NoticeKind::diskSpace, fuller);
    status.clearNotice(NoticeKind::diskSpace);
    status.clearNotice(NoticeKind::microphoneSilent);
    // The clear of a kind that wasn't standing adds no entry. The last three are the reworded disk
    // notice, the microphone's coming back once that is cleared, and nothing.
    EXPECT_EQ(shown, (std::vector<std::optional<QString>>{disk, mic, disk, mic, fuller, mic, std::nullopt}));
    EXPECT_FALSE(status.noticeStanding(NoticeKind::diskSpace));
}

} // namespace
