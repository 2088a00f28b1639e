/*
 * Checks the catalog of applications and microphones against fakes: a process table and an audio
 * graph that the tests edit, and desktop entries written to a temporary directory. A test sets
 * these up, creates the catalog, which lists once as it is built, then changes a fake and triggers
 * a refresh, either directly or by a server event, a process scan or a changed folder. It then
 * compares the lists, the signals, the log lines and the number of listings the server was asked
 * for. The event loop has to run for queued events to take effect, hence the many waits.
 */
#include "sources/SourceCatalog.h"

#include "capture/testing/FakeAudioServer.h"
#include "core/RLog.h"
#include "identity/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace mavolin {
namespace {

using testing::appStream;
using testing::inputDevice;
using testing::NodeBuilder;

// The containers are public so that tests can edit them while a catalog already holds the table;
// the next refresh sees the change.
class FakeProcessTable final : public ProcessTable {
public:
    std::vector<Process> processes;
    std::map<int32_t, std::string> sandboxed;
    std::map<int32_t, Sandbox> snaps;

    std::vector<Process> userProcesses() override {
        // Sorts a copy, so the tests may list processes in any order and still rely on the
        // positions in `processes` when they remove one.
        std::vector<Process> sorted = processes;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Process& a, const Process& b) { return a.pid < b.pid; });
        return sorted;
    }
    std::optional<std::string> sandboxAppId(int32_t pid) override {
        auto it = sandboxed.find(pid);
        return it == sandboxed.end() ? std::nullopt : std::optional(it->second);
    }
    // Gives an empty string for a pid that is not in the table, as happens for streams whose
    // process a test did not list.
    std::string executableName(int32_t pid) override {
        for (const Process& process : processes)
            if (process.pid == pid)
                return process.executable;
        return {};
    }
    std::optional<Sandbox> sandbox(int32_t pid) override {
        auto it = snaps.find(pid);
        // Pids without an entry in `snaps` get the base class's answer, so ordinary and sandboxed
        // processes go through the normal path.
        return it != snaps.end() ? std::optional(it->second) : ProcessTable::sandbox(pid);
    }
};

// A pid of 0 or less becomes -1, the mark of a stream whose process is unknown.
AudioNode stream(uint32_t id, int32_t pid, std::string appId = {}, std::string appName = {},
                 std::string binary = {}) {
    return appStream(id)
        .pid(pid > 0 ? pid : -1)
        .appId(std::move(appId))
        .appName(std::move(appName))
        .binary(std::move(binary));
}

AudioNode microphone(uint32_t id, const std::string& uid, const std::string& description) {
    return inputDevice(id, uid).description(description).channelCount(1);
}

// Reduces a list to one field, so that a single comparison checks both its members and their
// order, and a failure prints something readable.
std::vector<QString> ids(const QList<AudioSource>& sources) {
    std::vector<QString> result;
    for (const AudioSource& source : sources)
        result.push_back(source.id);
    return result;
}

std::vector<QString> names(const QList<AudioSource>& sources) {
    std::vector<QString> result;
    for (const AudioSource& source : sources)
        result.push_back(source.name);
    return result;
}

// Gives 0 for a source that is no application, which differs from the -1 of an application with an
// unknown process.
std::vector<int32_t> pids(const QList<AudioSource>& sources) {
    std::vector<int32_t> result;
    for (const AudioSource& source : sources)
        result.push_back(source.applicationKind() ? source.applicationKind()->pid : 0);
    return result;
}

