/*
 * Runs the recorder manager against fake sessions, permissions and a fake sound server, and checks
 * its states, messages, notices, log lines and the sessions it makes. A test usually queues
 * scripts that tell the next sessions how to behave, selects a source, and then starts a take or
 * asks for a monitor. The manager works through the Qt event loop, so results are awaited with
 * runUntil(), while take time comes from a clock the test moves by hand. Takes and monitors share
 * one list of sessions, in which creation order tells them apart. The last tests exercise the
 * permission code and the capture adapter directly, without the manager.
 */
#include "tests/control/ManagerTestSupport.h"

#include "capture/testing/FakeAudioServer.h"
#include "control/CaptureSessionAdapter.h"
#include "control/RecorderSettings.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <unistd.h>

using namespace mavolin;
using namespace mavolin::testing;
using State = AudioRecorderManager::State;

namespace {

// Source IDs consist of a kind and a name: "app:" with the application ID of a stream, "dev:" with
// the node name of an input device. They must match the nodes that setGraph() puts on the server,
// or the catalog finds no source.
const QString kAlpha = QStringLiteral("app:org.example.Alpha");
const QString kBeta = QStringLiteral("app:org.example.Beta");
const QString kMicOne = QStringLiteral("dev:mic.one");

AudioNode stream(uint32_t id, const std::string& appId, int pid) {
    return mavolin::testing::NodeBuilder(id, NodeKind::applicationStream, appId + ".out")
        .appId(appId)
        .appName(appId)
        .pid(pid)
        .state(NodeState::running);
}

AudioNode microphone(uint32_t id, const std::string& name) {
    return mavolin::testing::inputDevice(id, name).channelCount(1);
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// rfind() with position 0 can match just at the start of the line, so text further inside does not
// count. The order of the log is kept.
std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// Gives each test a fresh folder, log, fake server and manager. The manager is handed plain
// pointers to the settings, the catalog and the server, and callbacks that use the fixture, so it
// has to go before them.
class RecorderManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        logFile = dir.filePath("events.log").toStdString();
        RLog::restartForTesting(logFile);
        // Comes before the catalog is made, so that the server already has its nodes. The catalog
        // pointer is still null at this point, and setGraph() then skips the refresh.
        setGraph(/*defaultMic=*/true);

        settings = makeSettings(dir);
        catalog = makeCatalog(server, dir);

        sessions.defaults.teardownResult = dir.filePath("out/take.m4a");
        permissions = std::make_shared<FakePermissions>();
        AudioRecorderManager::Environment env;
        env.makeSession = sessions.factory();
        env.permissions = permissions;
        // Take time moves when a test changes `clockNow` and stands still otherwise. The intervals
        // below run in real time, which is why a test still has to run the event loop for them.
        env.clock = [this] { return clockNow; };
        env.server = &server;
        env.tickerInterval = 0.005;
        env.monitorRestartDelay = 0.05;
        // In seconds, like the other intervals: the first check for silence comes 50 ms into a
        // take and further ones follow every 20 ms. Tests that expect no notice wait 150 ms to let
        // several of them pass.
        env.verifyDelay = 0.05;
        env.verifyInterval = 0.02;
        env.revealFile = [this](const QString& path) { revealed.push_back(path); };
        // Counts its calls, so a test can wait until the disk has been looked at, or show that
        // nobody looks anymore.
        env.freeSpace = [this](const std::filesystem::path&) -> std::optional<std::uint64_t> {
            ++freeSpaceLooks;
            return freeBytes.load();
        };
        env.takeWatchInterval = 0.005;
        manager = std::make_unique<AudioRecorderManager>(env);
        manager->setSettings(settings.get());
        manager->setCatalog(catalog.get());
    }

    void TearDown() override {
        // Let detached tasks finish before the fixture goes.
        runUntil([] { return false; }, 20);
        // Done here rather than left to the destructor, so the manager is gone while everything
        // its callbacks refer to still exists.
        manager.reset();
    }

    void setGraph(bool defaultMic) {
        AudioGraph graph;
        graph.nodes = {microphone(40, "mic.one"), microphone(41, "mic.two"),
                       stream(50, "org.example.Alpha", 501), stream(51, "org.example.Beta", 502)};
        // Without a default the two microphones stay in the listing; what is missing is just the
        // name that VoIP takes its microphone from.
        if (defaultMic)
            graph.defaultInputName = "mic.one";
        server.setGraph(graph);
        if (catalog)
            QCoro::waitFor(catalog->refresh());
    }

    // Changes the settings alone. The manager acts on them at the next start() or
    // updateMonitoring(), and leaving out `voip` switches it off again.
    void select(const QString& id, bool voip = false) {
        settings->setSelectedSourceID(id);
        settings->setVoipEnabled(voip);
    }

    // Selects `id` and asks for its monitor, whose session is slow to start.
    void requestSlowMonitor(const QString& id) {
        // Queued scripts are used up in the order in which sessions are made; once the queue is
        // empty, sessions follow `sessions.defaults`. A start of 60 ms leaves time for another
        // request to overtake this one.
        SessionScript slow;
        slow.startDelayMs = 60;
        sessions.scripts.push_back(slow);
        select(id);
        manager->updateMonitoring();
    }

    // Records until the take runs; the newest session is the take's.
    std::shared_ptr<FakeSession> startTake() {
        // start() returns with the work still going on, so the loop runs until `starting` is left,
        // either for a running take or for a failed one. The newest session is the take's also
        // after a hand-over, because no further session is made then.
        manager->start(*settings, *catalog);
        EXPECT_TRUE(runUntil([&] { return manager->state() != State::starting; }));
        EXPECT_EQ(manager->state(), State::recording);
        return sessions.made.empty() ? nullptr : sessions.made.back();
    }

    void stopTake() {
        // Idle is reached once the teardown is over. A monitor for the selected source may start
        // after that, so `sessions.made` can grow behind this call.
        manager->stop();
        EXPECT_TRUE(runUntil([&] { return manager->state() == State::idle; }));
    }

    std::vector<std::string> log() { return logMessages(logFile); }

    QTemporaryDir dir;
    std::string logFile;
    FakeAudioServer server;
    // Declared after the server it refers to, and so destroyed before it.
    ScopedAudioServer scopedServer{server};
    std::unique_ptr<RecorderSettings> settings;
    std::unique_ptr<SourceCatalog> catalog;
    FakeSessions sessions;
    std::shared_ptr<FakePermissions> permissions;
    double clockNow = 1000.0;
    std::vector<QString> revealed;
    // Practically endless room, so the disk notice stays away unless a test lowers the value. Both
    // this and the counter are atomic, so the callback may run on another thread than the test.
    std::atomic<std::uint64_t> freeBytes{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<int> freeSpaceLooks{0};
    // The last member, and therefore the first to be destroyed if TearDown() has not reset it
    // already.
    std::unique_ptr<AudioRecorderManager> manager;
};

// ---- published values

TEST_F(RecorderManagerTest, PublishedPropertiesSignalOnceAfterTheChange) {
    std::vector<State> seen;
    // Inside the handler the getter must already give the new state. A signal sent before the
    // change, or sent twice, would fail here or in the comparison of the whole sequence below.
    QObject::connect(&manager->status(), &RecorderStatus::stateChanged, [&](State state) {
        EXPECT_EQ(manager->state(), state);
        seen.push_back(state);
    });
    select(kAlpha);
    startTake();
    stopTake();
    EXPECT_EQ(seen, (std::vector<State>{State::starting, State::recording, State::stopping, State::idle}));
}

// ---- the transition table

enum class Action { start, pause, resume, stop };

// One row of the table: the state to bring about, the call made in it, and the state expected as
// soon as that call returns. A row with equal states says that the call is ignored.
struct TransitionCase {
    State from;
    Action action;
    State to;
};

class TransitionTest : public RecorderManagerTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(TransitionTest, OnlyListedTransitionsChangeTheState) {
    const auto& c = GetParam();
    select(kAlpha);
    // Slow starts and teardowns hold `starting` and `stopping` long enough to act in them.
    sessions.defaults.startDelayMs = c.from == State::starting ? 100 : 0;
    // The teardown is slowed for the rows that act in `stopping`; 100 ms keeps the state standing
    // while the action and its checks run.
    sessions.defaults.teardownDelayMs = c.from == State::stopping ? 100 : 0;
    if (c.from != State::idle) {
        manager->start(*settings, *catalog);
        // A row for `starting` goes on without running the loop, so the start is still pending
        // when the action comes.
        if (c.from != State::starting) {
            ASSERT_TRUE(runUntil([&] { return manager->state() == State::recording; }));
        }
        if (c.from == State::paused)
            manager->pause();
        if (c.from == State::stopping)
            manager->stop();
    }
    ASSERT_EQ(manager->state(), c.from);
    // Remembered after the starting state is reached, so the comparison shows what the action
    // alone caused. In the idle rows no session exists yet and the teardown count is taken as 0.
    const auto made = sessions.made.size();
    const int teardowns = made ? sessions.made.back()->teardowns : 0;

