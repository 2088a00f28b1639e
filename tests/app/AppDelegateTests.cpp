// The application shell with the real recorder on fake sessions and a fake
// sound server, in offscreen windows.
#include "app/AppDelegate.h"

#include "capture/testing/FakeAudioServer.h"
#include "control/Permissions.h"
#include "control/RecorderSettings.h"
#include "tests/control/ManagerTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <cerrno>

using namespace mavolin;
using namespace mavolin::testing;
using State = AudioRecorderManager::State;

namespace {

// The id the catalog builds for the stream of SetUp(): the "app:" prefix followed by the
// application identity.
const QString kPlayer = QStringLiteral("app:org.test.Player");

// Runs a whole AppDelegate on fakes and a temporary folder. Each test holds its delegate in a
// local variable, so the delegate is gone before the fixture's members, whose addresses it was
// given.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        AudioGraph graph;
        // A stream without a known process still names its application.
        graph.nodes = {mavolin::testing::appStream(50).appId("org.test.Player").appName("Player")};
        server_.setGraph(std::move(graph));
        // What a finished take reports as its file; RecordPauseAndStopDriveOneTake expects to find
        // this path again in lastRecordingPath().
        sessions_.defaults.teardownResult = dir_.filePath("out/take.m4a");
    }

    // The event loop delivers what the fake server answered after a test's
    // delegate is gone, as the program's own loop would: a refresh left
    // waiting for its answer would keep its coroutines alive.
    void TearDown() override {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // `alerts`: whether the shell's own alerts are shown (instead of recorded).
    std::unique_ptr<AppDelegate> makeDelegate(bool alerts = false) {
        AppDelegate::Environment env;
        // Two delegates made in one test share this file, so the second starts from what the first
        // one stored. The window position test is built on that.
        env.settingsFile = dir_.filePath("settings.ini");
        env.formerSettingsFile = dir_.filePath("former.ini");
        env.catalog.server = &server_;
        env.catalog.processes = std::make_shared<NoProcesses>();
        // Nothing creates this folder, so the catalog finds no desktop entries and takes the
        // source's name from the stream instead.
        env.catalog.desktopDataDirs = std::vector<std::string>{dir_.filePath("data").toStdString()};
        // Zero means the catalog makes no scan timer, so its lists change through server events
        // and refreshes alone.
        env.catalog.processScanSeconds = 0;
        env.recorder.makeSession = sessions_.factory();
        if (!alerts)
            env.recorder.permissions = permissions_;
        env.recorder.server = &server_;
        env.recorder.revealFile = [](const QString&) {};
        env.recorder.verifyDelay = 1000;
        // Quitting is counted instead of ending the test program. The hook runs inside the call,
        // which lets a test look at the recorder at the very moment the shell would end.
        env.terminate = [this] {
            ++terminations_;
            if (onTerminate_)
                onTerminate_();
        };
        auto delegate = std::make_unique<AppDelegate>(std::move(env));
        // Set on each delegate after it is built, so every test starts with the player selected
        // and takes going to the temporary folder.
        delegate->settings().setOutputFolder(dir_.filePath("out"));
        delegate->settings().setSelectedSourceID(kPlayer);
        return delegate;
    }

    // Declared first and therefore destroyed last: the folder is deleted only after the fakes
    // below are gone.
    QTemporaryDir dir_;
    FakeAudioServer server_;
    FakeSessions sessions_;
    std::shared_ptr<FakePermissions> permissions_ = std::make_shared<FakePermissions>();
    int terminations_ = 0;
    std::function<void()> onTerminate_;

    // The sessions made for takes (the panel's monitor makes meter-only ones).
    std::vector<std::shared_ptr<FakeSession>> takes() const {
        std::vector<std::shared_ptr<FakeSession>> result;
        for (const auto& session : sessions_.made)
            if (session->config.outputPath)
                result.push_back(session);
        return result;
    }
};