// The catalog is not a member: each test holds its own as a local, so it is gone before server_,
// to which it has a plain pointer.
class SourceCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The folder has to exist before a catalog is created, as one test expects the catalog to
        // notice a file added to it later.
        ASSERT_TRUE(QDir(dir_.path()).mkpath("data/applications"));
        // A new log file for each test, so refreshLines() counts from zero.
        RLog::restartForTesting(logFile());
        table_ = std::make_shared<FakeProcessTable>();
    }

    std::filesystem::path logFile() const {
        return std::filesystem::path(dir_.path().toStdString()) / "MAVOLIN.log";
    }

    int refreshLines() const {
        // Lines still waiting to be written would be missed without the flush.
        RLog::flush();
        std::ifstream in(logFile());
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.ends_with("  sources refresh");
        return count;
    }

    QString applicationsDir() const { return dir_.path() + "/data/applications"; }

    // The header is always the same; `keys` supplies the rest, one key on each line. The file is
    // closed, and so written out, when `file` goes out of scope.
    void writeEntry(const QString& id, const QString& keys) {
        QFile file(applicationsDir() + "/" + id + ".desktop");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("[Desktop Entry]\nType=Application\n" + keys).toUtf8());
    }

    // Replaces the whole graph, so a node that is not passed again counts as gone, and so does the
    // default. Once a catalog exists, the tests follow this with refresh() or notify().
    void setGraph(std::vector<AudioNode> nodes, std::optional<std::string> defaultSource = {}) {
        AudioGraph graph;
        graph.nodes = std::move(nodes);
        graph.defaultInputName = std::move(defaultSource);
        server_.setGraph(std::move(graph));
    }

    std::unique_ptr<SourceCatalog> makeCatalog(double scanSeconds = 0) {
        SourceCatalog::Environment environment;
        environment.server = &server_;
        // Shared with the fixture, not copied, so later edits to the table reach the catalog.
        environment.processes = table_;
        // Only the test's own directory is searched, which keeps the machine's installed
        // applications out of the lists.
        environment.desktopDataDirs = std::vector<std::string>{(dir_.path() + "/data").toStdString()};
        environment.processScanSeconds = scanSeconds;
        return std::make_unique<SourceCatalog>(std::move(environment));
    }

    QTemporaryDir dir_;
    testing::FakeAudioServer server_;
    std::shared_ptr<FakeProcessTable> table_;
    const int32_t self_ = int32_t(getpid());
};

TEST_F(SourceCatalogTest, ListsMenuApplicationsAndPlayingProcessesButNeverItselfOrTheSoundServer) {
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(dir_.path() + "/editor.png"));
    writeEntry("editor", "Name=Editor\nExec=/usr/bin/editor %F\nIcon=" + dir_.path() + "/editor.png\n");
    writeEntry("hidden", "Name=Hidden\nExec=hiddend\nNoDisplay=true\n");
    writeEntry("selfapp", "Name=Self\nExec=selfapp\n");
    // 101 has a visible desktop entry and is listed even while silent. 102 has no entry, 103 is
    // hidden by NoDisplay, and the test's own process is left out although it has an entry. 106
    // gets in through its stream alone.
    table_->processes = {{self_, "selfapp"}, {101, "editor"},      {102, "helperd"}, {103, "hiddend"},
                         {104, "pipewire"},  {105, "wireplumber"}, {106, "player"},  {107, "pipewire-pulse"}};
    setGraph({
        stream(50, 106, "org.test.Player", "Tone Player"),
        stream(51, 107, {}, "PulseAudio"),
        stream(52, self_, "org.self"),
        // A stream whose process is unknown still names an application.
        stream(53, -1, "org.remote.Stream", "Remote"),
    });

    auto catalog = makeCatalog();

    EXPECT_EQ(ids(catalog->applications()),
              (std::vector<QString>{"app:editor", "app:org.remote.Stream", "app:org.test.Player"}));
    EXPECT_EQ(names(catalog->applications()), (std::vector<QString>{"Editor", "Remote", "Tone Player"}));
    // The remote stream keeps -1, as no process is known for it.
    EXPECT_EQ(pids(catalog->applications()), (std::vector<int32_t>{101, -1, 106}));

    // The entry's icon, drawn into 16 × 16; the others have none.
    const QIcon& icon = catalog->applications()[0].icon;
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.actualSize(QSize(64, 64)), QSize(16, 16));
    // The centre pixel shows that the image was really drawn into the small icon.
    EXPECT_EQ(icon.pixmap(QSize(16, 16)).toImage().pixelColor(8, 8), QColor(Qt::red));
    EXPECT_TRUE(catalog->applications()[1].icon.isNull());

    // The helper without a desktop entry is listed once it plays, under its executable's name.
    setGraph({stream(54, 102)});
    // The new graph no longer has the player and the remote stream, so both drop out, while the
    // editor stays because its process still runs.
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(ids(catalog->applications()), (std::vector<QString>{"app:editor", "app:helperd"}));
    EXPECT_EQ(names(catalog->applications()), (std::vector<QString>{"Editor", "helperd"}));
}