    switch (c.action) {
    case Action::start:
        manager->start(*settings, *catalog);
        break;
    case Action::pause:
        manager->pause();
        break;
    case Action::resume:
        manager->resume();
        break;
    case Action::stop:
        manager->stop();
        break;
    }
    // Read without running the event loop in between: the state has to change within the call
    // itself, so that a second click finds the new state.
    EXPECT_EQ(manager->state(), c.to);
    EXPECT_FALSE(manager->errorMessage());
    if (c.from != State::idle) {
        EXPECT_EQ(sessions.made.size(), made) << "no second session";
        // A stop that takes effect may begin its teardown at once, so those rows are left out. A
        // second stop during `stopping` is included and must not tear the session down again.
        if (c.to != State::stopping || c.from == State::stopping) {
            EXPECT_EQ(sessions.made.back()->teardowns, teardowns) << "no teardown";
        }
    }
    // Whatever was going on ends cleanly.
    if (c.from == State::starting || c.to == State::starting) {
        // A stop is ignored while a take starts, as the table says, so the take has to be running
        // before the stop below can end it.
        ASSERT_TRUE(runUntil([&] { return manager->state() == State::recording; }));
    }
    manager->stop();
    EXPECT_TRUE(runUntil([&] { return manager->state() == State::idle; }));
}

// Five states times four actions make twenty rows. Five of them change the state: start in idle,
// pause and stop while recording, resume and stop while paused.
INSTANTIATE_TEST_SUITE_P(Table, TransitionTest,
                         ::testing::Values(TransitionCase{State::idle, Action::start, State::starting},
                                           TransitionCase{State::idle, Action::pause, State::idle},
                                           TransitionCase{State::idle, Action::resume, State::idle},
                                           TransitionCase{State::idle, Action::stop, State::idle},
                                           TransitionCase{State::starting, Action::start, State::starting},
                                           TransitionCase{State::starting, Action::pause, State::starting},
                                           TransitionCase{State::starting, Action::resume, State::starting},
                                           TransitionCase{State::starting, Action::stop, State::starting},
                                           TransitionCase{State::recording, Action::start, State::recording},
                                           TransitionCase{State::recording, Action::pause, State::paused},
                                           TransitionCase{State::recording, Action::resume, State::recording},
                                           TransitionCase{State::recording, Action::stop, State::stopping},
                                           TransitionCase{State::paused, Action::start, State::paused},
                                           TransitionCase{State::paused, Action::pause, State::paused},
                                           TransitionCase{State::paused, Action::resume, State::recording},
                                           TransitionCase{State::paused, Action::stop, State::stopping},
                                           TransitionCase{State::stopping, Action::start, State::stopping},
                                           TransitionCase{State::stopping, Action::pause, State::stopping},
                                           TransitionCase{State::stopping, Action::resume, State::stopping},
                                           TransitionCase{State::stopping, Action::stop, State::stopping}));

// ---- a take

TEST_F(RecorderManagerTest, ElapsedCountsRecordingStretchesOnly) {
    select(kAlpha);
    auto session = startTake();
    clockNow += 10.4;
    // The published time follows the clock at the next tick, so the jump from 1000 to 1010.4 has
    // to be waited for. The pause then has to leave exactly 10.4.
    ASSERT_TRUE(runUntil([&] { return manager->elapsed() > 10.3; }));
    manager->pause();
    EXPECT_NEAR(manager->elapsed(), 10.4, 1e-9);
    EXPECT_EQ(session->pausedCalls, std::vector<bool>{true});

    clockNow += 60; // paused: the ticker changes nothing
    runUntil([] { return false; }, 30);
    EXPECT_NEAR(manager->elapsed(), 10.4, 1e-9);

    manager->resume();
    clockNow += 5;
    ASSERT_TRUE(runUntil([&] { return manager->elapsed() > 15; }));
    // 10.4 s before the pause and 5 s after the resume; the 60 s in between are not counted.
    EXPECT_NEAR(manager->elapsed(), 15.4, 1e-9);
    EXPECT_EQ(session->pausedCalls, (std::vector<bool>{true, false}));

    stopTake();
    EXPECT_EQ(manager->elapsed(), 0);
    EXPECT_EQ(manager->lastRecordingPath(), dir.filePath("out/take.m4a"));
}

TEST_F(RecorderManagerTest, MarkersAreSetOnlyInATakeAndCountedAndLoggedInTakeTime) {
    // Nothing is recorded at this point, so the call must neither fail nor leave a count behind
    // for the take that follows.
    manager->addMarker(); // idle: nothing to mark
    select(kAlpha);
    auto session = startTake();
    session->position = 48000 * (12 * 60 + 4) + 23990; // 00:12:04.4998: rounded to .500
    manager->addMarker();
    ASSERT_TRUE(runUntil([&] { return manager->status().markerCount() == 1; }));
    manager->pause();
    // 3 h and 59 s make 10859 s; the 23 frames on top are 0.48 ms and round down to .000. The
    // marker is set while the take is paused and counts like the first one.
    session->position = 48000LL * (3 * 3600 + 59) + 23; // under half a millisecond
    manager->addMarker();
    ASSERT_TRUE(runUntil([&] { return manager->status().markerCount() == 2; }));
    EXPECT_EQ(session->markers.size(), 2u);
    auto lines = withPrefix(log(), "marker ");
    EXPECT_EQ(lines, (std::vector<std::string>{"marker 1 at 00:12:04.500", "marker 2 at 03:00:59.000"}));

    stopTake();
    EXPECT_EQ(manager->status().markerCount(), 0);
    // The take is over, so the session keeps its two markers. The short run of the loop gives a
    // wrongly accepted marker the time to show up.
    manager->addMarker();
    runUntil([] { return false; }, 20);
    EXPECT_EQ(session->markers.size(), 2u);
}

TEST_F(RecorderManagerTest, TakeConfigurationAndLogLines) {
    // One title serves two purposes. For the file name the leading space and dot, the tab and the
    // line break are dropped, which gives "Interview"; for the tags just the outer white space
    // goes, so the dot and the tab stay.
    settings->setClipTitle(QStringLiteral(" .Inter\tview\n"));
    settings->setNotes(QStringLiteral("first take"));
    settings->setPreset(FormatPreset::music);
    select(kAlpha);
    auto session = startTake();
    EXPECT_EQ(session->config.mode, StereoMixer::Mode::application);
    EXPECT_EQ(session->config.appIdentity, "org.example.Alpha");
    EXPECT_EQ(session->config.appPID, 501);
    EXPECT_FALSE(session->config.micDeviceUID);
    EXPECT_EQ(session->config.outputPath,
              std::filesystem::path(dir.filePath("out/Interview.m4a").toStdString()));
    EXPECT_EQ(session->config.title, ".Inter\tview") << "the tags keep the title as typed";
    EXPECT_EQ(session->config.comment, "first take");
    EXPECT_EQ(session->config.preset, FormatPreset::music);

    auto lines = log();
    auto take = withPrefix(lines, "record requested");
    ASSERT_EQ(take.size(), 1u);
    EXPECT_EQ(take[0], "record requested: app:org.example.Alpha voip=false");
    auto at = std::find(lines.begin(), lines.end(), take[0]);
    // Makes sure that two more lines follow the request before they are read through the iterator.
    // Their times are 0.00 because the test's clock stands still, and the stop of the monitor is
    // logged before the start of the take.
    ASSERT_LE(at + 3, lines.end());
    EXPECT_EQ(*(at + 1), "monitor stopped after 0.00s");
    EXPECT_EQ(*(at + 2), "recording started after 0.00s (tap=false)");
    stopTake();
}

TEST_F(RecorderManagerTest, NoSourceIsReportedAndStaysIdle) {
    // No selection and a selection that the catalog no longer knows are treated alike. Both are
    // refused within start() itself, hence the checks without a wait.
    for (const std::optional<QString>& id : {std::optional<QString>(), std::optional<QString>("app:gone")}) {
        settings->setSelectedSourceID(id);
        manager->start(*settings, *catalog);
        EXPECT_EQ(manager->state(), State::idle);
        EXPECT_EQ(manager->errorMessage(), QStringLiteral("Choose a source to record first."));
        manager->setErrorMessage(std::nullopt);
    }
    EXPECT_TRUE(sessions.made.empty());
}

TEST_F(RecorderManagerTest, MicrophoneModesNeedADevice) {
    // A device source records the microphone whatever the VoIP switch says.
    const int snapshots = server.snapshotCount();
    select(kMicOne, /*voip=*/true);
    auto session = startTake();
    EXPECT_EQ(session->config.mode, StereoMixer::Mode::microphone);
    EXPECT_EQ(session->config.micDeviceUID, "mic.one");
    stopTake();

    // VoIP takes the default input...
    select(kAlpha, true);
    session = startTake();
    EXPECT_EQ(session->config.mode, StereoMixer::Mode::voip);
    EXPECT_EQ(session->config.micDeviceUID, "mic.one");
    stopTake();
    // Plans and monitor keys read the server's kept listing: the main thread never waits for it.
    EXPECT_EQ(server.snapshotCount(), snapshots);

    // ...and without one there is nothing to record the left channel from.
    setGraph(/*defaultMic=*/false);
    // The application and the VoIP switch stay selected, and just the default input is gone. A
    // take that got as far as making a session would raise this count.
    const auto made = sessions.made.size();
    manager->start(*settings, *catalog);
    ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle; }));
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("No audio input device is available."));
    // A missing device is not a matter of permission, so it is told as a message and not as an
    // alert. No session was tried either, hence no "record failed" line.
    EXPECT_TRUE(permissions->alerts.empty());
    EXPECT_EQ(sessions.made.size(), made);
    EXPECT_TRUE(withPrefix(log(), "record failed").empty());
}

