/*
 * Drives the recorder panel's widgets off screen and checks both what they show and what they
 * write back. For each fixture test, settings, catalog and recorder are built in a temporary
 * folder, and the view goes on top once the test asks for it, bound to the recorder's own status
 * or to a posed one. Tests then push a source list, status or setting in from below, or click a
 * control from above, and read the other end. View and recorder take the time from one variable
 * that tests move by hand, while runUntil lets the event loop catch up. Two plain tests check path
 * shortening and tick delays as pure functions.
 */
#include "capture/testing/FakeAudioServer.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"
#include "tests/control/ManagerTestSupport.h"
#include "ui/ContentView.h"
#include "ui/PanelParts.h"
#include "ui/SettingsPopover.h"
#include "ui/TransportKey.h"
#include "ui/hardware/ButtonStyles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mavolin {
namespace {

using State = AudioRecorderManager::State;

// Built on first use and never deleted, since a process can hold only one QApplication and all the
// fixture tests share it.
QApplication& app() {
    static QApplication* instance = [] {
        // Must come before the constructor, which is when Qt picks its platform plugin; set later
        // it would have no effect.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // are static rather than locals of the lambda.
        static int argc = 1;
        static char name[] = "panel_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// The id serves as the application's name too, so "org.a" is selected as "app:org.a" and appears
// in the pill and the menu as "org.a". The node's own name gets the suffix ".out", which keeps the
// two apart.
AudioNode application(uint32_t id, const std::string& appId) {
    return mavolin::testing::NodeBuilder(id, NodeKind::applicationStream, appId + ".out")
        .appId(appId)
        .appName(appId)
        .state(NodeState::running);
}

AudioNode microphone(uint32_t id, const std::string& name) {
    return mavolin::testing::inputDevice(id, name).channelCount(1);
}

// A short form of the sound server's state. The order of the lists matters, because the first
// entry is the last resort when a source has to be picked, and defaultMic may be empty or name a
// microphone that is not in mics.
struct Graph {
    std::vector<std::string> apps;
    std::vector<std::string> mics;
    std::optional<std::string> defaultMic;
};

// The panel over the real settings, catalog and recorder; only the sound
// server and the capture sessions are fakes.
class PanelTest : public ::testing::Test {
protected:
    // The order counts: the application object precedes any widget, the environment variables
    // precede the settings that derive folders from them, and the recorder comes last because it
    // is handed the settings and the catalog.
    void SetUp() override {
        app();
        // A fatal failure here makes googletest skip the test body, so no test runs on the
        // environment prepared below without its folder.
        ASSERT_TRUE(dir.isValid());
        // The default output folder lives under the home folder: keep it in the sandbox.
        qputenv("HOME", dir.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
        RLog::restartForTesting(dir.filePath("events.log").toStdString());
        settings = testing::makeSettings(dir);
        catalog = testing::makeCatalog(server, dir);

        AudioRecorderManager::Environment env;
        env.makeSession = sessions.factory();
        env.permissions = std::make_shared<testing::FakePermissions>();
        // Captures the fixture, not a value, so assigning to now in a test moves the recorder's
        // time at once. The view gets the same kind of clock.
        env.clock = [this] { return now; };
        env.server = &server;
        // Does nothing, so a test that finishes a take opens no file manager.
        env.revealFile = [](const QString&) {};
        recorder = std::make_unique<AudioRecorderManager>(env);
        recorder->setSettings(settings.get());
        recorder->setCatalog(catalog.get());
    }

    // Takes things down from the top. The view holds references to the settings, the catalog and
    // the recorder, so it goes first; the recorder follows once the event loop has had a turn.
    void TearDown() override {
        view.reset();
        // The condition is never true, so this runs the event loop up to its limit and lets work
        // left by the view finish while the recorder still exists.
        testing::runUntil([] { return false; }, 20);
        recorder.reset();
    }

    // Replaces the whole source list and returns only when the catalog has read it, so a test can
    // check the result on the next line. Ids count up from 40, microphones first: one microphone
    // and "org.a" get 40 and 41, but with two microphones "org.a" becomes 42. A source must
    // therefore be recognised by its name or application id, not by the node's number.
    void setGraph(const Graph& g) {
        AudioGraph graph;
        uint32_t id = 40;
        for (const auto& mic : g.mics)
            graph.nodes.push_back(microphone(id++, mic));
        for (const auto& a : g.apps)
            graph.nodes.push_back(application(id++, a));
        graph.defaultInputName = g.defaultMic;
        server.setGraph(graph);
        // Waits for the refresh to complete; without it the checks that follow could still see the
        // previous list.
        QCoro::waitFor(catalog->refresh());
    }

    // Binds the view to the recorder's own status, for tests where a click has to change what is
    // shown. A second call replaces the earlier view.
    ContentView& makeView() {
        view = std::make_unique<ContentView>(*settings, *catalog, *recorder, nullptr, [this] { return now; });
        return *view;
    }

    // The panel showing a posed status while its controls drive the real recorder.
    ContentView& makePosedView() {
        // The extra argument is the status to display. State changes of the real recorder do not
        // reach it, so a test can show a take that is not running.
        view = std::make_unique<ContentView>(*settings, *catalog, *recorder, posed, nullptr,
                                             [this] { return now; });
        return *view;
    }

    // Starts from the current values, so fields such as the marker count survive. The elapsed time
    // does not: leaving it out sets it back to 0.
    void pose(State state, double elapsed = 0) {
        RecorderStatus::Values values = posed.values();
        values.state = state;
        values.elapsed = elapsed;
        posed.pose(values);
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlasts the objects
    // that keep files in it.
    QTemporaryDir dir;
    // The starting time lies in a bright half second of the blink: int(2 × 1000.25) is 2000, which
    // is even.
    double now = 1000.25;
    testing::FakeAudioServer server;
    // Declared after the server it refers to, so it is created later and destroyed earlier.
    ScopedAudioServer scopedServer{server};
    testing::FakeSessions sessions;
    // The settings and the catalog stand before the recorder and the view because both of those
    // use them and must be gone first.
    std::unique_ptr<RecorderSettings> settings;
    std::unique_ptr<SourceCatalog> catalog;
    std::unique_ptr<AudioRecorderManager> recorder;
    PosedRecorderStatus posed;
    std::unique_ptr<ContentView> view;
};

// Follows the order of fallbacks. In the first case "app:org.gone" is missing and "mic.two" is the
// default, so "dev:mic.two" is used; without a usable default the first device is taken, and only
// without devices the first application.
TEST_F(PanelTest, EnsureSelectionFallsBackToTheDefaultDeviceThenAnyDeviceThenAnApplication) {
    struct Case {
        const char* name;
        Graph graph;
        std::optional<QString> stored;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"vanished app, default device",
         {{"org.a"}, {"mic.one", "mic.two"}, "mic.two"},
         "app:org.gone",
         "dev:mic.two"},
        {"no default device", {{"org.a"}, {"mic.one", "mic.two"}, {}}, std::nullopt, "dev:mic.one"},
        {"default names no device", {{"org.a"}, {"mic.one"}, "mic.ghost"}, std::nullopt, "dev:mic.one"},
        {"applications only", {{"org.a", "org.b"}, {}, {}}, "dev:gone", "app:org.a"},
        // Nothing to stand in: the choice stays, absent.
        {"nothing at all", {{}, {}, {}}, "app:org.gone", "app:org.gone"},
        {"stored source present", {{"org.a"}, {"mic.one"}, "mic.one"}, "app:org.a", "app:org.a"},
    };
    // One view serves all the cases, so each case sets both the list and the stored choice afresh
    // before it asks for a selection.
    makeView();
    for (const Case& c : cases) {
        setGraph(c.graph);
        settings->setSelectedSourceID(c.stored);
        view->ensureSelection();
        EXPECT_EQ(settings->selectedSourceID(), c.expected) << c.name;
        // A fallback stands in for a choice; it becomes the choice only when there was none.
        EXPECT_EQ(settings->chosenSourceID(), c.stored ? c.stored : c.expected) << c.name;
        // A second settings object reads the file anew and has no memory of a fallback. In the
        // first case it must return "app:org.gone" although "dev:mic.two" is in use, or a restart
        // would lose the user's choice.
        EXPECT_EQ(RecorderSettings(dir.filePath("settings.ini"), {}).selectedSourceID(),
                  settings->chosenSourceID())
            << c.name;
    }
}

TEST_F(PanelTest, ASourceListChangeRepairsTheSelectionOnlyWhileIdleAndTheChoiceComesBack) {
    setGraph({{"org.a"}, {"mic.one"}, "mic.one"});
    settings->setSelectedSourceID(QStringLiteral("app:org.a"));
    makePosedView();

    pose(State::recording);
    setGraph({{}, {"mic.one"}, "mic.one"}); // the recorded application quits
    // The take keeps the source it was started with, even though the list no longer has it.
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("app:org.a"));

    pose(State::idle);
    // The list changes once more while idle. "org.a" is still gone, so the default microphone
    // stands in for it.
    setGraph({{}, {"mic.one", "mic.two"}, "mic.one"});
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));
    // The new selection is monitored at once.
    EXPECT_TRUE(testing::runUntil([&] { return recorder->isMonitoring(); }));

    // The application starts again: the user's choice is back, and was never overwritten.
    setGraph({{"org.a"}, {"mic.one", "mic.two"}, "mic.one"});
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("app:org.a"));
    EXPECT_EQ(RecorderSettings(dir.filePath("settings.ini"), {}).selectedSourceID(),
              std::optional<QString>("app:org.a"));