TEST_F(SourceCatalogTest, OneSourcePerIdentityWithTheLowestPid) {
    writeEntry("editor", "Name=Editor\nExec=editor\n");
    writeEntry("org.sandboxed.App", "Name=Sandboxed\nExec=flatpak run org.sandboxed.App\n");
    // 201 is put before 200 on purpose: the choice must go by the number and not by the position
    // in the list.
    table_->processes = {{201, "editor"}, {200, "editor"}, {300, "app-bin"}, {301, "app-bin"}};
    table_->sandboxed = {{300, "org.sandboxed.App"}, {301, "org.sandboxed.App"}};
    // A stream of the same application from a third process.
    setGraph({stream(60, 202, {}, {}, "editor")});

    auto catalog = makeCatalog();
    // Five processes in all, counting the one known only by its stream, make two sources. The
    // sandboxed pair is matched by its application id, since its executable's name says nothing
    // about the entry.
    EXPECT_EQ(ids(catalog->applications()), (std::vector<QString>{"app:editor", "app:org.sandboxed.App"}));
    EXPECT_EQ(pids(catalog->applications()), (std::vector<int32_t>{200, 300}));

    // The first one exits: the next one takes its place.
    table_->processes.erase(table_->processes.begin() + 1);
    // The line above removed 200, at index 1. Now 201 wins over 202, although 202 is the one that
    // plays.
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(pids(catalog->applications()), (std::vector<int32_t>{201, 300}));
}

// A snap is listed by its desktop entry ("<snap>_<app>") while silent, and its
// playing helper is the same source; a PulseAudio client keeps its own pid
// although its connection's peer is pipewire-pulse.
TEST_F(SourceCatalogTest, SnapsAndPulseAudioClientsAreListedAsThemselves) {
    writeEntry("spotify_spotify", "Name=Spotify\nExec=/snap/bin/spotify %U\n");
    // 400 and 401 belong to the same snap, but 401 carries no application name within it and must
    // still lead to the same entry. 450 is the sound server's own process and must not appear.
    table_->processes = {{400, "spotify"}, {401, "spotify"}, {450, "pipewire-pulse"}, {460, "player"}};
    table_->snaps = {{400, Sandbox{Sandbox::Kind::snap, "spotify", "spotify"}},
                     {401, Sandbox{Sandbox::Kind::snap, "spotify", ""}}};

    auto catalog = makeCatalog();
    EXPECT_EQ(ids(catalog->applications()), (std::vector<QString>{"app:spotify_spotify"}));
    EXPECT_EQ(names(catalog->applications()), (std::vector<QString>{"Spotify"}));

    // The backend gives a PulseAudio client's stream the pid the client declares.
    AudioNode pulseStream = stream(80, 460, "org.test.Pulse", "Pulse Player");
    AudioGraph graph;
    // The stream of 401 declares an application id of its own. The snap's identity has to win over
    // it, or the helper would be listed as a second source.
    graph.nodes = {stream(81, 401, "com.spotify.Client"), pulseStream};
    server_.setGraph(graph);
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(ids(catalog->applications()),
              (std::vector<QString>{"app:org.test.Pulse", "app:spotify_spotify"}));
    // The snap keeps 400, its lowest pid, although the stream belongs to 401.
    EXPECT_EQ(pids(catalog->applications()), (std::vector<int32_t>{460, 400}));
}