TEST_F(RecorderManagerTest, RefusedMicrophoneShowsItsAlertOnly) {
    // The refusal is told once, by the alert; an error message on top of it would say the same
    // thing twice. The microphone monitor needs the same access, so it is not started in place of
    // the take.
    permissions->microphoneGranted = false;
    select(kMicOne);
    manager->start(*settings, *catalog);
    ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle; }));
    EXPECT_EQ(permissions->alerts, std::vector<Permissions::Kind>{Permissions::Kind::microphone});
    EXPECT_FALSE(manager->errorMessage());
    EXPECT_TRUE(sessions.made.empty()) << "no take and, without access, no monitor";
}

TEST_F(RecorderManagerTest, StartFailuresTellTheUserOnce) {
    // The kind of the error decides how it is told, not its text: the second and third cases are
    // worded alike, but just the one marked as denied leads to the alert.
    const struct {
        SessionError error;
        bool permissionAlert;
    } cases[] = {
        {{"org.example.Alpha is not running anymore. Choose another source."}, false},
        {{"Could not create the audio tap (error -13).", SessionError::Kind::applicationAudioDenied}, true},
        {{"Could not create the audio tap (error -2)."}, false},
    };
    select(kAlpha);
    for (const auto& c : cases) {
        permissions->alerts.clear();
        manager->setErrorMessage(std::nullopt);
        SessionScript failing;
        failing.startError = c.error;
        // The script is meant for the take. The monitor that returns after the failure finds the
        // queue empty and starts normally, which the last check of the loop relies on.
        sessions.scripts.push_back(failing);
        manager->start(*settings, *catalog);
        ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle; }));
        if (c.permissionAlert) {
            EXPECT_EQ(permissions->alerts,
                      std::vector<Permissions::Kind>{Permissions::Kind::applicationAudio});
            EXPECT_FALSE(manager->errorMessage());
        } else {
            EXPECT_TRUE(permissions->alerts.empty());
            EXPECT_EQ(manager->errorMessage(), c.error.description);
        }
        // The log gets the failure's own text in each case, whether the user saw an alert or a
        // message.
        EXPECT_TRUE(contains(log(), "record failed: " + c.error.description.toStdString()));
        // The failed take brings the monitor back.
        EXPECT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    }
}

TEST_F(RecorderManagerTest, FailedTeardownKeepsTheLastRecording) {
    select(kAlpha);
    startTake();
    stopTake();
    const auto first = manager->lastRecordingPath();
    ASSERT_TRUE(first);

    SessionScript silent;
    silent.teardownResult = SessionError{"No audio was captured, so no file was saved."};
    sessions.scripts.push_back(silent);
    startTake();
    stopTake();
    // The failed teardown sets the message but leaves the path of the earlier take alone, so that
    // recording can still be revealed.
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("No audio was captured, so no file was saved."));
    EXPECT_EQ(manager->lastRecordingPath(), first);
}

TEST_F(RecorderManagerTest, FatalErrorDuringATakeStopsItAndSaysWhatWasSaved) {
    // The capture's own texts end in a period; the message has one either way.
    for (const char* description :
         {"The connection to the sound server was lost.", "The connection to the sound server was lost"}) {
        select(kAlpha);
        auto session = startTake();
        // The report comes from another thread, as it would from a capture thread, and the manager
        // has to take it over into its own event loop. The single teardown checked below shows
        // that the failure ends the take once.
        session->failFromOtherThread({description});
        ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle && manager->errorMessage(); }));
        EXPECT_EQ(session->teardowns, 1);
        EXPECT_EQ(manager->lastRecordingPath(), dir.filePath("out/take.m4a"));
        EXPECT_EQ(manager->errorMessage(),
                  QStringLiteral("Recording stopped: The connection to the sound server was lost. Audio "
                                 "captured so far was saved."));
        manager->setErrorMessage(std::nullopt);
    }
}

TEST_F(RecorderManagerTest, FatalErrorWhoseFileFailedDoesNotClaimItWasSaved) {
    SessionScript silent;
    silent.teardownResult = SessionError{"No audio was captured, so no file was saved."};
    sessions.scripts.push_back(silent);
    select(kAlpha);
    auto session = startTake();
    session->failFromOtherThread({"The sound server stopped the capture"});
    ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle && manager->errorMessage(); }));
    // The message joins why the take stopped with what became of the file. Here the teardown's
    // error takes the place of the sentence that says the audio was saved.
    EXPECT_EQ(manager->errorMessage(),
              QStringLiteral("Recording stopped: The sound server stopped the capture. "
                             "No audio was captured, so no file was saved."));
    EXPECT_FALSE(manager->lastRecordingPath());
}

