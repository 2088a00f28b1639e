#include "sources/SourceCatalog.h"

#include "capture/ApplicationIdentity.h"
#include "capture/AudioServer.h"
#include "core/RLog.h"
#include "sources/AudioDevices.h"
#include "sources/ProcessTable.h"

#include <QCollator>
#include <QCoreApplication>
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
    std::vector<std::string> dataDirs;
    int32_t ownPid = 0;

    DesktopEntries entries;
    QFileSystemWatcher* watcher = nullptr;
    QTimer* reloadTimer = nullptr;
    QTimer* scanTimer = nullptr;
    Subscription subscription;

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
            int32_t ownPid)
        : server(server), processes(std::move(processes)), dataDirs(std::move(dataDirs)), ownPid(ownPid) {}

    ProcessLookup lookup() const { return lookupIn(processes.get()); }

    void loadEntries() {
        entries = DesktopEntries::load(dataDirs);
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
                std::string identity = applicationIdentity(identityOf, entries, facts);
                const DesktopEntries::Entry* desktop = entries.byId(identity);
                entry = {process.executable, desktop && desktop->shownInMenus ? identity : std::string{}};
            }
            if (!entry.identity.empty())
                result.emplace(process.pid, entry.identity);
            stillThere.emplace(process.pid, std::move(entry));
        }
        known = std::move(stillThere);
        return result;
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
    std::vector<std::string> dataDirs = environment.desktopDataDirs ? std::move(*environment.desktopDataDirs)
                                                                    : DesktopEntries::systemDataDirs();
    int32_t ownPid = environment.ownPid != 0 ? environment.ownPid : int32_t(getpid());
    d_ = std::make_unique<Private>(server, std::move(processes), std::move(dataDirs), ownPid);
    d_->loadEntries();

    refresh();

    d_->watcher = new QFileSystemWatcher(this);
    d_->watchDataDirs();
    d_->reloadTimer = new QTimer(this);
    d_->reloadTimer->setSingleShot(true);
    d_->reloadTimer->setInterval(kDesktopReloadDelayMs);
    connect(d_->watcher, &QFileSystemWatcher::directoryChanged, d_->reloadTimer, qOverload<>(&QTimer::start));
    connect(d_->reloadTimer, &QTimer::timeout, this, [this] {
        d_->loadEntries();
        d_->watchDataDirs();
        refresh();
    });

    // Launches and exits of applications that play: their streams and clients
    // come and go. Device and default-input changes come the same way.
    QPointer<SourceCatalog> self(this);
    Executor toMainThread = [](std::function<void()> task) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
    d_->subscription =
        d_->server.subscribe(GraphChange::applications | GraphChange::streamStates | GraphChange::devices |
                                 GraphChange::defaults | GraphChange::connection,
                             std::move(toMainThread), [self](GraphChange) {
                                 if (self)
                                     self->refresh();
                             });

    // Applications that do not play are only seen in the process table.
    if (environment.processScanSeconds > 0) {
        d_->scanTimer = new QTimer(this);
        d_->scanTimer->setInterval(int(environment.processScanSeconds * 1000.0));
        connect(d_->scanTimer, &QTimer::timeout, this, [this] {
            if (d_->menuProcesses() != d_->lastMenuProcesses)
                refresh();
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

void SourceCatalog::refresh() {
    RLog::write("sources refresh");

    std::optional<AudioGraph> graph = d_->server.snapshot();

    // Processes that play: their identity is the one the tap matches streams by.
    std::set<int32_t> playing;
    std::vector<Candidate> candidates =
        graph ? playingProcesses(*graph, d_->entries, *d_->processes, d_->ownPid, &playing)
              : std::vector<Candidate>{};
    // Processes with a desktop entry shown in menus.
    d_->lastMenuProcesses = d_->menuProcesses();
    for (const auto& [pid, identity] : d_->lastMenuProcesses)
        if (!playing.contains(pid))
            candidates.push_back({pid, identity, {}});

    // The first process of an identity wins; streams without a known process go last.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        auto key = [](int32_t pid) { return pid > 0 ? int64_t(pid) : INT64_MAX; };
        return key(a.pid) < key(b.pid);
    });
    QList<AudioSource> applications;
    std::set<std::string> seen;
    for (Candidate& candidate : candidates) {
        if (!seen.insert(candidate.identity).second)
            continue;
        const DesktopEntries::Entry* desktop = d_->entries.byId(candidate.identity);
        std::string name = desktop && !desktop->name.empty() ? desktop->name
                           : !candidate.streamName.empty()   ? candidate.streamName
                                                             : candidate.identity;
        applications.append(
            AudioSource::application(qs(candidate.identity), candidate.pid, qs(name), d_->iconFor(desktop)));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(
        applications.begin(), applications.end(),
        [&](const AudioSource& a, const AudioSource& b) { return collator.compare(a.name, b.name) < 0; });

    QList<AudioSource> devices;
    if (graph) {
        const QIcon microphone = microphoneIcon();
        for (const AudioDevices::Device& device : AudioDevices::inputDevices(*graph))
            devices.append(AudioSource::device(qs(device.uid), qs(device.name), microphone));
    }

    std::optional<QString> defaultUID;
    if (std::optional<std::string> uid = AudioDevices::defaultInputUID(d_->server))
        defaultUID = qs(*uid);

    if (applications != applications_) {
        applications_ = std::move(applications);
        emit applicationsChanged(applications_);
    }
    if (devices != devices_) {
        devices_ = std::move(devices);
        emit devicesChanged(devices_);
    }
    if (defaultUID != defaultDeviceUID_) {
        defaultDeviceUID_ = std::move(defaultUID);
        emit defaultDeviceUIDChanged(defaultDeviceUID_);
    }
}

} // namespace mavolin