    // The same for a chosen microphone that is unplugged and plugged in again,
    // this time coming back during a take: taken up once the take is over.
    settings->setSelectedSourceID(QStringLiteral("dev:mic.two"));
    setGraph({{"org.a"}, {"mic.one"}, "mic.one"});
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));
    pose(State::recording);
    setGraph({{"org.a"}, {"mic.one", "mic.two"}, "mic.one"});
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));
    // No list change follows here: the return to idle alone must make the view look at the choice
    // again.
    pose(State::idle);
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.two"));
}

TEST_F(PanelTest, TheFallbackWaitsForTheDeviceListAndAServerThatComesBackKeepsTheChoice) {
    // Given no server at launch and nothing chosen yet.
    server.setUnreachable(true);
    // The graph is stored in the fake server, but the refresh cannot read it while the server is
    // unreachable, so the catalog still knows no devices.
    setGraph({{"org.a"}, {"mic.one"}, "mic.one"});
    makeView();
    view->ensureSelection();
    EXPECT_EQ(settings->selectedSourceID(), std::nullopt) << "no fallback before the devices are known";

    // When the server answers with applications and devices at once, the
    // fallback is the default microphone, not the first application.
    server.setUnreachable(false);
    // The test does not call ensureSelection again; the view has to react to the catalog's change
    // by itself.
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));

    // A chosen application outlives a server that goes away and comes back,
    // and the panel tells why the meter is dead meanwhile.
    settings->setSelectedSourceID(QStringLiteral("app:org.a"));
    server.setUnreachable(true);
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("app:org.a"));
    // The view is never shown in this test, so isVisible would be false in any case. isVisibleTo
    // tells whether the line would appear if the view did.
    ASSERT_TRUE(view->noticeLine()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->noticeLine()->text().contains(QStringLiteral("sound server")));
    server.setUnreachable(false);
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("app:org.a"));
    EXPECT_FALSE(view->noticeLine()->isVisibleTo(view.get()));
    EXPECT_TRUE(testing::runUntil([&] { return recorder->isMonitoring(); }));
}