TEST_F(SourceCatalogTest, SortsCaseInsensitivelyKeepingEqualNamesInProcessOrderAndDevicesInServerOrder) {
    setGraph({
        stream(70, 5, "a.5", "banana"),
        stream(71, 6, "a.6", "Banana"),
        stream(72, 7, "a.7", "Cherry"),
        stream(73, 8, "a.8", "cherry"),
        stream(74, 9, "a.9", "apple"),
        microphone(80, "zed", "Zed Mic"),
        microphone(81, "alpha", "Alpha Mic"),
    });

    auto catalog = makeCatalog();

    // Names that differ only in case count as equal and stay in their earlier order: banana (5)
    // before Banana (6), Cherry (7) before cherry (8). A case-sensitive sort would put Banana and
    // Cherry first. The devices are not sorted at all.
    EXPECT_EQ(names(catalog->applications()),
              (std::vector<QString>{"apple", "banana", "Banana", "Cherry", "cherry"}));
    EXPECT_EQ(pids(catalog->applications()), (std::vector<int32_t>{9, 5, 6, 7, 8}));
    EXPECT_EQ(names(catalog->devices()), (std::vector<QString>{"Zed Mic", "Alpha Mic"}));
}

TEST_F(SourceCatalogTest, PublishesOnlyRealChangesAfterTheyAreInPlace) {
    setGraph({stream(50, 106, "org.test.Player"), microphone(80, "mic.a", "Mic A"),
              microphone(81, "mic.b", "Mic B")},
             "mic.a");
    auto catalog = makeCatalog();
    // The spies are attached after the catalog is built, so its first listing is not counted.
    QSignalSpy applications(catalog.get(), &SourceCatalog::applicationsChanged);
    QSignalSpy devices(catalog.get(), &SourceCatalog::devicesChanged);
    QSignalSpy defaults(catalog.get(), &SourceCatalog::defaultDeviceUIDChanged);
    QList<AudioSource> seenInSlot;
    // The slot reads the list from the catalog and not from the signal, to show that the new list
    // is already in place when the signal is sent.
    QObject::connect(catalog.get(), &SourceCatalog::applicationsChanged, catalog.get(),
                     [&] { seenInSlot = catalog->applications(); });

    QCoro::waitFor(catalog->refresh());
    // The same graph a second time must not send a signal.
    EXPECT_EQ(applications.count() + devices.count() + defaults.count(), 0);

    // The same application restarted under a new pid.
    setGraph({stream(55, 107, "org.test.Player"), microphone(80, "mic.a", "Mic A"),
              microphone(81, "mic.b", "Mic B")},
             "mic.a");
    QCoro::waitFor(catalog->refresh());
    // Only the pid differs, yet that is a change: whoever holds the old source would point at a
    // process that has ended.
    ASSERT_EQ(applications.count(), 1);
    EXPECT_EQ(pids(seenInSlot), (std::vector<int32_t>{107}));
    EXPECT_EQ(pids(applications[0][0].value<QList<AudioSource>>()), (std::vector<int32_t>{107}));
    EXPECT_EQ(devices.count() + defaults.count(), 0);

    // Mic A unplugged: the default moves to Mic B.
    setGraph({stream(55, 107, "org.test.Player"), microphone(81, "mic.b", "Mic B")}, "mic.b");
    QCoro::waitFor(catalog->refresh());
    // Still the one signal from before: each list is compared on its own, so a change of devices
    // leaves the applications quiet.
    EXPECT_EQ(applications.count(), 1);
    EXPECT_EQ(devices.count(), 1);
    ASSERT_EQ(defaults.count(), 1);
    EXPECT_EQ(catalog->defaultDeviceUID(), std::optional<QString>("mic.b"));

    // No server at all: nothing to list, no default.
    server_.setUnreachable(true);
    QCoro::waitFor(catalog->refresh());
    EXPECT_TRUE(catalog->allSources().isEmpty());
    EXPECT_EQ(catalog->defaultDeviceUID(), std::nullopt);
    // Losing the default is a change too, the second after the move to Mic B.
    EXPECT_EQ(defaults.count(), 2);
}