TEST_F(RecorderManagerTest, LateFatalErrorsAreIgnored) {
    select(kAlpha);
    auto first = startTake();
    stopTake();
    // After the take ended...
    first->failFromOtherThread({"late"});
    // Gives the late report time to arrive in the event loop, since checking at once would prove
    // nothing.
    runUntil([] { return false; }, 30);
    EXPECT_EQ(manager->state(), State::idle);
    EXPECT_FALSE(manager->errorMessage());

    // ...and while a later take runs: that one is not the reporter's.
    auto second = startTake();
    // Reported by the first take's session while the second one records. The manager must match a
    // report with its session, or an old failure would end the current take.
    first->failFromOtherThread({"late"});
    runUntil([] { return false; }, 30);
    EXPECT_EQ(manager->state(), State::recording);
    EXPECT_EQ(second->teardowns, 0);
    stopTake();
}

TEST_F(RecorderManagerTest, RevealNeedsTheFileToStillExist) {
    manager->revealLastRecording(); // nothing recorded: nothing happens
    EXPECT_TRUE(revealed.empty());
    EXPECT_FALSE(manager->errorMessage());

    const QString file = dir.filePath("out/take.m4a");
    select(kAlpha);
    startTake();
    stopTake();
    // Creates the file at the path the fake teardown reports, because revealing checks that it
    // exists.
    QFile(file).open(QIODevice::WriteOnly);
    manager->revealLastRecording();
    EXPECT_EQ(revealed, std::vector<QString>{file});

    QFile::remove(file);
    manager->revealLastRecording();
    // A missing file sets the message and also forgets the path, so it is not offered again. The
    // one reveal counted below is the earlier one.
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("The last recording was moved or deleted."));
    EXPECT_FALSE(manager->lastRecordingPath());
    EXPECT_EQ(revealed.size(), 1u);
}

// ---- silence nobody hears

// Each side of a take that has carried only digital silence since the start
// is named in a notice, never in an alert, whatever the server lets us do.
TEST_F(RecorderManagerTest, SilentSidesOfATakeRaiseANoticeNamingWhatIsSilent) {
    const QString alpha = catalog->source(kAlpha)->name;
    const QString noSound = QStringLiteral("No sound is reaching MAVOLIN from %1.").arg(alpha);
    const QString notPlaying = QStringLiteral("%1 is not playing.").arg(alpha);
    const QString micSilent = QStringLiteral("The microphone is silent.");
    const struct {
        const char* what;
        QString source;
        bool voip;
        bool appSound, playing, micSound, mayCapture;
        std::optional<QString> notice;
        bool confirmed;
    } cases[] = {
        {"application plays silence", kAlpha, false, false, true, false, true, noSound, false},
        {"restricted client, silence", kAlpha, false, false, true, false, false, noSound, false},
        {"application not playing", kAlpha, false, false, false, false, true, notPlaying, false},
        {"application heard", kAlpha, false, true, true, false, false, std::nullopt, true},
        {"call with a silent microphone", kAlpha, true, true, true, false, true, micSilent, true},
        {"call heard on both sides", kAlpha, true, true, true, true, true, std::nullopt, true},
        // Both stand; the newer one shows, the other when it clears.
        {"call silent on both sides", kAlpha, true, false, true, false, true, micSilent, false},
        {"silent microphone", kMicOne, false, false, false, false, true, micSilent, false},
        {"microphone heard", kMicOne, false, false, false, true, true, std::nullopt, false},
    };
    // Reads the ini file anew at each call, so it sees what the manager has stored and not a copy
    // held by the settings object.
    auto confirmed = [&] {
        QSettings store(settings->storeFile(), QSettings::IniFormat);
        return store.value(RecorderSettings::kAudioCaptureConfirmedKey, false).toBool();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A confirmation stays stored from one take to the next. Without the removal, the first
        // case that hears the application would make the later ones look confirmed too.
        QFile::remove(settings->storeFile());
        permissions->mayCapture = c.mayCapture;
        select(c.source, c.voip);
        SessionScript script;
        // A take of a microphone has no tap on an application, so there is no application side to
        // be silent.
        script.tap = c.source == kAlpha;
        script.application.sawSignal = c.appSound;
        script.targetIsPlaying = c.playing;
        script.microphone.sawSignal = c.micSound;
        sessions.scripts.push_back(script);
        startTake();
        // A notice that should appear can be waited for; one that should not appear needs time to
        // pass, here several checks.
        if (c.notice)
            EXPECT_TRUE(runUntil([&] { return manager->notice() == c.notice; }));
        else
            runUntil([] { return false; }, 150); // past several checks
        EXPECT_EQ(manager->notice(), c.notice);
        EXPECT_EQ(manager->state(), State::recording) << "the take goes on";
        EXPECT_TRUE(permissions->alerts.empty());
        // Sound from the application confirms the capture even for a restricted client. A
        // microphone that is heard proves nothing about applications and leaves the value unset.
        EXPECT_EQ(confirmed(), c.confirmed);
        stopTake();
        EXPECT_EQ(manager->notice(), std::nullopt) << "the take's notices go with it";
    }
}

// Sound that arrives clears the notice; a side that has sounded is not
// checked again, and an application that starts to play late is given the
// same time as a take's start before its silence is told.
TEST_F(RecorderManagerTest, SilenceNoticesFollowTheTakeAndClearWhenSoundArrives) {
    const QString alpha = catalog->source(kAlpha)->name;
    select(kAlpha, true);
    SessionScript script;
    // Neither side has sounded and the application does not play, so two notices stand. The
    // microphone's is the newer one and shows first.
    script.tap = true;
    sessions.scripts.push_back(script);
    auto take = startTake();
    ASSERT_TRUE(runUntil([&] { return manager->notice() == QStringLiteral("The microphone is silent."); }));
    // Sound at the microphone takes its notice away, and the one about the application, which
    // stood behind it, comes forward.
    take->script.microphone = {4800, true};
    ASSERT_TRUE(runUntil([&] { return manager->notice() == alpha + QStringLiteral(" is not playing."); }));

    // The same silent side now has another cause, so the text changes from an application that is
    // not playing to one whose sound does not arrive.
    take->script.targetIsPlaying = true; // playing, but only silence arrives
    ASSERT_TRUE(runUntil([&] {
        return manager->notice() == QStringLiteral("No sound is reaching MAVOLIN from %1.").arg(alpha);
    }));
    take->script.application = {96000, true};
    ASSERT_TRUE(runUntil([&] { return !manager->notice(); }));

    // Quiet again later: a pause in the call, not a broken capture.
    take->script.application.sawSignal = false;
    take->script.targetIsPlaying = false;
    take->script.microphone.sawSignal = false;
    // Both sides have sounded in this take, so their silence is no longer looked at by this check.
    // Without that rule each longer pause in a call would raise the notice again.
    runUntil([] { return false; }, 150);
    EXPECT_FALSE(manager->notice());
    stopTake();

    const auto lines = log();
    EXPECT_TRUE(contains(lines, "notice: The microphone is silent."));
    EXPECT_TRUE(contains(lines, "notice cleared: The microphone is silent."));
    // The checks repeat every 20 ms, but a cause is logged when it is first found. The two lines
    // about the application differ because its cause changed during the take.
    EXPECT_EQ(withPrefix(lines, "take: only digital silence from the microphone ").size(), 1u)
        << "said once, not at every check";
    EXPECT_EQ(
        withPrefix(lines, "take: " + alpha.toStdString() + " has no running stream on this server ").size(),
        1u);
    EXPECT_EQ(withPrefix(lines, "take: only digital silence from " + alpha.toStdString() + " ").size(), 1u);
}