TEST_F(PanelTest, PillAndVoipControlFollowTheSelection) {
    setGraph({{"org.a"}, {"mic.one"}, "mic.one"});
    makePosedView();
    struct Case {
        std::optional<QString> selected;
        State state;
        QString pill;
        SourcePill::Glyph glyph;
        double voipOpacity;
        // Needs both an application and an idle recorder. During a take the switch is locked, yet
        // its group stays at full opacity because the setting still applies to the source.
        bool switchEnabled;
    };
    const std::vector<Case> cases = {
        {"dev:mic.one", State::idle, "mic.one", SourcePill::Glyph::microphone, 0.5, false},
        // An application without an icon shows the microphone too.
        {"app:org.a", State::idle, "org.a", SourcePill::Glyph::microphone, 1.0, true},
        {"app:org.a", State::recording, "org.a", SourcePill::Glyph::microphone, 1.0, false},
        {std::nullopt, State::idle, "Choose Source…", SourcePill::Glyph::questionMark, 0.5, false},
    };
    for (const Case& c : cases) {
        // State before selection: a return to idle makes the view repair the selection, which
        // could fill in the empty one that the last case needs.
        pose(c.state);
        settings->setSelectedSourceID(c.selected);
        const std::string label = c.selected.value_or("none").toStdString();
        EXPECT_EQ(view->sourcePill()->text(), c.pill) << label;
        EXPECT_EQ(view->sourcePill()->glyph(), c.glyph) << label;
        EXPECT_EQ(view->sourcePill()->isEnabled(), c.state == State::idle) << label;
        EXPECT_EQ(view->voipControl()->groupOpacity(), c.voipOpacity) << label;
        EXPECT_EQ(view->voipControl()->hardwareSwitch()->isEnabled(), c.switchEnabled) << label;
        EXPECT_EQ(view->voipControl()->hardwareSwitch()->isActive(), c.voipOpacity == 1.0) << label;
    }
    pose(State::idle);

    // A long name is cut at its tail to fit the pill.
    const std::string longName = "a.very.long.application.identity.that.cannot.fit";
    setGraph({{longName}, {}, {}});
    settings->setSelectedSourceID("app:" + QString::fromStdString(longName));
    EXPECT_TRUE(view->sourcePill()->displayedName().endsWith(QStringLiteral("…")));
    // With the ellipsis taken off, the rest must be an unchanged beginning of the name, so nothing
    // was cut from the middle or the front.
    EXPECT_TRUE(QString::fromStdString(longName).startsWith(view->sourcePill()->displayedName().chopped(1)));
}