TEST_F(SourceCatalogTest, LooksSourcesUpByIdApplicationsBeforeDevices) {
    setGraph({microphone(80, "mic.a", "Mic A"), stream(50, 106, "org.test.Player"),
              microphone(81, "mic.b", "Mic B")});
    auto catalog = makeCatalog();

    // Applications come first even though the graph begins with a microphone.
    EXPECT_EQ(ids(catalog->allSources()),
              (std::vector<QString>{"app:org.test.Player", "dev:mic.a", "dev:mic.b"}));
    // No id, an empty id and an id without its kind prefix all find nothing.
    EXPECT_EQ(catalog->source(std::nullopt), std::nullopt);
    EXPECT_EQ(catalog->source(QString()), std::nullopt);
    EXPECT_EQ(catalog->source("org.test.Player"), std::nullopt);
    ASSERT_TRUE(catalog->source("app:org.test.Player"));
    EXPECT_EQ(catalog->source("app:org.test.Player")->applicationKind()->appIdentity, "org.test.Player");
    ASSERT_TRUE(catalog->source("dev:mic.b"));
    EXPECT_EQ(catalog->source("dev:mic.b")->deviceKind()->uid, "mic.b");
    EXPECT_FALSE(catalog->source("dev:mic.b")->icon.isNull());

    setGraph({stream(50, 106, "org.test.Player"), microphone(81, "mic.b", "Mic B")});
    QCoro::waitFor(catalog->refresh());
    EXPECT_EQ(catalog->source("dev:mic.a"), std::nullopt);
}

TEST_F(SourceCatalogTest, ServerEventsAndProcessScansRefreshButAQuietScanDoesNot) {
    writeEntry("editor", "Name=Editor\nExec=editor\n");
    table_->processes = {{100, "bash"}};
    // Scans the processes every 0.01 s, so the 100 ms wait below leaves time for several scans.
    auto catalog = makeCatalog(0.01);
    // This one line comes from the listing made during construction.
    EXPECT_EQ(refreshLines(), 1);

    // Processes that come and go without a desktop entry change nothing.
    table_->processes.push_back({101, "sleep"});
    QTest::qWait(100);
    // The scans saw a new process, but it matches no desktop entry, so no refresh followed.
    EXPECT_EQ(refreshLines(), 1);

    table_->processes.push_back({102, "editor"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return catalog->source("app:editor").has_value(); }, 3000));
    // Exactly one more line: the scans after the editor was found are quiet again.
    EXPECT_EQ(refreshLines(), 2);

    setGraph({stream(50, 106, "org.test.Player"), microphone(80, "mic.a", "Mic A")}, "mic.a");
    server_.notify(GraphChange::applications);
    // The editor, the player and the microphone. The event spoke of applications only, yet the
    // refresh brings the devices and the default up to date as well.
    EXPECT_TRUE(QTest::qWaitFor([&] { return catalog->allSources().size() == 3; }, 3000));
    EXPECT_EQ(catalog->defaultDeviceUID(), std::optional<QString>("mic.a"));
    EXPECT_EQ(refreshLines(), 3);
}

TEST_F(SourceCatalogTest, ReadsDesktopEntriesAgainWhenTheApplicationsFolderChanges) {
    // The process already runs, but without a desktop entry or a stream it is not listed.
    table_->processes = {{100, "newapp"}};
    auto catalog = makeCatalog();
    EXPECT_TRUE(catalog->applications().isEmpty());

    writeEntry("newapp", "Name=New App\nExec=newapp\n");
    // Nobody asks for a refresh here; the change in the folder alone must cause it, and the wait
    // runs the event loop that delivers it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !catalog->applications().isEmpty(); }, 5000));
    EXPECT_EQ(names(catalog->applications()), (std::vector<QString>{"New App"}));
}

