#include "sources/SourceCatalog.h"

#include "capture/AudioServer.h"
#include "core/RLog.h"
#include "core/qt/OnQueue.h"
#include "identity/ApplicationIdentity.h"
#include "identity/ProcessTable.h"
#include "sources/AudioDevices.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <unistd.h>

namespace mavolin {

namespace {

// The side of an application icon in the source menu, in points.
constexpr int kAppIconSide = 16;
// 0.2 s: a package install rewrites many desktop files; read them once after the burst.
constexpr int kDesktopReloadDelayMs = 200;

// The sound server's own processes play streams of their own but are never
// applications the user would record.
bool isSoundServerProcess(std::string_view executable) {
    return executable == "pipewire" || executable == "wireplumber" || executable == "pipewire-pulse";
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// One process that may become an application source.
struct Candidate {
    int32_t pid = -1;
    std::string identity;
    std::string streamName; // application.name of its stream, if it has one
};

// A listing the server confirms current, awaited on the main thread: the
// round trip runs elsewhere. Absent when no server answered in time, or
// when the server dropped the request.
MainThreadAnswer<std::optional<AudioGraph>> confirmedListing(AudioServer& server) {
    return MainThreadAnswer<std::optional<AudioGraph>>(
        [&server](Answer<std::optional<AudioGraph>> answer) { server.snapshotAsync(std::move(answer)); },
        std::optional<AudioGraph>());
}

ProcessLookup lookupIn(ProcessTable* table) {
    return {[table](int32_t pid) { return table->sandbox(pid); },
            [table](int32_t pid) { return table->executable(pid); }};
}

// The processes that play, with the identity the tap matches their streams
// by; their pids land in `playing`.
std::vector<Candidate> playingProcesses(const AudioGraph& graph, const DesktopEntries& entries,
                                        ProcessTable& table, int32_t ownPid,
                                        std::set<int32_t>* playing = nullptr) {
    const ProcessLookup lookup = lookupIn(&table);
    std::vector<Candidate> candidates;
    for (const AudioNode& node : graph.nodes) {
        if (node.kind != NodeKind::applicationStream)
            continue;
        ProcessIdentityFacts facts = node.application;
        if (facts.pid > 0 && facts.pid == ownPid)
            continue;
        std::string executable = facts.pid > 0 ? table.executableName(facts.pid) : std::string{};
        if (isSoundServerProcess(executable) ||
            (executable.empty() && isSoundServerProcess(facts.processBinary)))
            continue;
        std::string identity = applicationIdentity(facts, entries, lookup);
        if (identity.empty())
            continue;
        if (facts.pid > 0 && playing)
            playing->insert(facts.pid);
        candidates.push_back({facts.pid, std::move(identity), std::move(facts.applicationName)});
    }
    return candidates;
}

} // namespace

std::optional<int32_t> SourceCatalog::firstProcessOf(const std::string& identity) {
    std::shared_ptr<const DesktopEntries> entries = DesktopEntries::system();
    std::shared_ptr<ProcessTable> table = ProcessTable::system();
    const int32_t ownPid = int32_t(getpid());
    std::optional<int32_t> first;
    if (std::optional<AudioGraph> graph = audioServer().snapshot())
        for (const Candidate& candidate : playingProcesses(*graph, *entries, *table, ownPid))
            if (candidate.identity == identity && candidate.pid > 0 && (!first || candidate.pid < *first))
                first = candidate.pid;
    // An application shown in menus runs in processes that may not play themselves.
    const DesktopEntries::Entry* desktop = entries->byId(identity);
    if (!desktop || !desktop->shownInMenus)
        return first;
    const ProcessLookup lookup = lookupIn(table.get());
    for (const ProcessTable::Process& process : table->userProcesses()) { // in pid order
        if (first && process.pid >= *first)
            break;
        if (process.pid == ownPid || isSoundServerProcess(process.executable))
            continue;
        ProcessIdentityFacts facts;
        facts.pid = process.pid;
        if (applicationIdentity(facts, *entries, lookup) == identity)
            return process.pid;
    }
    return first;
}

struct SourceCatalog::Private {
    AudioServer& server;
    std::shared_ptr<ProcessTable> processes;
    std::vector<std::string> dataDirs; // watched
    std::shared_ptr<DesktopEntryCache> entryCache;
    int32_t ownPid = 0;