// Takes one recording through all five states and compares the menu items with a table at every
// step.
TEST_F(AppDelegateTest, RecordingItemsFollowTheRecorderState) {
    // Sessions slow enough for a take to be seen starting and stopping.
    sessions_.defaults.startDelayMs = 100;
    sessions_.defaults.teardownDelayMs = 100;
    auto delegate = makeDelegate();
    const auto& actions = delegate->actions();
    AudioRecorderManager& recorder = delegate->recorder();
    struct Case {
        State state;
        QString recordTitle;
        bool recordEnabled;
        QString pauseTitle;
        bool pauseEnabled;
        bool stopEnabled;
    };
    // The rows are picked by the numeric value of the state, so they must stay in the order of the
    // enum. While paused, both the record and the pause item offer to resume.
    const Case cases[] = {
        {State::idle, "Start Recording", true, "Pause", false, false},
        {State::starting, "Start Recording", false, "Pause", false, false},
        {State::recording, "Start Recording", false, "Pause", true, true},
        {State::paused, "Resume Recording", true, "Resume", true, true},
        {State::stopping, "Start Recording", false, "Pause", false, false},
    };
    // A failed ASSERT leaves just this lambda, not the test. The state is checked first so that
    // the items are not compared with the row of another state.
    auto expectItemsFor = [&](State state) {
        ASSERT_EQ(recorder.state(), state);
        const Case& c = cases[int(state)];
        SCOPED_TRACE(c.recordTitle.toStdString() + " in state " + std::to_string(int(c.state)));
        EXPECT_EQ(actions.record->text(), c.recordTitle);
        EXPECT_EQ(actions.record->isEnabled(), c.recordEnabled);
        EXPECT_EQ(actions.pause->text(), c.pauseTitle);
        EXPECT_EQ(actions.pause->isEnabled(), c.pauseEnabled);
        EXPECT_EQ(actions.stop->isEnabled(), c.stopEnabled);
        EXPECT_EQ(actions.marker->isEnabled(), c.stopEnabled) << "a marker needs a take, paused or not";
        EXPECT_TRUE(actions.refresh->isEnabled());
    };
    expectItemsFor(State::idle);
    EXPECT_FALSE(actions.reveal->isEnabled()) << "nothing written yet";

    // One take through every state.
    actions.record->trigger();
    // No event loop has run since the trigger, so the recorder must enter this state within the
    // call itself. The start delay then holds it there until runUntil() lets time pass.
    expectItemsFor(State::starting);
    ASSERT_TRUE(runUntil([&] { return recorder.state() == State::recording; }));
    expectItemsFor(State::recording);
    actions.pause->trigger();
    // Pausing and resuming are expected to take effect within the trigger, so neither is waited
    // for.
    expectItemsFor(State::paused);
    actions.record->trigger();
    expectItemsFor(State::recording);
    actions.stop->trigger();
    // The teardown delay keeps the take in this state long enough to be checked; idle follows once
    // the session has ended.
    expectItemsFor(State::stopping);
    ASSERT_TRUE(runUntil([&] { return recorder.state() == State::idle; }));
    expectItemsFor(State::idle);
    EXPECT_TRUE(actions.reveal->isEnabled());

    // The keys the menus answer to.
    EXPECT_EQ(actions.record->shortcut(), QKeySequence("Ctrl+R"));
    EXPECT_EQ(actions.pause->shortcut(), QKeySequence("Ctrl+P"));
    EXPECT_EQ(actions.stop->shortcut(), QKeySequence("Ctrl+."));
    EXPECT_EQ(actions.marker->shortcut(), QKeySequence("Ctrl+B"));
    EXPECT_EQ(actions.reveal->shortcut(), QKeySequence("Ctrl+Shift+F"));
    EXPECT_EQ(actions.refresh->shortcut(), QKeySequence("Ctrl+Shift+L"));
    EXPECT_EQ(actions.settings->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_EQ(actions.showWindow->shortcut(), QKeySequence("Ctrl+0"));
    EXPECT_EQ(actions.quit->shortcut(), QKeySequence("Ctrl+Q"));
    QStringList menus;
    for (QAction* menu : delegate->menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, QStringList({"MAVOLIN", "Edit", "Recording", "Window"}));
    // Index 2 is the "Recording" menu in the list checked just above. The size is asserted next
    // because a shorter list must not be read at index 3.
    const QList<QAction*> recordingItems = delegate->menuBar()->actions()[2]->menu()->actions();
    ASSERT_GE(recordingItems.size(), 4);
    EXPECT_EQ(recordingItems[3], actions.marker) << "after Start, Pause and Stop";
    EXPECT_EQ(actions.marker->text(), "Add Marker");
}

TEST_F(AppDelegateTest, RecordPauseAndStopDriveOneTake) {
    auto delegate = makeDelegate();
    const auto& actions = delegate->actions();
    AudioRecorderManager& recorder = delegate->recorder();

    actions.record->trigger();
    ASSERT_TRUE(runUntil([&] { return recorder.state() == State::recording; }));
    actions.record->trigger(); // recording: nothing
    // Counts sessions with an output path, so a monitor's session does not disturb the number; a
    // second take would make it 2.
    ASSERT_EQ(takes().size(), 1u);
    actions.pause->trigger();
    EXPECT_EQ(recorder.state(), State::paused);
    actions.record->trigger(); // paused: resumes
    EXPECT_EQ(recorder.state(), State::recording);
    actions.pause->trigger();
    actions.pause->trigger(); // one key toggles
    EXPECT_EQ(recorder.state(), State::recording);
    // One entry for each change, in order: pause gives true, record resumes with false, pause
    // gives true again, and the second pause toggles back to false.
    EXPECT_EQ(takes()[0]->pausedCalls, (std::vector<bool>{true, false, true, false}));
    actions.marker->trigger();
    // The count in the status may follow the trigger later, so it is waited for before the
    // session's own markers are looked at.
    ASSERT_TRUE(runUntil([&] { return recorder.status().markerCount() == 1; }));
    EXPECT_EQ(takes()[0]->markers.size(), 1u);
    actions.stop->trigger();
    ASSERT_TRUE(runUntil([&] { return recorder.state() == State::idle; }));
    EXPECT_EQ(recorder.lastRecordingPath(), dir_.filePath("out/take.m4a"));
}

TEST_F(AppDelegateTest, QuittingDuringATakeFinishesTheFileFirstWhateverAsksAgain) {
    // The take is asked to quit while it starts, records or is paused.
    for (State at : {State::starting, State::recording, State::paused}) {
        SCOPED_TRACE("quit while " + std::to_string(int(at)));
        // The fakes belong to the fixture and are shared by the three rounds, so sessions and
        // terminations of the round before must be cleared.
        sessions_.made.clear();
        sessions_.defaults.startDelayMs = 150;
        // Long enough for the repeated quit requests below to arrive while the file is still being
        // finished.
        sessions_.defaults.teardownDelayMs = 300;
        terminations_ = 0;
        auto delegate = makeDelegate();
        AudioRecorderManager& recorder = delegate->recorder();
        bool finishedBeforeTerminating = false;
        // Evaluated inside the terminate call, because a check made afterwards could not tell
        // whether the file was finished before or after it. It is set anew in each round, since it
        // refers to that round's recorder and flag.
        onTerminate_ = [&] {
            finishedBeforeTerminating = recorder.state() == State::idle && recorder.lastRecordingPath() &&
                                        sessions_.made.back()->teardowns == 1 &&
                                        sessions_.runningCount() == 0;
        };

        delegate->actions().record->trigger();
        ASSERT_EQ(recorder.state(), State::starting);
        // For the starting round the loop is not run at all, so the quit below arrives before the
        // session has started.
        if (at != State::starting) {
            ASSERT_TRUE(runUntil([&] { return recorder.state() == State::recording; }));
        }
        if (at == State::paused)
            delegate->actions().pause->trigger();

        // Compared again after the quit: a monitor started once the take is over would raise the
        // count. It also means that made.back() in the hook above is still the take's session.
        const std::size_t sessionsAtQuit = sessions_.made.size();
        ASSERT_TRUE(sessions_.made.back()->config.outputPath) << "the take's session";
        delegate->actions().quit->trigger();
        EXPECT_TRUE(delegate->isQuitting());
        EXPECT_EQ(terminations_, 0) << "the take is still being finished";
        // More requests while the file is finished change nothing.
        EXPECT_FALSE(delegate->window()->close()) << "the window stays until the file is whole";
        delegate->requestQuit();
        delegate->actions().quit->trigger();

        ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }, 5000));
        EXPECT_TRUE(finishedBeforeTerminating);
        // Keeps the loop running a little longer, so that a second termination caused by the
        // repeated requests would show up in the count.
        QTest::qWait(50);
        EXPECT_EQ(terminations_, 1);
        EXPECT_EQ(sessions_.made.size(), sessionsAtQuit) << "no monitor starts on the way out";
        EXPECT_TRUE(delegate->window()->close()) << "once finished, the window closes";
    }
}