TEST_F(PanelTest, VoipSwitchWritesTheSettingOnlyOnALeftClick) {
    setGraph({{"org.a"}, {}, {}});
    settings->setSelectedSourceID(QStringLiteral("app:org.a"));
    makeView();
    HardwareSwitch* voip = view->voipControl()->hardwareSwitch();
    const QPoint middle = voip->rect().center();

    // The switch is enabled here, with an application selected and the recorder idle, so it is the
    // button of the mouse that makes this click count for nothing.
    QTest::mouseClick(voip, Qt::RightButton, {}, middle);
    EXPECT_FALSE(settings->voipEnabled());
    QTest::mouseClick(voip, Qt::LeftButton, {}, middle);
    EXPECT_TRUE(settings->voipEnabled());
    // A change from elsewhere moves the switch without writing anything back.
    settings->setVoipEnabled(false);
    EXPECT_FALSE(voip->isOn());
    EXPECT_FALSE(settings->voipEnabled());
}

TEST_F(PanelTest, KeysAreEnabledByTheRecorderState) {
    makePosedView();
    struct Case {
        State state;
        // Pause and stop share one flag because they are enabled together. The record key is also
        // enabled while paused, where it resumes the take.
        bool record, pauseStop, pauseLit;
        QString recordHelp, recordName;
    };
    const QString start = QStringLiteral("Start recording (Ctrl+R)");
    const std::vector<Case> cases = {
        {State::idle, true, false, false, start, "Record"},
        {State::starting, false, false, false, start, "Record"},
        {State::recording, false, true, false, start, "Record"},
        {State::paused, true, true, true, QStringLiteral("Resume recording (Ctrl+R)"), "Resume"},
        {State::stopping, false, false, false, start, "Record"},
    };
    for (const Case& c : cases) {
        pose(c.state);
        const int line = int(c.state);
        EXPECT_EQ(view->recordButton()->isEnabled(), c.record) << line;
        EXPECT_EQ(view->recordButton()->toolTip(), c.recordHelp) << line;
        EXPECT_EQ(view->recordButton()->accessibleName(), c.recordName) << line;
        EXPECT_EQ(view->pauseKey()->isEnabled(), c.pauseStop) << line;
        EXPECT_EQ(view->stopKey()->isEnabled(), c.pauseStop) << line;
        EXPECT_EQ(view->pauseKey()->isLit(), c.pauseLit) << line;
        EXPECT_FALSE(view->stopKey()->isLit()) << line;
    }
    // No take has been written yet, so there is nothing to open.
    EXPECT_FALSE(view->filesButton()->isEnabled());
    RecorderStatus::Values written = posed.values();
    // Only the path is set and no such file is created; the button follows the status, not the
    // disk.
    written.lastRecordingPath = dir.filePath("take.m4a");
    posed.pose(written);
    EXPECT_TRUE(view->filesButton()->isEnabled());
}