    std::shared_ptr<const DesktopEntries> entries;
    QFileSystemWatcher* watcher = nullptr;
    QTimer* reloadTimer = nullptr;
    QTimer* scanTimer = nullptr;
    QTimer* gatherTimer = nullptr; // runs while change events are being gathered
    Subscription subscription;
    // Each refresh takes a ticket when it begins; lists of an earlier ticket
    // never replace those of a later one.
    uint64_t ticketsIssued = 0;
    uint64_t publishedTicket = 0;
    bool listedOnce = false;

    // Identity of each process of the table as last computed, by pid; the
    // executable tells a reused pid apart.
    struct KnownProcess {
        std::string executable;
        std::string identity; // "" when it is no application of the menus
    };
    std::map<int32_t, KnownProcess> known;
    // The menu applications the process table showed at the last look.
    std::set<std::pair<int32_t, std::string>> lastMenuProcesses;
    std::map<std::string, QIcon> icons; // by desktop entry, so an unchanged refresh keeps its icon objects

    Private(AudioServer& server, std::shared_ptr<ProcessTable> processes, std::vector<std::string> dataDirs,
            std::shared_ptr<DesktopEntryCache> entryCache, int32_t ownPid)
        : server(server), processes(std::move(processes)), dataDirs(std::move(dataDirs)),
          entryCache(std::move(entryCache)), ownPid(ownPid) {}

    ProcessLookup lookup() const { return lookupIn(processes.get()); }

    void loadEntries() {
        entries = entryCache->reload();
        known.clear();
        icons.clear();
    }

    // Watches each applications/ folder, or the data dir itself while it has none yet.
    void watchDataDirs() {
        if (QStringList watched = watcher->directories(); !watched.isEmpty())
            watcher->removePaths(watched);
        QStringList paths;
        for (const std::string& dir : dataDirs) {
            QString applications = qs(dir) + QStringLiteral("/applications");
            if (QFileInfo(applications).isDir())
                paths << applications;
            else if (QFileInfo(qs(dir)).isDir())
                paths << qs(dir);
        }
        if (!paths.isEmpty())
            watcher->addPaths(paths);
    }

    // The menu applications among the user's processes, in pid order.
    std::set<std::pair<int32_t, std::string>> menuProcesses() {
        std::set<std::pair<int32_t, std::string>> result;
        std::map<int32_t, KnownProcess> stillThere;
        const ProcessLookup facts = lookup();
        for (const ProcessTable::Process& process : processes->userProcesses()) {
            if (process.pid == ownPid || isSoundServerProcess(process.executable))
                continue;
            auto it = known.find(process.pid);
            KnownProcess entry;
            if (it != known.end() && it->second.executable == process.executable) {
                entry = it->second;
            } else {
                ProcessIdentityFacts identityOf;
                identityOf.pid = process.pid;
                std::string identity = applicationIdentity(identityOf, *entries, facts);
                const DesktopEntries::Entry* desktop = entries->byId(identity);
                entry = {process.executable, desktop && desktop->shownInMenus ? identity : std::string{}};
            }
            if (!entry.identity.empty())
                result.emplace(process.pid, entry.identity);
            stillThere.emplace(process.pid, std::move(entry));
        }
        known = std::move(stillThere);
        return result;
    }

    // Every process that may become an application source: those that play
    // (by the identity the tap matches their streams by) and the menu
    // applications among the user's processes.
    std::vector<Candidate> candidates(const AudioGraph* graph) {
        std::set<int32_t> playing;
        std::vector<Candidate> result = graph
                                            ? playingProcesses(*graph, *entries, *processes, ownPid, &playing)
                                            : std::vector<Candidate>{};
        lastMenuProcesses = menuProcesses();
        for (const auto& [pid, identity] : lastMenuProcesses)
            if (!playing.contains(pid))
                result.push_back({pid, identity, {}});
        return result;
    }