// A call whose microphone falls quiet while the other party talks: the
// notice and the status's flag come after 20 s by the recorder's clock, go
// when the microphone sounds again, and go with the take.
TEST_F(RecorderManagerTest, ACallWithAQuietSideRaisesTheOneSidedNoticeAndFlag) {
    select(kAlpha, true);
    SessionScript script;
    script.tap = true;
    script.targetIsPlaying = true;
    // Both sides start out as having sounded, which keeps the notices about silence since the
    // start away and leaves the field to the watch under test.
    script.application = {48000, true, 48000};
    script.microphone = {48000, true, 48000};
    sessions.scripts.push_back(script);
    auto take = startTake();
    ASSERT_TRUE(take);
    // Each look waits for two more at the microphone, at least one of them the watch's own.
    auto lookAt = [&](double t, bool microphoneSounds) {
        clockNow = t;
        // A side counts as sounding when the position of its last sound has moved since the
        // previous look. The application moves at each look, the microphone just when the caller
        // says so.
        take->script.application.framesAtLastSound += 48000;
        if (microphoneSounds)
            take->script.microphone.framesAtLastSound += 48000;
        const int before = take->microphoneLooks;
        EXPECT_TRUE(runUntil([&] { return take->microphoneLooks >= before + 2; }));
    };
    const QString quiet = QStringLiteral("The microphone has been silent for 20 s.");
    lookAt(1000, false);
    // 19 s after the first look is still too early; the look at 1020 completes the 20 s. Sound at
    // 1021 clears the notice, which makes 21 s of quiet in the log, and from there the next 20 s
    // end at 1041.
    lookAt(1019, false);
    EXPECT_FALSE(manager->status().oneSidedCall());
    lookAt(1020, false);
    EXPECT_EQ(manager->notice(), quiet);
    EXPECT_TRUE(manager->status().oneSidedCall());
    lookAt(1021, true);
    EXPECT_FALSE(manager->notice());
    EXPECT_FALSE(manager->status().oneSidedCall());
    lookAt(1041, false);
    EXPECT_EQ(manager->notice(), quiet);
    stopTake();
    EXPECT_FALSE(manager->notice());
    EXPECT_FALSE(manager->status().oneSidedCall());
    EXPECT_TRUE(contains(log(), "voip: microphone sounds again after 21 s quiet"));
}

TEST_F(RecorderManagerTest, TakeStoppedBeforeTheCheckShowsNothing) {
    SessionScript tap;
    tap.tap = true;
    tap.targetIsPlaying = true;
    sessions.scripts.push_back(tap);
    select(kAlpha);
    startTake();
    stopTake();
    // The application plays without a signal, so a check that still ran would raise a notice. 150
    // ms is well past the 50 ms at which it was due.
    runUntil([] { return false; }, 150);
    EXPECT_TRUE(permissions->alerts.empty());
    EXPECT_FALSE(manager->notice());
}

// ---- monitoring

// Room for less than five minutes of the take's data raises the disk notice;
// it clears when room is back and when the take ends.
TEST_F(RecorderManagerTest, NearlyFullDiskRaisesANoticeUntilThereIsRoomOrTheTakeEnds) {
    const QString text = QStringLiteral(
        "The disk is nearly full: there is room for less than five minutes more of this recording.");
    struct Case {
        FormatPreset preset;
        std::uint64_t bytesPerSecond;
    };
    select(kAlpha);
    // Both sides sound: only the disk has something to say.
    sessions.defaults.application = {48000, true};
    sessions.defaults.microphone = {48000, true};
    for (const Case& c :
         {Case{FormatPreset::lossless, 48000 * 3 * 2},
          Case{FormatPreset::voice,
               std::uint64_t(*presets::encoderParameters(FormatPreset::voice).bitRate) / 8}}) {
        SCOPED_TRACE(std::string(presets::rawValue(c.preset)));
        settings->setPreset(c.preset);
        // Five minutes exactly is enough.
        freeBytes = c.bytesPerSecond * 300;
        startTake();
        const int looked = freeSpaceLooks;
        // Waits for three further looks, so that the absence of a notice rests on looks made while
        // the take was running and not on the watch having been idle.
        ASSERT_TRUE(runUntil([&] { return freeSpaceLooks >= looked + 3; }));
        QCoreApplication::processEvents(); // what the looks reported
        EXPECT_FALSE(manager->notice());

        // One byte below the limit. For lossless a second takes 48000 * 3 * 2 = 288000 bytes, so
        // five minutes need 86400000: that amount raises nothing, 86399999 does.
        freeBytes = c.bytesPerSecond * 300 - 1;
        ASSERT_TRUE(runUntil([&] { return manager->notice() == text; }));
        freeBytes = c.bytesPerSecond * 400;
        ASSERT_TRUE(runUntil([&] { return !manager->notice(); })) << "room is back";
        // Raises the notice once more, so that the stop which follows has something to clear.
        freeBytes = 0;
        ASSERT_TRUE(runUntil([&] { return manager->notice() == text; }));
        stopTake();
        EXPECT_FALSE(manager->notice()) << "the take is over";
        // Read after the take is idle; if the count still rose within the next 30 ms, the watch
        // would have outlived its take.
        const int afterStop = freeSpaceLooks;
        runUntil([] { return false; }, 30);
        EXPECT_EQ(freeSpaceLooks, afterStop) << "nothing is looked at between takes";
        EXPECT_FALSE(manager->notice());
    }
}

// With a pre-roll, RECORD goes on in the running monitor's session when it
// hands over; one that cannot is stopped and the take starts anew, as it
// always does without a pre-roll.
TEST_F(RecorderManagerTest, PreRollTakeGoesOnInTheMonitorsSessionWhenItHandsOver) {
    struct Case {
        const char* what;
        int preRoll;
        // How the monitor's session answers the hand-over. Nothing means that it refuses and the
        // take makes its own session; a result with a failure means that the take itself fails.
        std::optional<HandOverResult> answer;
        bool sameSession;   // the take runs in the monitor's session
        std::string logged; // a line of the log, as it begins
    };
    const HandOverResult handed{true, std::nullopt, 3.3};
    const HandOverResult noFile{false, SessionError{QStringLiteral("The file could not be made.")}};
    const Case cases[] = {
        {"off", 0, handed, false, "monitor stopped after "},
        {"handed over", 5, handed, true, "recording started after 0.00s (tap=false), pre-roll 3.3 s"},
        {"refused", 10, std::nullopt, false, "monitor not handed over; the take starts anew"},
        {"no file", 30, noFile, false, "record failed: The file could not be made."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Begins a new log for each case and, with the next line, a new list of sessions. A line
        // or a session of the case before could otherwise satisfy a check.
        RLog::restartForTesting(logFile);
        sessions.made.clear();
        ASSERT_TRUE(settings->setPreRollSeconds(c.preRoll));
        SessionScript monitorScript = sessions.defaults;
        monitorScript.handOver = c.answer;
        sessions.scripts.push_back(monitorScript);
        select(kAlpha);
        manager->updateMonitoring();
        ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
        const std::shared_ptr<FakeSession> monitor = sessions.made.front();
        EXPECT_EQ(monitor->preRollSeconds, c.preRoll) << "told before its start";

        manager->start(*settings, *catalog);
        ASSERT_TRUE(runUntil([&] { return manager->state() != State::starting; }));
        EXPECT_TRUE(hasLine(log(), c.logged)) << dumpLog(logFile);
        // Without a pre-roll the session is not even asked; with one it is asked once, whatever it
        // answers.
        EXPECT_EQ(monitor->handOvers, c.preRoll > 0 ? 1 : 0);
        // When the file could not be made, the take ends there. It does not fall back to a session
        // of its own, which the search for an output path shows: a monitor has none.
        if (c.answer && c.answer->failure) {
            EXPECT_EQ(manager->state(), State::idle);
            EXPECT_EQ(manager->errorMessage().value_or("").toStdString(), "The file could not be made.");
            EXPECT_TRUE(std::none_of(sessions.made.begin(), sessions.made.end(), [](const auto& session) {
                return session->config.outputPath.has_value();
            })) << "no session of its own";
        } else {
            ASSERT_EQ(manager->state(), State::recording);
            // After a hand-over the newest session is still the monitor's, now with an output path
            // in its configuration. In the other cases the take has made a session behind it.
            EXPECT_EQ(sessions.made.back() == monitor, c.sameSession);
            EXPECT_TRUE(sessions.made.back()->config.outputPath);
            EXPECT_FALSE(manager->isMonitoring());
            stopTake();
        }
        // One teardown in each case, though at different moments: when the take replaces the
        // monitor, when the take that continued in it stops, or after its file could not be made.
        EXPECT_EQ(monitor->teardowns, 1);
        ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); })) << "the monitor comes back";
        EXPECT_NE(sessions.made.back(), monitor);
        manager->setErrorMessage(std::nullopt);
        settings->setSelectedSourceID(std::nullopt); // the next case starts a monitor of its own
        manager->updateMonitoring();
        // Both the monitor flag and the sessions are awaited, because the flag drops at once while
        // the teardown is still going on.
        ASSERT_TRUE(runUntil([&] { return sessions.runningCount() == 0 && !manager->isMonitoring(); }));
    }
}

