#include "control/LiveRecorderStatus.h"
#include "control/OneSidedWatch.h"
#include "core/RLog.h"
#include "tests/control/ManagerTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace mavolin;
using namespace mavolin::testing;

namespace {

// A call looked at once a second: each second a side delivers a second of
// audio, with sound while the second is before its `until`.
struct Call {
    explicit Call(double micUntil, double appUntil) : micUntil(micUntil), appUntil(appUntil) {}

    void lookAt(double t) {
        deliver(session.script.microphone, t < micUntil);
        deliver(session.script.application, t < appUntil);
        watch.check(session, t);
    }
    static void deliver(RecordingSession::SideActivity& side, bool sound) {
        side.frames += 48000;
        if (sound)
            side.framesAtLastSound = side.frames;
    }

    double micUntil;
    double appUntil;
    FakeSession session{SessionScript{}};
    LiveRecorderStatus status;
    OneSidedWatch watch{status,
                        QStringLiteral("Alpha %2")}; // a name that looks like a placeholder stays as it is
};

// Given one side that sounded and then fell quiet, the notice names it once it
// has been quiet for 20 s, if the other side sounded in the last 5 s; it goes
// when that side sounds again. Both sides quiet, or a side that never
// sounded, raise nothing.
TEST(OneSidedWatch, TellsOfASideQuietFor20SecondsWhileTheOtherSoundsUntilItSoundsAgain) {
    const QString mic = QStringLiteral("The microphone has been silent for 20 s.");
    const QString app = QStringLiteral("No sound from Alpha %2 for 20 s.");
    struct Case {
        const char* what;
        double micUntil, appUntil;
        std::optional<double> noticeAt;
        std::optional<QString> notice;
        std::string quietSide;
    };
    const Case cases[] = {
        {"microphone muted", 5, 100, 24, mic, "microphone"},
        {"application stops playing", 100, 5, 24, app, "application"},
        {"both quiet", 5, 6, {}, {}, {}},
        {"microphone silent from the start", 0, 100, {}, {}, {}},
        {"application silent from the start", 100, 0, {}, {}, {}},
        {"the other side last sounded 4 s before", 5, 21, 24, mic, "microphone"},
        {"the other side last sounded 6 s before", 5, 19, {}, {}, {}},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const std::string logFile = dir.filePath("events.log").toStdString();
        RLog::restartForTesting(logFile);
        Call call(c.micUntil, c.appUntil);
        std::optional<double> shownAt;
        for (double t = 0; t <= 40; ++t) {
            call.lookAt(t);
            if (!shownAt && call.status.notice())
                shownAt = t;
        }
        EXPECT_EQ(shownAt, c.noticeAt) << c.what;
        EXPECT_EQ(call.status.notice(), c.notice) << c.what;
        EXPECT_EQ(call.status.oneSidedCall(), c.notice.has_value()) << c.what;
        if (!c.notice)
            continue;

        // The quiet side sounds again.
        call.micUntil = call.appUntil = 100;
        call.lookAt(41);
        EXPECT_FALSE(call.status.notice()) << c.what;
        EXPECT_FALSE(call.status.oneSidedCall()) << c.what;
        const std::vector<std::string> lines = logMessages(logFile);
        const std::string other = c.quietSide == "microphone" ? "application" : "microphone";
        EXPECT_TRUE(hasLine(lines, "voip: " + c.quietSide + " quiet (below -60 dBFS) for 20 s while the " +
                                       other + " sounds"))
            << c.what << "\n"
            << dumpLog(logFile);
        EXPECT_TRUE(hasLine(lines, "voip: " + c.quietSide + " sounds again after 37 s quiet"))
            << c.what << "\n"
            << dumpLog(logFile);
    }
}

// Given a standing notice, the quiet side falling quiet again needs another
// 20 s, and the notice of another kind standing meanwhile comes back when
// this one goes.
TEST(OneSidedWatch, AfterSoundReturnsTheNextStretchCountsAfresh) {
    Call call(5, 100);
    for (double t = 0; t <= 24; ++t)
        call.lookAt(t);
    ASSERT_TRUE(call.status.oneSidedCall());
    call.status.showNotice(LiveRecorderStatus::NoticeKind::diskSpace,
                           QStringLiteral("The disk is nearly full."));
    call.micUntil = 26; // a word at 25
    for (double t = 25; t <= 44; ++t) {
        call.lookAt(t);
        EXPECT_FALSE(call.status.oneSidedCall()) << t;
    }
    EXPECT_EQ(call.status.notice(), QStringLiteral("The disk is nearly full."));
    call.lookAt(45);
    EXPECT_TRUE(call.status.oneSidedCall());
    EXPECT_EQ(call.status.notice(), QStringLiteral("The microphone has been silent for 20 s."));
}

} // namespace