    // One source per identity, sorted by name: the first process of an
    // identity wins, streams without a known process go last.
    QList<AudioSource> applicationSources(std::vector<Candidate> candidates) {
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            auto key = [](int32_t pid) { return pid > 0 ? int64_t(pid) : INT64_MAX; };
            return key(a.pid) < key(b.pid);
        });
        QList<AudioSource> applications;
        std::set<std::string> seen;
        for (const Candidate& candidate : candidates) {
            if (!seen.insert(candidate.identity).second)
                continue;
            const DesktopEntries::Entry* desktop = entries->byId(candidate.identity);
            const std::string& name = desktop && !desktop->name.empty() ? desktop->name
                                      : !candidate.streamName.empty()   ? candidate.streamName
                                                                        : candidate.identity;
            applications.append(
                AudioSource::application(qs(candidate.identity), candidate.pid, qs(name), iconFor(desktop)));
        }
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(
            applications.begin(), applications.end(),
            [&](const AudioSource& a, const AudioSource& b) { return collator.compare(a.name, b.name) < 0; });
        return applications;
    }

    QIcon iconFor(const DesktopEntries::Entry* desktop) {
        if (!desktop || desktop->icon.empty())
            return {};
        auto cached = icons.find(desktop->id);
        if (cached != icons.end())
            return cached->second;
        QString name = qs(desktop->icon);
        QIcon full = QDir::isAbsolutePath(name) ? (QFileInfo(name).isFile() ? QIcon(name) : QIcon())
                                                : QIcon::fromTheme(name);
        QIcon icon = resizedIcon(full, kAppIconSide);
        icons.emplace(desktop->id, icon);
        return icon;
    }
};

SourceCatalog::SourceCatalog(QObject* parent) : SourceCatalog(Environment{}, parent) {}

SourceCatalog::SourceCatalog(Environment environment, QObject* parent) : QObject(parent) {
    AudioServer& server = environment.server ? *environment.server : audioServer();
    std::shared_ptr<ProcessTable> processes =
        environment.processes ? std::move(environment.processes) : ProcessTable::system();
    // The system's entries come from the cache the tap's matching reads too.
    std::shared_ptr<DesktopEntryCache> entryCache =
        environment.desktopDataDirs ? std::make_shared<DesktopEntryCache>(*environment.desktopDataDirs)
                                    : DesktopEntryCache::system();
    std::vector<std::string> dataDirs = environment.desktopDataDirs ? std::move(*environment.desktopDataDirs)
                                                                    : DesktopEntries::systemDataDirs();
    int32_t ownPid = environment.ownPid != 0 ? environment.ownPid : int32_t(getpid());
    d_ = std::make_unique<Private>(server, std::move(processes), std::move(dataDirs), std::move(entryCache),
                                   ownPid);
    d_->loadEntries();
    d_->gatherTimer = new QTimer(this);
    d_->gatherTimer->setSingleShot(true);
    d_->gatherTimer->setInterval(int(std::max(0.0, environment.eventGatherSeconds) * 1000.0));
    connect(d_->gatherTimer, &QTimer::timeout, this, &SourceCatalog::refreshFromKeptListing);

    refreshFromKeptListing();

    d_->watcher = new QFileSystemWatcher(this);
    d_->watchDataDirs();
    d_->reloadTimer = new QTimer(this);
    d_->reloadTimer->setSingleShot(true);
    d_->reloadTimer->setInterval(kDesktopReloadDelayMs);
    connect(d_->watcher, &QFileSystemWatcher::directoryChanged, d_->reloadTimer, qOverload<>(&QTimer::start));
    connect(d_->reloadTimer, &QTimer::timeout, this, [this] {
        d_->loadEntries();
        d_->watchDataDirs();
        refreshFromKeptListing();
    });

    // Launches and exits of applications that play: their streams come and
    // go. Device and default-input changes come the same way. A stream that
    // starts or stops running changes no list, and the server leaves our own
    // nodes out of these changes.
    QPointer<SourceCatalog> self(this);
    d_->subscription = d_->server.subscribe(GraphChange::applications | GraphChange::devices |
                                                GraphChange::defaults | GraphChange::connection,
                                            &postToMainThread, [self](GraphChange) {
                                                if (self)
                                                    self->gatherEvent();
                                            });

    // Applications that do not play are only seen in the process table.
    if (environment.processScanSeconds > 0) {
        d_->scanTimer = new QTimer(this);
        d_->scanTimer->setInterval(int(environment.processScanSeconds * 1000.0));
        connect(d_->scanTimer, &QTimer::timeout, this, [this] {
            if (d_->menuProcesses() != d_->lastMenuProcesses)
                gatherEvent();
        });
        d_->scanTimer->start();
    }
}