// The window opens with the sources listed; the launch's monitor waits for
// the lists the server confirms.
TEST_F(AppDelegateTest, TheLaunchMonitorWaitsForTheConfirmedSources) {
    // Keeps back the confirmed listing that refresh() awaits. The catalog's constructor reads the
    // server's kept listing instead, so the source can be there while the monitor is still
    // waiting.
    server_.holdSnapshots(true);
    auto delegate = makeDelegate();
    EXPECT_TRUE(delegate->catalog().source(kPlayer)) << "listed before the window shows";
    // Gives a monitor that did not wait for the server the chance to start and be noticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sessions_.made.empty());
    server_.holdSnapshots(false);
    EXPECT_TRUE(runUntil([&] { return delegate->recorder().isMonitoring(); }));
}

// Without a take there is no file to finish, and the quit has just the monitor's session to stop.
// That session writes no recording, so the last recording's path stays absent.
TEST_F(AppDelegateTest, QuittingWhileIdleRetiresTheMonitorAndEndsAtOnce) {
    auto delegate = makeDelegate();
    delegate->recorder().updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return delegate->recorder().isMonitoring(); }));
    EXPECT_EQ(sessions_.runningCount(), 1);

    // Closing the window is a quit.
    delegate->window()->close();
    ASSERT_TRUE(runUntil([&] { return terminations_ > 0; }));
    EXPECT_EQ(sessions_.runningCount(), 0);
    EXPECT_FALSE(delegate->recorder().lastRecordingPath());
}