TEST_F(PanelTest, RecordPauseAndStopDriveARealTake) {
    setGraph({{}, {"mic.one"}, "mic.one"});
    makeView();
    view->show();
    // Nothing was chosen by the test, so the view must already have picked the default microphone.
    // Without a source the click below would have nothing to record.
    ASSERT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));

    view->recordButton()->click();
    // Starting and stopping finish later in the event loop and have to be waited for, whereas
    // pausing and resuming take effect within the click.
    ASSERT_TRUE(testing::runUntil([&] { return recorder->state() == State::recording; }));
    view->pauseKey()->click();
    EXPECT_EQ(recorder->state(), State::paused);
    view->recordButton()->click(); // RESUME
    EXPECT_EQ(recorder->state(), State::recording);
    view->stopKey()->click();
    EXPECT_TRUE(testing::runUntil([&] { return recorder->state() == State::idle; }));
}

TEST_F(PanelTest, TimerShowsTheElapsedTimeAndBlinksWhilePaused) {
    makePosedView();
    const TimerReadout* timer = view->timerReadout();
    EXPECT_EQ(timer->display().brightness, 0.55);
    EXPECT_EQ(timer->accessibleName(), QStringLiteral("Elapsed time 00:00:00"));

    // 258 seconds are 4 × 60 + 18, hence 00:04:18.
    pose(State::recording, 258);
    EXPECT_EQ(timer->display().text, QStringLiteral("00:04:18"));
    EXPECT_EQ(timer->accessibleName(), QStringLiteral("Elapsed time 00:04:18"));
    EXPECT_EQ(timer->display().brightness, 1.0);

    // int(2t) even: the bright half second; odd: the dark one.
    pose(State::paused, 258);
    EXPECT_EQ(timer->display().brightness, 1.0);
    // int(2 × 1000.75) is 2001, odd and so dark; at 1001.1 it is 2002, even and bright again. The
    // digits dim to 0.12 rather than vanish.
    now = 1000.75;
    pose(State::paused, 259);
    EXPECT_EQ(timer->display().brightness, 0.12);
    now = 1001.1;
    pose(State::paused, 260);
    EXPECT_EQ(timer->display().brightness, 1.0);
}

// A call that has gone one-sided blinks the VoIP lamp at 1 Hz: the status's
// flag starts and stops the blink at once, the panel's half-second clock
// drives it between; otherwise the lamp of a call is steady.
TEST_F(PanelTest, VoipLampBlinksWhileACallIsOneSided) {
    // The phase follows int(2t): 1001.75 gives 2003, odd and dark, while 1002.1 gives 2004, even
    // and lit. At 1000.75 the number is odd as well, but the lamp stays lit because the call is
    // not one-sided.
    const struct {
        bool oneSided;
        double t;
        bool dark;
    } phases[] = {{false, 1000.25, false},
                  {false, 1000.75, false},
                  {true, 1001.25, false},
                  {true, 1001.75, true},
                  {true, 1002.1, false}};
    for (const auto& p : phases)
        EXPECT_EQ(ContentView::voipLampDark(p.oneSided, p.t), p.dark) << p.oneSided << " at " << p.t;

    setGraph({{"org.a"}, {"mic.one"}, "mic.one"});
    settings->setSelectedSourceID(QStringLiteral("app:org.a"));
    settings->setVoipEnabled(true);
    makePosedView();
    const HardwareSwitch* voip = view->voipControl()->hardwareSwitch();
    RecorderStatus::Values values = posed.values();
    values.state = State::recording;
    posed.pose(values);
    now = 1001.75; // a dark half second
    EXPECT_TRUE(voip->lampLit());
    values.oneSidedCall = true;
    posed.pose(values);
    // Checked without running the event loop, so the new status itself must have darkened the
    // lamp, not a later tick.
    EXPECT_FALSE(voip->lampLit());
    values.oneSidedCall = false;
    posed.pose(values);
    EXPECT_TRUE(voip->lampLit());

    values.oneSidedCall = true;
    // Back to a lit phase, int(2 × 1003.25) being 2006, so that the change to dark below can come
    // only from the passing of time.
    now = 1003.25;
    posed.pose(values);
    ASSERT_TRUE(voip->lampLit());
    now = 1003.75; // only the half-second clock sees the time go on
    // The time stands still at 1003.75 while the event loop runs, so the lamp cannot turn on again
    // before the check sees it dark.
    EXPECT_TRUE(testing::runUntil([&] { return !voip->lampLit(); }));
    now = 1004.25;
    EXPECT_TRUE(testing::runUntil([&] { return voip->lampLit(); }));
}