SourceCatalog::~SourceCatalog() = default;

QList<AudioSource> SourceCatalog::allSources() const {
    return applications_ + devices_;
}

std::optional<AudioSource> SourceCatalog::source(const std::optional<QString>& id) const {
    if (!id)
        return std::nullopt;
    for (const QList<AudioSource>* list : {&applications_, &devices_})
        for (const AudioSource& source : *list)
            if (source.id == *id)
                return source;
    return std::nullopt;
}

QCoro::Task<> SourceCatalog::refresh() {
    QPointer<SourceCatalog> self(this);
    // What the gathered events announced is in the server's answer too.
    d_->gatherTimer->stop();
    const uint64_t ticket = ++d_->ticketsIssued;
    AudioServer& server = d_->server;
    std::optional<AudioGraph> confirmed = co_await confirmedListing(server);
    if (!self)
        co_return;
    // A server that did not answer in time may only be slow: its kept
    // listing is the best there is (and null once it is really gone).
    std::shared_ptr<const AudioGraph> kept = confirmed ? nullptr : server.graph();
    publish(ticket, confirmed ? &*confirmed : kept.get());
}

void SourceCatalog::refreshFromKeptListing() {
    d_->gatherTimer->stop();
    const uint64_t ticket = ++d_->ticketsIssued;
    std::shared_ptr<const AudioGraph> graph = d_->server.graph();
    publish(ticket, graph.get());
}

void SourceCatalog::gatherEvent() {
    if (!d_->gatherTimer->isActive())
        d_->gatherTimer->start();
}

void SourceCatalog::publish(uint64_t ticket, const AudioGraph* graph) {
    if (ticket < d_->publishedTicket)
        return;
    d_->publishedTicket = ticket;

    QList<AudioSource> applications = d_->applicationSources(d_->candidates(graph));
    QList<AudioSource> devices;
    std::optional<QString> defaultUID;
    if (graph) {
        const QIcon microphone = microphoneIcon();
        for (const AudioDevices::Device& device : AudioDevices::inputDevices(*graph))
            devices.append(AudioSource::device(qs(device.uid), qs(device.name), microphone));
        if (std::optional<std::string> uid = AudioDevices::defaultInputUID(*graph))
            defaultUID = qs(*uid);
    }

    const bool applicationsChange = applications != applications_;
    const bool devicesChange = devices != devices_;
    const bool defaultChanges = defaultUID != defaultDeviceUID_;
    // The log tells of refreshes that changed what the user sees, and of the first.
    if (applicationsChange || devicesChange || defaultChanges || !d_->listedOnce)
        RLog::write("sources refresh");
    d_->listedOnce = true;
    const bool listedChanges = listed_ != (graph != nullptr);
    // Every list is in place before anyone hears of a change: an observer of
    // one list may look at the others (the selection's fallback looks for
    // devices when the applications change).
    if (applicationsChange)
        applications_ = std::move(applications);
    if (devicesChange)
        devices_ = std::move(devices);
    if (defaultChanges)
        defaultDeviceUID_ = std::move(defaultUID);
    listed_ = graph != nullptr;
    if (applicationsChange)
        emit applicationsChanged(applications_);
    if (devicesChange)
        emit devicesChanged(devices_);
    if (defaultChanges)
        emit defaultDeviceUIDChanged(defaultDeviceUID_);
    if (listedChanges)
        emit listedChanged(listed_);
}

} // namespace mavolin