TEST_F(SourceCatalogTest, ANotificationArrivingAfterTheCatalogIsGoneIsDropped) {
    auto catalog = makeCatalog();
    const int listings = server_.listingCount();
    server_.notify(GraphChange::devices);
    // Destroyed before the event loop runs, so the notification is still queued when its receiver
    // goes away.
    catalog.reset();
    QCoreApplication::processEvents();
    // An unchanged count shows that the late event did not make anyone list the server.
    EXPECT_EQ(server_.listingCount(), listings);

    // A refresh still waiting for the server when the catalog goes ends quietly.
    catalog = makeCatalog();
    // Keeps the answer back, so the refresh is suspended in the middle when the catalog is
    // destroyed.
    server_.holdSnapshots(true);
    bool finished = false;
    catalog->refresh().then([&] { finished = true; });
    catalog.reset();
    server_.holdSnapshots(false);
    // The continuation has to run even without the catalog, otherwise whoever waits for the
    // refresh would wait for ever.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000));
}

// Server events arrive in bursts (an application's client, stream and ports);
// the catalog lists once per burst, from the server's kept listing, and never
// for what changes no list.
TEST_F(SourceCatalogTest, ABurstOfChangeEventsIsOneRefreshAndStreamStatesAreNone) {
    setGraph({stream(50, 106, "org.test.Player")});
    auto catalog = makeCatalog();
    const int listings = server_.listingCount();

    // A stream that starts or stops running reaches no catalog at all.
    EXPECT_EQ(server_.notify(GraphChange::streamStates), 0u);

    setGraph({stream(50, 106, "org.test.Player"), stream(51, 107, "org.test.Radio"),
              microphone(80, "mic.a", "Mic A")},
             "mic.a");
    for (GraphChange change : {GraphChange::applications, GraphChange::applications, GraphChange::devices,
                               GraphChange::defaults, GraphChange::applications})
        EXPECT_EQ(server_.notify(change), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return catalog->allSources().size() == 3; }, 5000));
    QCoreApplication::processEvents(); // anything the burst still had queued
    // Five events, one additional listing.
    EXPECT_EQ(server_.listingCount(), listings + 1);
    EXPECT_EQ(server_.snapshotCount(), 0) << "no event waits for the server";
    EXPECT_EQ(catalog->defaultDeviceUID(), std::optional<QString>("mic.a"));
}

// Our own capture nodes come and go with every take and monitor: a refresh
// they cause publishes nothing and writes no log line.
TEST_F(SourceCatalogTest, OurOwnNodesChangeNoListAndLogNothing) {
    setGraph({stream(50, 106, "org.test.Player"), microphone(80, "mic.a", "Mic A")}, "mic.a");
    auto catalog = makeCatalog();
    QSignalSpy applications(catalog.get(), &SourceCatalog::applicationsChanged);
    QSignalSpy devices(catalog.get(), &SourceCatalog::devicesChanged);
    // The baseline includes the line from construction.
    const int lines = refreshLines();

    // The graph does differ from the first one: the stream now runs, and three nodes of ours have
    // joined, the last known by its pid. Nothing of this belongs in a list.
    setGraph({appStream(50).pid(106).appId("org.test.Player").state(NodeState::running),
              microphone(80, "mic.a", "Mic A"), testing::inputDevice(90, "org.mavolin.MAVOLIN.tap.1").ours(),
              NodeBuilder(91, NodeKind::recordingStream, "org.mavolin.MAVOLIN.microphone").ours(),
              appStream(92).pid(self_).appId("org.mavolin.MAVOLIN")},
             "mic.a");
    QCoro::waitFor(catalog->refresh());
    const int listings = server_.listingCount();
    server_.notify(GraphChange::applications | GraphChange::devices);
    // Waits for proof that the event really caused another listing. Without it the checks below
    // would also pass if nothing had happened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.listingCount() > listings; }, 5000));
    EXPECT_EQ(applications.count() + devices.count(), 0);
    EXPECT_EQ(refreshLines(), lines);
}