// A failure of the handed-over session ends the take, not a monitor restart.
TEST_F(RecorderManagerTest, FatalErrorOfAHandedOverSessionEndsTheTake) {
    ASSERT_TRUE(settings->setPreRollSeconds(5));
    SessionScript monitorScript = sessions.defaults;
    monitorScript.handOver = HandOverResult{true, std::nullopt, 5.0};
    sessions.scripts.push_back(monitorScript);
    select(kAlpha);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    const std::shared_ptr<FakeSession> take = startTake();
    // No second session was made, so the take runs in the monitor's own. This has to hold before
    // the failure below can show anything about handed-over sessions.
    ASSERT_EQ(take, sessions.made.front());
    // The session began as a monitor, and a monitor that fails is restarted. After the hand-over
    // its failure has to be treated as the take's instead, with the message and the saved file.
    take->failFromOtherThread(SessionError{QStringLiteral("The sound server went away.")});
    ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle; }));
    EXPECT_EQ(manager->errorMessage().value_or("").toStdString(),
              "Recording stopped: The sound server went away. Audio captured so far was saved.");
    EXPECT_EQ(take->teardowns, 1);
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    EXPECT_EQ(sessions.made.size(), 2u) << "one monitor after the take, no restart of the handed one";
}

TEST_F(RecorderManagerTest, SameKeyDoesNotRestartTheMonitor) {
    select(kMicOne);
    manager->updateMonitoring();
    manager->updateMonitoring(); // still starting: the same request
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    // The key of a device source leaves the VoIP switch out, so it stays "dev:mic.one|false|" and
    // the request counts as the same one.
    settings->setVoipEnabled(true); // no effect on a device source
    manager->updateMonitoring();
    runUntil([] { return false; }, 20);
    EXPECT_EQ(sessions.made.size(), 1u);
    EXPECT_EQ(sessions.runningCount(), 1);
    EXPECT_EQ(withPrefix(log(), "monitor #").size(), 2u) << "requested + started";
    EXPECT_TRUE(contains(log(), "monitor #1 requested: dev:mic.one|false|"));
}

TEST_F(RecorderManagerTest, VoipKeyFollowsTheDefaultInput) {
    select(kAlpha, true);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    EXPECT_EQ(sessions.made.back()->config.mode, StereoMixer::Mode::voip);
    EXPECT_FALSE(sessions.made.back()->config.outputPath) << "a monitor only meters";

    // A copy of the present listing in which just the default input differs. The catalog is not
    // refreshed: the new key comes from the server's listing, and its changed last part is what
    // replaces the monitor.
    AudioGraph graph = *server.snapshot();
    graph.defaultInputName = "mic.two";
    server.setGraph(graph);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return sessions.made.size() == 2 && manager->isMonitoring(); }));
    EXPECT_EQ(sessions.made.back()->config.micDeviceUID, "mic.two");
    EXPECT_EQ(sessions.made.front()->teardowns, 1);
    EXPECT_TRUE(contains(log(), "monitor #2 requested: app:org.example.Alpha|true|mic.two"));
}

TEST_F(RecorderManagerTest, NewerRequestSupersedesAMonitorStillStarting) {
    requestSlowMonitor(kAlpha);
    select(kBeta);
    manager->updateMonitoring();
    // The first session is left to finish its start and is torn down afterwards, so the wait
    // covers all of it: started, one teardown, no longer running.
    ASSERT_TRUE(runUntil([&] {
        return sessions.made.size() == 2 && sessions.made[0]->startCalled &&
               sessions.made[0]->teardowns == 1 && !sessions.made[0]->running;
    }));
    EXPECT_TRUE(manager->isMonitoring());
    EXPECT_EQ(sessions.runningCount(), 1);
    EXPECT_TRUE(sessions.made[1]->running);
    EXPECT_EQ(sessions.made[1]->config.appIdentity, "org.example.Beta");
    auto lines = log();
    EXPECT_TRUE(contains(lines, "monitor #1 superseded, stopping"));
    EXPECT_FALSE(contains(lines, "monitor #2 superseded, stopping"));

    // The installed monitor is B's: asking for B again changes nothing.
    manager->updateMonitoring();
    runUntil([] { return false; }, 20);
    EXPECT_EQ(sessions.made.size(), 2u);
}

TEST_F(RecorderManagerTest, RequestWithoutSourceStopsTheMonitor) {
    select(kMicOne);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    settings->setSelectedSourceID(std::nullopt);
    manager->updateMonitoring();
    EXPECT_FALSE(manager->isMonitoring()) << "dark at once, before the teardown finishes";
    manager->updateMonitoring(); // each such request is logged, nothing else happens
    runUntil([] { return false; }, 20);
    EXPECT_EQ(sessions.made.size(), 1u);
    EXPECT_EQ(sessions.made[0]->teardowns, 1);
    // Requests without a source are numbered like the others, so the two of them become #2 and #3.
    EXPECT_TRUE(contains(log(), "monitor #2 requested: no source"));
    EXPECT_TRUE(contains(log(), "monitor #3 requested: no source"));
}

TEST_F(RecorderManagerTest, DeadMonitorRestartsAfterADelay) {
    select(kMicOne);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    auto dead = sessions.made[0];
    dead->failFromOtherThread({"gone"});
    // The restart delay of 50 ms leaves a gap without a monitor, which this wait has to see before
    // the next one looks for the replacement.
    ASSERT_TRUE(runUntil([&] { return !manager->isMonitoring(); }));
    EXPECT_EQ(dead->teardowns, 1);
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    EXPECT_EQ(sessions.made.size(), 2u);
    EXPECT_EQ(sessions.runningCount(), 1);
}

TEST_F(RecorderManagerTest, ApplicationMonitorWaitsUntilCaptureIsKnownToWork) {
    // The gate does not vouch for the capture and the fresh settings hold no confirmation, so the
    // request makes no session. A take may still be tried, and it is what supplies the proof.
    permissions->mayCapture = false;
    select(kAlpha);
    manager->updateMonitoring();
    runUntil([] { return false; }, 20);
    EXPECT_TRUE(sessions.made.empty());

    // A take whose tap heard the application proves it, also for later runs.
    SessionScript tap;
    tap.tap = true;
    tap.application.sawSignal = true;
    sessions.scripts.push_back(tap);
    startTake();
    // Waits for the value in the file, since the confirmation is stored by a check during the
    // take. Stopping earlier could end the take before that check.
    ASSERT_TRUE(runUntil([&] {
        QSettings store(settings->storeFile(), QSettings::IniFormat);
        return store.value(RecorderSettings::kAudioCaptureConfirmedKey).toBool();
    }));
    stopTake();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
}