TEST_F(PanelTest, TimerFlashesBrieflyForEachMarker) {
    makePosedView();
    const TimerReadout* timer = view->timerReadout();
    pose(State::paused, 258);
    now = 1000.75; // the dark half second of the blink
    RecorderStatus::Values values = posed.values();
    values.markerCount = 1;
    posed.pose(values);
    // The flash starts at full strength together with the status change, even in the dark half of
    // the pause blink.
    EXPECT_EQ(timer->flash(), 1.0);
    // The flash fades with the panel's time: after 0.15 s it is partly gone, and after 0.35 s in
    // all it must be over. The loop has to run because the readout updates from there.
    now += 0.15;
    ASSERT_TRUE(testing::runUntil([&] { return timer->flash() < 1.0; }));
    EXPECT_GT(timer->flash(), 0.0);
    now += 0.2;
    ASSERT_TRUE(testing::runUntil([&] { return timer->flash() == 0.0; }));

    // The next take starts counting again without a flash; its first marker flashes.
    values.markerCount = 0;
    // The count falls from 1 to 0, and only a rise may flash. The 0 must still be remembered, or
    // the next marker would look like no change.
    posed.pose(values);
    EXPECT_EQ(timer->flash(), 0.0);
    values.markerCount = 1;
    posed.pose(values);
    EXPECT_EQ(timer->flash(), 1.0);
}

TEST_F(PanelTest, ErrorAlertClearsTheMessageWhenDismissedAndClosesWhenClearedElsewhere) {
    makeView();
    EXPECT_EQ(view->errorAlert(), nullptr);

    recorder->setErrorMessage(QStringLiteral("The disk is full."));
    QMessageBox* alert = view->errorAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("MAVOLIN"));
    EXPECT_EQ(alert->text(), QStringLiteral("The disk is full."));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text(), QStringLiteral("OK"));
    EXPECT_TRUE(recorder->errorMessage().has_value()); // presenting changes nothing
    // Dismissing the alert clears the recorder's message at once, while the box itself goes away
    // later, which is why its disappearance is waited for.
    alert->buttons().front()->click();
    EXPECT_FALSE(recorder->errorMessage().has_value());
    EXPECT_TRUE(testing::runUntil([&] { return view->errorAlert() == nullptr; }));

    recorder->setErrorMessage(QStringLiteral("Another failure."));
    ASSERT_NE(view->errorAlert(), nullptr);
    // The message is cleared without a click, so the open alert must follow the recorder and
    // close.
    recorder->setErrorMessage(std::nullopt);
    EXPECT_TRUE(testing::runUntil([&] { return view->errorAlert() == nullptr; }));
}

// Turns a menu into one line per action, so that order, titles, disabled items and check marks are
// compared in one go. Qt stores a section title as a separator with text: it gives
// "--Applications", and a bare separator gives "--".
std::vector<std::string> describeMenu(const QMenu& menu) {
    std::vector<std::string> lines;
    for (const QAction* action : menu.actions()) {
        std::string line =
            action->isSeparator() ? "--" + action->text().toStdString() : action->text().toStdString();
        if (!action->isEnabled())
            line += " (disabled)";
        if (action->isChecked())
            line += " ✓";
        lines.push_back(line);
    }
    return lines;
}

TEST_F(PanelTest, SourceMenuListsApplicationsThenDevicesThenRefresh) {
    setGraph({{"org.a", "org.b"}, {"mic.one"}, "mic.one"});
    settings->setSelectedSourceID(QStringLiteral("app:org.b"));
    makeView();

    // Built without a parent, so nothing else deletes it and the test owns it.
    std::unique_ptr<QMenu> menu(view->buildSourceMenu(nullptr));
    EXPECT_EQ(describeMenu(*menu),
              (std::vector<std::string>{"--Applications", "org.a", "org.b ✓", "--", "--Input Devices",
                                        "mic.one", "--", "Refresh Sources"}));
    // Choosing an item selects it; Refresh Sources selects nothing.
    menu->actions()[5]->trigger();
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));
    setGraph({{}, {}, {}});
    // With both lists empty nothing can stand in, so the absent microphone stays selected and no
    // item carries a check mark.
    settings->setSelectedSourceID(QStringLiteral("dev:mic.one"));
    menu.reset(view->buildSourceMenu(nullptr));
    EXPECT_EQ(describeMenu(*menu),
              (std::vector<std::string>{"--Applications", "No running applications (disabled)", "--",
                                        "--Input Devices", "No input devices (disabled)", "--",
                                        "Refresh Sources"}));
    menu->actions().back()->trigger();
    EXPECT_EQ(settings->selectedSourceID(), std::optional<QString>("dev:mic.one"));
}