TEST_F(AppDelegateTest, AlwaysOnTopFollowsTheSettingWithoutReopeningTheWindow) {
    auto delegate = makeDelegate();
    QMainWindow* window = delegate->window();
    ASSERT_TRUE(window->isVisible());
    // The flag is read from the platform window because that is where it has to arrive.
    // QWidget::setWindowFlags() would hide the widget, which the checks for the same handle and
    // for visibility below would reveal.
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->flags() & Qt::WindowStaysOnTopHint) << "on top by default";

    // The window starts on top, so each of the three values is a real change.
    for (bool onTop : {false, true, false}) {
        delegate->settings().setAlwaysOnTop(onTop);
        EXPECT_EQ(bool(handle->flags() & Qt::WindowStaysOnTopHint), onTop);
        EXPECT_EQ(window->windowHandle(), handle) << "the same platform window";
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(AppDelegateTest, TheFirstLaunchCentresTheWindowAndLaterLaunchesRestoreIt) {
    // Kept outside the block, whose end destroys the first delegate. The second delegate below
    // then plays the later launch on the same settings file.
    QPoint moved;
    {
        auto delegate = makeDelegate();
        QMainWindow* window = delegate->window();
        const QRect screen = window->screen()->availableGeometry();
        // The decorations are unknown until the window is shown: centred
        // within half their size.
        const QPoint offset = window->frameGeometry().center() - screen.center();
        const QSize decorations = window->frameGeometry().size() - window->size();
        // The extra 1 allows for rounding in integer centres: with decorations 10 wide, an offset
        // of up to 10 / 2 + 1 = 6 passes.
        EXPECT_LE(std::abs(offset.x()), decorations.width() / 2 + 1) << "centred on the screen";
        EXPECT_LE(std::abs(offset.y()), decorations.height() / 2 + 1) << "centred on the screen";
        EXPECT_EQ(window->centralWidget()->size(), QSize(360, 240));
        EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "one size only";

        // Moved near the corner of the screen, so that a window merely centred again would not
        // pass for a restored one.
        moved = screen.topLeft() + QPoint(37, 45);
        window->move(moved);
        ASSERT_TRUE(runUntil([&] { return window->pos() == moved; }));
    }
    // Opened after the first delegate is gone, so the frame must have been stored by the end of
    // its life at the latest.
    QSettings store(dir_.filePath("settings.ini"), QSettings::IniFormat);
    EXPECT_TRUE(store.contains(RecorderSettings::kWindowFrameKey));

    auto delegate = makeDelegate();
    EXPECT_EQ(delegate->window()->pos(), moved);
}

TEST_F(AppDelegateTest, EditItemsActOnTheFocusedTextFieldOnly) {
    auto delegate = makeDelegate();
    const auto& actions = delegate->actions();
    // No text field has the focus yet, so there is nothing for the items to act on.
    EXPECT_FALSE(actions.copy->isEnabled());
    EXPECT_FALSE(actions.selectAll->isEnabled());

    // The central widget is the parent and deletes the field together with the window.
    auto* field = new QLineEdit(QStringLiteral("clip title"), delegate->window()->centralWidget());
    field->show();
    delegate->window()->activateWindow();
    // A widget reports hasFocus() only while its window is active, so the activation has to be
    // complete before the focus is set.
    ASSERT_TRUE(QTest::qWaitForWindowActive(delegate->window()));
    field->setFocus();
    ASSERT_TRUE(runUntil([&] { return field->hasFocus(); }));
    // Undo and redo are expected to be enabled too, although nothing has been edited: the items
    // follow the focus, not the field's history.
    for (QAction* action :
         {actions.undo, actions.redo, actions.cut, actions.copy, actions.paste, actions.selectAll})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();

    // The three steps build on each other: cut needs the selection made here, and undo brings back
    // what cut removed.
    actions.selectAll->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("clip title"));
    actions.cut->trigger();
    EXPECT_TRUE(field->text().isEmpty());
    actions.undo->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("clip title"));

    field->clearFocus();
    ASSERT_TRUE(runUntil([&] { return !actions.copy->isEnabled(); }));
}