TEST_F(RecorderManagerTest, OnlyAStoredTrueConfirmsApplicationCapture) {
    permissions->mayCapture = false;
    select(kAlpha);
    auto store = [&](const QString& value) {
        QSettings file(settings->storeFile(), QSettings::IniFormat);
        file.setValue(RecorderSettings::kAudioCaptureConfirmedKey, value);
        file.sync();
    };
    // QVariant::toBool() accepts any text except an empty one, "0" and "false", so "no" would
    // count as a confirmation. These values show that the stored text itself has to be "true".
    for (const char* loose : {"no", "1", "yes", "True", ""}) {
        store(QString::fromLatin1(loose));
        manager->updateMonitoring();
        runUntil([] { return false; }, 20);
        EXPECT_TRUE(sessions.made.empty()) << '"' << loose << "\" confirmed capture";
    }
    store(QStringLiteral("true"));
    manager->updateMonitoring();
    EXPECT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
}

TEST_F(RecorderManagerTest, TakeRetiresTheMonitorAndBringsItBack) {
    select(kMicOne);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    auto monitor = sessions.made[0];
    auto take = startTake();
    EXPECT_EQ(monitor->teardowns, 1);
    EXPECT_FALSE(manager->isMonitoring());
    EXPECT_TRUE(take->config.outputPath);
    // The monitor is fully stopped before the take is seen recording, so the two do not capture at
    // the same time.
    EXPECT_EQ(sessions.runningCount(), 1);

    manager->updateMonitoring(); // ignored during a take
    select(kAlpha);
    manager->updateMonitoring();
    runUntil([] { return false; }, 20);
    // Still the first monitor and the take. The selection made meanwhile is not acted on now but
    // is read when the take has ended.
    EXPECT_EQ(sessions.made.size(), 2u);

    stopTake();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    EXPECT_EQ(sessions.made.back()->config.appIdentity, "org.example.Alpha") << "the then-selected source";
}

TEST_F(RecorderManagerTest, TakeStartSupersedesAMonitorStillStarting) {
    requestSlowMonitor(kAlpha);
    auto take = startTake();
    // The monitor's start cannot be broken off; it completes after the take has begun, finds
    // itself overtaken and stops. The take's session must not be affected by that.
    ASSERT_TRUE(runUntil([&] { return sessions.made[0]->teardowns == 1 && !sessions.made[0]->running; }));
    EXPECT_FALSE(manager->isMonitoring());
    EXPECT_EQ(sessions.runningCount(), 1);
    EXPECT_TRUE(take->running);
    EXPECT_TRUE(contains(log(), "monitor #1 superseded, stopping"));
    stopTake();
}

TEST_F(RecorderManagerTest, FatalErrorOfASupersededMonitorDoesNotRestartTheCurrentOne) {
    select(kMicOne);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    auto superseded = sessions.made[0];
    select(kAlpha);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return sessions.made.size() == 2 && manager->isMonitoring(); }));
    auto current = sessions.made[1];

    // The session was replaced and torn down already, so its report has no monitor to restart. The
    // wait of 200 ms is longer than the restart delay of 50 ms, so a wrongly planned restart would
    // show.
    superseded->failFromOtherThread({"gone"});
    runUntil([] { return false; }, 200); // past the restart delay
    EXPECT_TRUE(manager->isMonitoring());
    EXPECT_EQ(current->teardowns, 0);
    EXPECT_EQ(sessions.made.size(), 2u);
    EXPECT_EQ(superseded->teardowns, 1);
}

TEST_F(RecorderManagerTest, OvertakenStartLeavesTheNewerPendingRequestAlone) {
    SessionScript quick;
    quick.startDelayMs = 30;
    SessionScript slow;
    // Long enough that the second start is still going on when the first, after 30 ms, finishes
    // and is stopped. Scripts are used in the order of the requests.
    slow.startDelayMs = 1500;
    sessions.scripts = {quick, slow};
    select(kAlpha);
    manager->updateMonitoring();
    select(kBeta);
    manager->updateMonitoring();
    // A's start finishes, finds itself overtaken and stops, while B still starts.
    ASSERT_TRUE(runUntil([&] { return !sessions.made.empty() && sessions.made[0]->teardowns == 1; }));
    ASSERT_EQ(sessions.made.size(), 2u);
    // A condition of the test rather than a result: with the second monitor already installed, the
    // repeated request below would no longer meet a pending one.
    ASSERT_FALSE(manager->isMonitoring()) << "B started sooner than the test needs";
    // B is still pending: asking for it again is the same request.
    manager->updateMonitoring();
    // When the overtaken start cleans up, it must leave the pending key of the newer request
    // alone. If it cleared it, the repeated request would count as new and be logged as #3.
    EXPECT_EQ(withPrefix(log(), "monitor #3").size(), 0u);
    ASSERT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
    EXPECT_EQ(sessions.made.size(), 2u);
    EXPECT_EQ(sessions.made[1]->config.appIdentity, "org.example.Beta");
}

TEST_F(RecorderManagerTest, ThrowingTasksEndInIdleWithAMessageAndALogLine) {
    // Making this session throws, so the error arises before there is a session that could report
    // it through its result.
    SessionScript broken;
    broken.cannotBeMade = true;

    // A take: idle again, with the reason, instead of "starting" forever.
    sessions.scripts = {broken};
    select(kAlpha);
    manager->start(*settings, *catalog);
    ASSERT_TRUE(runUntil([&] { return manager->state() == State::idle && manager->errorMessage(); }));
    EXPECT_TRUE(manager->errorMessage()->startsWith(
        QStringLiteral("Recording could not start: cannot create the capture thread")))
        << manager->errorMessage()->toStdString();
    EXPECT_TRUE(manager->errorMessage()->endsWith(QLatin1Char('.')));
    EXPECT_FALSE(withPrefix(log(), "record failed: cannot create the capture thread").empty());

    // A monitor: logged, and the next request is free to try again.
    sessions.scripts = {broken};
    select(kMicOne);
    manager->updateMonitoring();
    ASSERT_TRUE(runUntil([&] {
        return !withPrefix(log(), "monitor #").empty() &&
               !withPrefix(log(), "monitor #3 failed: cannot create").empty();
    }));
    // Asks for the same source again. The failed attempt must have given up its pending key, or
    // this would count as a request already under way and nothing would start.
    manager->updateMonitoring();
    EXPECT_TRUE(runUntil([&] { return manager->isMonitoring(); }));
}

// ---- permissions

TEST(PermissionsTest, AlertsAreWordedForLinuxWithTheirButtons) {
    EXPECT_EQ(Permissions::alertTitle(Permissions::Kind::microphone),
              QStringLiteral("Microphone access is off"));
    EXPECT_EQ(Permissions::alertTitle(Permissions::Kind::applicationAudio),
              QStringLiteral("Audio recording permission is needed"));
    EXPECT_TRUE(
        Permissions::alertBody(Permissions::Kind::applicationAudio)
            .startsWith(QStringLiteral("Linux delivers per-app audio through the sound server. MAVOLIN "
                                       "never records your screen \u2014 only")));
    for (auto kind : {Permissions::Kind::microphone, Permissions::Kind::applicationAudio})
        EXPECT_TRUE(Permissions::alertBody(kind).contains(
            QStringLiteral("\n\nTurn on MAVOLIN in your desktop's privacy or sound settings")));

    struct Presenter final : AlertPresenter {
        // Stands for the index of the button pressed, with -1 for a dialog closed without one. The
        // order of the buttons therefore matters: index 0 opens the sound settings, and the other
        // two answers open nothing.
        int answer = 0;
        QStringList buttons;
        int runWarning(const QString&, const QString&, const QStringList& shown) override {
            buttons = shown;
            return answer;
        }
    } presenter;
    for (int answer : {0, 1, -1}) {
        presenter.answer = answer;
        int opened = 0;
        Permissions::presentDeniedAlert(Permissions::Kind::microphone, presenter, [&] { ++opened; });
        EXPECT_EQ(presenter.buttons, (QStringList{"Open Sound Settings", "Not Now"}));
        EXPECT_EQ(opened, answer == 0 ? 1 : 0) << answer;
    }
}