// The menu opens with the sources the server confirms; a server that does
// not answer holds it up only briefly, and it opens with the lists kept.
TEST_F(PanelTest, SourceMenuOpensWithTheConfirmedSourcesEvenWhenTheServerIsSlow) {
    setGraph({{"org.a"}, {"mic.one"}, "mic.one"});
    makeView();
    view->show();
    // Runs the event loop until a menu under the view is visible. It returns null if none appears
    // in time, so callers assert the result before using it.
    auto openedMenu = [&]() -> QMenu* {
        QMenu* found = nullptr;
        testing::runUntil([&] {
            for (QMenu* menu : view->findChildren<QMenu*>())
                if (menu->isVisible())
                    found = menu;
            return found != nullptr;
        });
        return found;
    };
    const std::vector<std::string> withNewApp{"--Applications",  "org.a",     "org.new", "--",
                                              "--Input Devices", "mic.one ✓", "--",      "Refresh Sources"};

    // An application came that no event has announced yet.
    AudioGraph graph = *server.graph();
    graph.nodes.push_back(application(60, "org.new"));
    // Changes the server alone, without the catalog refresh that setGraph does. "org.new" can
    // reach the menu only if opening it asks the server again.
    server.setGraph(graph);
    view->showSourceMenu();
    QMenu* menu = openedMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(describeMenu(*menu), withNewApp);
    menu->close();
    // A closed menu is deleted a little later. Waiting for that keeps it out of the search and out
    // of the count of menus below.
    ASSERT_TRUE(testing::runUntil([&] { return view->findChildren<QMenu*>().isEmpty(); }));

    server.holdSnapshots(true);
    view->showSourceMenu();
    view->showSourceMenu(); // a second click while it waits opens no second menu
    menu = openedMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(describeMenu(*menu), withNewApp);
    EXPECT_EQ(view->findChildren<QMenu*>().size(), 1);
    menu->close();
    // Ends the hold before the view and the recorder are taken down.
    server.holdSnapshots(false);
}

TEST_F(PanelTest, SettingsRequestOpensThePopover) {
    makeView();
    view->show();
    EXPECT_EQ(view->settingsPopover(), nullptr);
    view->showSettings();
    ASSERT_NE(view->settingsPopover(), nullptr);
    EXPECT_TRUE(view->settingsPopover()->isVisible());
    view->showSettings(); // a second request keeps the one popover
    // Unlike showSettings, the button works as a toggle: with the popover open, a click closes it.
    view->settingsButton()->click();
    EXPECT_TRUE(testing::runUntil([&] { return view->settingsPopover() == nullptr; }));
}

TEST(SettingsPopoverPath, HomeFolderIsAbbreviatedToTilde) {
    const QString home = QStringLiteral("/home/ada");
    EXPECT_EQ(SettingsPopover::abbreviatedPath("/home/ada", home), "~");
    EXPECT_EQ(SettingsPopover::abbreviatedPath("/home/ada/Music/MAVOLIN", home), "~/Music/MAVOLIN");
    // "/home/adams" begins with the same characters as "/home/ada" but is another folder, so the
    // match has to end at a path separator.
    EXPECT_EQ(SettingsPopover::abbreviatedPath("/home/adams/Music", home), "/home/adams/Music");
    EXPECT_EQ(SettingsPopover::abbreviatedPath("/srv/audio", home), "/srv/audio");
}