// Opening the menu must not wait for gathered events; and a slow answer to an
// earlier refresh never replaces newer lists.
TEST_F(SourceCatalogTest, AnExplicitRefreshIsNotHeldUpAndAStaleAnswerChangesNothing) {
    setGraph({stream(50, 106, "org.test.Player")});
    // Filled in by hand, as makeCatalog() leaves the time for gathering events at its default.
    SourceCatalog::Environment environment;
    environment.server = &server_;
    environment.processes = table_;
    environment.desktopDataDirs = std::vector<std::string>{(dir_.path() + "/data").toStdString()};
    environment.processScanSeconds = 0;
    environment.eventGatherSeconds = 3600; // events alone would not refresh within the test
    SourceCatalog catalog(std::move(environment));

    setGraph({stream(50, 106, "org.test.Player"), microphone(80, "mic.a", "Mic A")});
    server_.notify(GraphChange::devices);
    QCoreApplication::processEvents();
    // The event is still being gathered, for up to an hour, so the new microphone can come only
    // from this explicit call.
    QCoro::waitFor(catalog.refresh());
    EXPECT_EQ(ids(catalog.devices()), (std::vector<QString>{"dev:mic.a"}));

    // A refresh the server answers late, with the listing of when it was
    // asked, while change events already brought newer lists.
    auto live = makeCatalog();
    server_.holdSnapshots(true);
    bool staleDone = false;
    // Asked while the graph has one microphone, so the answer held back will name one.
    live->refresh().then([&] { staleDone = true; });
    setGraph({stream(50, 106, "org.test.Player"), microphone(80, "mic.a", "Mic A"),
              microphone(81, "mic.b", "Mic B")});
    server_.notify(GraphChange::devices);
    // The refresh caused by the event gets through although snapshots are held, because it uses
    // the listing the server already keeps.
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->devices().size() == 2; }, 5000));
    server_.holdSnapshots(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return staleDone; }, 5000));
    // The late answer with one microphone has now arrived and must not have replaced the two.
    EXPECT_EQ(ids(live->devices()), (std::vector<QString>{"dev:mic.a", "dev:mic.b"}));
}

TEST(AudioSourceTest, IdsCarryTheKindAndEqualityIgnoresTheIcon) {
    AudioSource app = AudioSource::application("org.test.Player", 42, "Player", microphoneIcon());
    EXPECT_EQ(app.id, "app:org.test.Player");
    EXPECT_EQ(AudioSource::device("mic.a", "Mic A").id, "dev:mic.a");

    // Built without an icon and still equal, so a redrawn icon alone does not count as a change. A
    // different pid or a different case in the name does, as the next lines show.
    EXPECT_EQ(app, AudioSource::application("org.test.Player", 42, "Player"));
    EXPECT_NE(app, AudioSource::application("org.test.Player", 43, "Player"));
    EXPECT_NE(app, AudioSource::application("org.test.Player", 42, "player"));
    // Same id text, other kind.
    EXPECT_NE(AudioSource::device("x", "X"), AudioSource::application("x", -1, "X"));
}

TEST(AudioSourceTest, MicrophoneGlyphAndResizedIconsDraw) {
    // Drawn at 32 × 32 and probed at single points: opaque where the shape is, fully transparent
    // in the corner and in the gap.
    QImage mic = microphoneIcon().pixmap(QSize(32, 32)).toImage();
    ASSERT_EQ(mic.size(), QSize(32, 32));
    EXPECT_GT(mic.pixelColor(16, 8).alpha(), 200);  // the capsule
    EXPECT_GT(mic.pixelColor(16, 28).alpha(), 200); // the stem
    EXPECT_EQ(mic.pixelColor(1, 1).alpha(), 0);
    EXPECT_EQ(mic.pixelColor(16, 21).alpha(), 0); // between capsule and stand

    // A missing icon stays missing instead of turning into an empty picture.
    EXPECT_TRUE(resizedIcon(QIcon(), 16).isNull());
    QPixmap blue(48, 48);
    blue.fill(Qt::blue);
    QIcon small = resizedIcon(QIcon(blue), 16);
    // The result holds just the one small size, so asking for 256 still gives 16.
    EXPECT_EQ(small.actualSize(QSize(256, 256)), QSize(16, 16));
    EXPECT_EQ(small.pixmap(QSize(16, 16)).toImage().pixelColor(3, 12), QColor(Qt::blue));
}

} // namespace
} // namespace mavolin