// The server's listing with how it treats us.
AudioGraph graphWithAccess(ServerAccess access) {
    AudioGraph graph;
    graph.nodes = {microphone(40, "mic.one"), microphone(41, "mic.two")};
    graph.defaultInputName = "mic.one";
    graph.access = access;
    return graph;
}

// Only a refusal the backend read as one asks for the permission; every other
// failure is told in the capture's own words.
TEST(CaptureSessionAdapterTest, OnlyARefusedApplicationCaptureIsAPermissionDenial) {
    // The error numbers in the expected texts are the negated errno values: 13 for EACCES, 2 for
    // ENOENT, 1 for EPERM. Cases without a kind expect the default one, and both refused
    // microphones are among them.
    const struct {
        const char* what;
        StereoMixer::Mode mode;
        int refusal;
        bool permissionDenied;
        SessionError expected;
    } cases[] = {
        {"tap refused",
         StereoMixer::Mode::application,
         -EACCES,
         true,
         {"Could not create the capture node for the application's audio (error -13).",
          SessionError::Kind::applicationAudioDenied}},
        {"tap failed",
         StereoMixer::Mode::application,
         -ENOENT,
         false,
         {"Could not create the capture node for the application's audio (error -2)."}},
        {"voip: the microphone asked first refused",
         StereoMixer::Mode::voip,
         -EPERM,
         true,
         {"Could not open the audio input device (error -1)."}},
        {"microphone refused",
         StereoMixer::Mode::microphone,
         -EACCES,
         true,
         {"Could not open the audio input device (error -13)."}},
    };
    for (const auto& c : cases) {
        FakeAudioServer server;
        server.setGraph(graphWithAccess(ServerAccess::unrestricted));
        // Sets the answer before the adapter starts. The flag tells whether the server refused
        // permission, so the error number does not have to be interpreted.
        server.answerCaptures(c.refusal, c.permissionDenied);
        CaptureSessionAdapter adapter(std::make_shared<LevelMeter>(), server);
        CaptureConfiguration config;
        config.mode = c.mode;
        config.appIdentity = "org.example.Alpha";
        config.micDeviceUID = "mic.one";
        const std::optional<SessionError> failure = QCoro::waitFor(adapter.start(config));
        ASSERT_TRUE(failure) << c.what;
        EXPECT_EQ(failure->description.toStdString(), c.expected.description.toStdString()) << c.what;
        EXPECT_EQ(failure->kind, c.expected.kind) << c.what;
    }
}

// The result for unknown access holds outside a sandbox. SNAP is set for programs that run as a
// snap, so it is removed first and the test does not depend on where it is run.
TEST(PermissionsTest, OnlyARestrictedClientCanLackThePermissions) {
    ::unsetenv("SNAP");
    const struct {
        ServerAccess access;
        bool unrestricted;
    } cases[] = {
        {ServerAccess::unrestricted, true},
        {ServerAccess::unknown, true}, // outside a sandbox nothing restricts us
        {ServerAccess::restricted, false},
    };
    for (const auto& c : cases) {
        FakeAudioServer server;
        server.setGraph(graphWithAccess(c.access));
        // Any probe would be refused, so an unrestricted client that gets the microphone shows
        // that the gate did not ask the server. The check of the device requests confirms this.
        server.answerCaptures(-EIO, true);
        SystemPermissionGate gate(nullptr, &server);
        EXPECT_EQ(gate.mayCaptureApplications(), c.unrestricted) << int(c.access);
        EXPECT_EQ(QCoro::waitFor(gate.requestMicrophone("mic.one")), c.unrestricted) << int(c.access);
        // An unrestricted client is never probed.
        EXPECT_EQ(server.deviceRequests().empty(), c.unrestricted) << int(c.access);
    }
}

TEST(PermissionsTest, SandboxProbeCapturesTheChosenDeviceOnceAndReadsRefusals) {
    // Just a failure flagged as a denial takes the microphone away. The same -EIO appears with
    // both flags and gives opposite answers, while other errors and a timeout count as granted.
    const struct {
        const char* what;
        int refusal;
        bool permissionDenied;
        bool granted;
    } cases[] = {
        {"streams", 0, false, true},
        {"refused", -EIO, true, false},
        {"device trouble", -EIO, false, true},
        {"creation refused", -EACCES, true, false},
        {"creation failed otherwise", -ENOENT, false, true},
        {"no answer in time", -ETIMEDOUT, false, true},
    };
    for (const auto& c : cases) {
        FakeAudioServer server;
        server.setGraph(graphWithAccess(ServerAccess::restricted));
        server.answerCaptures(c.refusal, c.permissionDenied);
        SystemPermissionGate gate(nullptr, &server);
        EXPECT_EQ(QCoro::waitFor(gate.requestMicrophone("mic.two")), c.granted) << c.what;
        ASSERT_EQ(server.deviceRequests().size(), 1u) << c.what;
        // "mic.two" is not the default input, so the probe must have used the device it was given.
        EXPECT_EQ(server.deviceRequests()[0].device, "mic.two") << c.what;
    }

    // The answer holds for the run: a second request for the device does not
    // capture again; another device is asked on its own.
    FakeAudioServer server;
    server.setGraph(graphWithAccess(ServerAccess::restricted));
    server.answerCaptures(-EIO, true);
    SystemPermissionGate gate(nullptr, &server);
    EXPECT_FALSE(QCoro::waitFor(gate.requestMicrophone("mic.two")));
    // From here on the server would accept a capture. The next request is still refused, which
    // shows that the gate answers from its memory, kept for each device separately.
    server.answerCaptures(0);
    EXPECT_FALSE(QCoro::waitFor(gate.requestMicrophone("mic.two")));
    EXPECT_EQ(server.deviceRequests().size(), 1u);
    EXPECT_TRUE(QCoro::waitFor(gate.requestMicrophone("mic.one")));
    EXPECT_EQ(server.deviceRequests().size(), 2u);
    // Another gate (another run) asks again.
    EXPECT_TRUE(QCoro::waitFor(SystemPermissionGate(nullptr, &server).requestMicrophone("mic.two")));
    // The new gate starts without remembered answers, so it makes a probe of its own and gets the
    // server's present one.
    EXPECT_EQ(server.deviceRequests().size(), 3u);
}

TEST(PermissionsTest, SoundSettingsFollowTheRunningDesktop) {
    using Panel = Permissions::SettingsPanel;
    const Panel gnome{"gnome-control-center", {"sound"}};
    const Panel kde{"systemsettings", {"kcm_pulseaudio"}};
    const Panel pavucontrol{"pavucontrol", {}};
    const Panel pavucontrolQt{"pavucontrol-qt", {}};
    // The panels come in order of preference, and value(0) is the first. On an empty list it gives
    // a default-made panel, so a missing entry fails the comparison instead of reading outside the
    // list.
    EXPECT_EQ(Permissions::soundSettingsPanels("GNOME").value(0), gnome);
    EXPECT_EQ(Permissions::soundSettingsPanels("ubuntu:GNOME").value(0), gnome);
    EXPECT_EQ(Permissions::soundSettingsPanels("KDE").value(0), kde);
    EXPECT_FALSE(Permissions::soundSettingsPanels("KDE").contains(gnome));
    EXPECT_EQ(Permissions::soundSettingsPanels("XFCE"), (QList<Panel>{pavucontrol, pavucontrolQt}));
    // Here the Qt mixer comes first, whereas the neutral order used for XFCE and unknown desktops
    // puts the other one in front.
    EXPECT_EQ(Permissions::soundSettingsPanels("LXQt").value(0), pavucontrolQt);
    // Another desktop, or none: the desktop-neutral mixers only.
    for (const char* other : {"", "sway", "Hyprland"}) {
        EXPECT_EQ(Permissions::soundSettingsPanels(other), (QList<Panel>{pavucontrol, pavucontrolQt}))
            << other;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The timers, queued signals and coroutines in the tests need an application object. It is
    // made once, before the tests run, because a process can have just one at a time.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