TEST_F(PanelTest, PopoverShowsTheFolderAndOffersTheDefaultOnlyWhenElsewhere) {
    settings->setOutputFolder(RecorderSettings::defaultOutputFolder());
    SettingsPopover popover(*settings, recorder->status());
    // The popover lives on the stack; if closing it deleted it, the object would be destroyed
    // twice.
    popover.setAttribute(Qt::WA_DeleteOnClose, false);
    popover.show();
    EXPECT_TRUE(popover.useDefaultButton()->isHidden());

    // HOME is this test's folder, so the path lies below it and is shown from "~/" on, while its
    // length forces the label to shorten it.
    const QString deep =
        dir.path() + QStringLiteral("/recordings/with/a/rather/long/path/that/cannot/fit/on/one/line");
    // Takes the place of the folder dialog. It is given the current folder to start from and
    // returns the chosen one, or nothing when cancelled.
    popover.setFolderChooser([&](QWidget*, const QString& start) {
        EXPECT_EQ(start, RecorderSettings::defaultOutputFolder());
        return std::optional<QString>(deep);
    });
    popover.chooseFolder();
    EXPECT_EQ(settings->outputFolder(), deep);
    EXPECT_TRUE(QDir(deep).exists()); // a chosen folder is created
    EXPECT_FALSE(popover.useDefaultButton()->isHidden());
    // The label is shortened in the middle, so both "~/" and the last folder's ending remain
    // readable; the full path is left to the tooltip.
    const QString shown = popover.folderLabel()->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("~/"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("line"))) << shown.toStdString();
    EXPECT_EQ(popover.folderLabel()->toolTip(), deep);

    // Cancelling changes nothing.
    popover.setFolderChooser([](QWidget*, const QString&) { return std::optional<QString>(); });
    popover.chooseFolder();
    EXPECT_EQ(settings->outputFolder(), deep);

    popover.useDefaultButton()->click();
    EXPECT_EQ(settings->outputFolder(), RecorderSettings::defaultOutputFolder());
    EXPECT_TRUE(popover.useDefaultButton()->isHidden());
}

TEST_F(PanelTest, PopoverFormatRowsAreFrozenDuringATake) {
    SettingsPopover popover(*settings, posed);
    EXPECT_TRUE(popover.formatRows()->isEnabled());
    // Starting and stopping count as part of the take as well, so the format cannot change between
    // the click and the finished file.
    for (State state : {State::starting, State::recording, State::paused, State::stopping}) {
        pose(state);
        EXPECT_FALSE(popover.formatRows()->isEnabled()) << int(state);
    }
    pose(State::idle);
    EXPECT_TRUE(popover.formatRows()->isEnabled());
}

// One row of choices that writes the setting, follows it, and costs the
// popover no more height than one row.
TEST_F(PanelTest, PopoverPreRollChoicesWriteAndFollowTheSetting) {
    SettingsPopover popover(*settings, posed);
    popover.setAttribute(Qt::WA_DeleteOnClose, false);
    // Shown first so that the layout has placed the buttons; the comparison of their positions
    // below depends on it.
    popover.show();
    QButtonGroup* choices = popover.preRollChoices();
    ASSERT_TRUE(choices);
    QStringList labels;
    int top = -1;
    for (int seconds : RecorderSettings::preRollChoices) {
        // A button's id in the group is its number of seconds, with 0 for "Off", so a click can be
        // turned into the setting directly.
        QAbstractButton* choice = choices->button(seconds);
        ASSERT_TRUE(choice) << seconds;
        labels << choice->text();
        if (top < 0)
            top = choice->geometry().top();
        EXPECT_EQ(choice->geometry().top(), top) << "on one row";
    }
    EXPECT_EQ(labels, QStringList({"Off", "5 s", "10 s", "30 s"}));
    EXPECT_TRUE(choices->button(0)->isChecked());

    choices->button(10)->click();
    EXPECT_EQ(settings->preRollSeconds(), 10);
    // A change made outside the popover must move the check mark, and the earlier choice must lose
    // it.
    settings->setPreRollSeconds(30);
    EXPECT_TRUE(choices->button(30)->isChecked());
    EXPECT_FALSE(choices->button(10)->isChecked());
    choices->button(0)->click();
    EXPECT_EQ(settings->preRollSeconds(), 0);
}

// The delay is the time left to the next half second plus 5 ms, so that the tick lands inside the
// new phase and not just before it. At 1000.49 that is 10 + 5 = 15, at 1000.999 it is 1 + 5 = 6,
// and exactly on a boundary a whole half second is left, giving 505.
TEST(HalfSecondClockTest, TicksJustAfterEachHalfSecondBoundary) {
    EXPECT_EQ(HalfSecondClock::delayToNextTick(1000.0), 505);
    EXPECT_EQ(HalfSecondClock::delayToNextTick(1000.49), 15);
    EXPECT_EQ(HalfSecondClock::delayToNextTick(1000.5), 505);
    EXPECT_EQ(HalfSecondClock::delayToNextTick(1000.999), 6);
}

} // namespace
} // namespace mavolin