// Runs `inspect` on the next modal message box as soon as it shows, then
// presses its button `index`.
void answerNextBox(int index, std::function<void(QMessageBox*)> inspect) {
    // Must be called before the action that opens the box, since a modal box can block its caller.
    // The timer still fires then, because the box runs an event loop of its own. What `inspect`
    // refers to has to live until the box has shown.
    auto* poll = new QTimer(QApplication::instance());
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, index, inspect = std::move(inspect)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before `inspect` and the click, either of which may run the event loop and would
        // otherwise let the timer answer twice. It is released with deleteLater() because this
        // code runs inside the timer's own signal.
        poll->stop();
        poll->deleteLater();
        inspect(box);
        // The index counts from 0: with two buttons, 1 presses the second, while 2 is out of range
        // and merely closes the box.
        if (box->buttons().size() > index)
            box->buttons().at(index)->click();
        else
            box->close();
    });
    poll->start();
}

TEST_F(AppDelegateTest, AboutNamesTheProgramItsVersionAndWhatItDoes) {
    auto delegate = makeDelegate();
    QString title, text;
    answerNextBox(0, [&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
    });
    // The texts are compared right after this call without waiting, so it has to return only once
    // the box has been answered.
    delegate->actions().about->trigger();
    EXPECT_EQ(title, QStringLiteral("About MAVOLIN"));
    EXPECT_TRUE(text.contains(QStringLiteral("MAVOLIN")));
    EXPECT_TRUE(text.contains(QStringLiteral(MAVOLIN_VERSION)));
    EXPECT_TRUE(
        text.contains(QStringLiteral("Records any application's sound, or a microphone, into a file.")));
}

TEST_F(AppDelegateTest, ARefusedCaptureShowsItsAlertOverTheWindow) {
    auto delegate = makeDelegate(/*alerts=*/true);
    // The monitor that follows needs no question to the sound server.
    QSettings(delegate->settings().storeFile(), QSettings::IniFormat)
        .setValue(RecorderSettings::kAudioCaptureConfirmedKey, true);
    // The panel's monitor takes the first session; the take's start is refused.
    ASSERT_TRUE(runUntil([&] { return !sessions_.made.empty(); }));
    // Added only now that the monitor has its session, because the script is meant for the next
    // one made. Added earlier, it could refuse the monitor and let the take start.
    sessions_.scripts.push_back(SessionScript{
        .startError = SessionError{QStringLiteral("refused"), SessionError::Kind::applicationAudioDenied}});

    QString title;
    QWidget* parent = nullptr;
    answerNextBox(1, [&](QMessageBox* box) {
        title = box->text();
        parent = box->parentWidget();
    });
    delegate->actions().record->trigger();
    // The refusal comes from the session's start and may arrive after the trigger has returned, so
    // the alert is waited for here, unlike the About box.
    ASSERT_TRUE(runUntil([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, Permissions::alertTitle(Permissions::Kind::applicationAudio));
    EXPECT_EQ(parent, delegate->window());
    // A refused start must leave the recorder ready for another attempt, not stuck in the starting
    // state.
    EXPECT_EQ(delegate->recorder().state(), State::idle);
}

} // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when the QApplication is constructed, so this has to come
    // first. It replaces any value already set and lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets and the tests' event loops need an application object; this one outlives every test.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
