#pragma once

#include "identity/ProcFs.h"
#include "identity/ProcessIdentityFacts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stable identifier of an application (its "bundle identifier"): the same
// value in the source list, the settings and the tap's stream matching.
namespace mavolin {

// The sandbox a process runs in.
struct Sandbox {
    enum class Kind { flatpak, snap };
    Kind kind = Kind::flatpak;
    std::string id;      // the Flatpak app id, or the snap's instance name
    std::string snapApp; // the app of the snap, when known

    bool operator==(const Sandbox&) const = default;
};

// The program a process runs.
struct Executable {
    std::string path;         // the binary, links resolved; "" when unknown
    std::string name;         // its base name, or the script an interpreter runs
    bool interpreter = false; // the binary is a script interpreter (python3, sh, ...)

    bool operator==(const Executable&) const = default;
};

// Whether a program name is a script interpreter: exact names, with an
// optional version (python3, python3.11, perl5.36, lua5.4, php8.2, sh, bash, ...).
bool isInterpreter(std::string_view name);

// The installed desktop entries, by id (file name without ".desktop").
class DesktopEntries {
public:
    struct Entry {
        std::string id;
        std::string name; // localised where the entry has it
        std::string icon;
        bool shownInMenus = false;            // Type=Application, not NoDisplay, not Hidden
        std::vector<std::string> executables; // base names from Exec and TryExec
        // The binaries Exec and TryExec start, found on PATH and with links
        // resolved (/usr/bin/firefox -> /usr/lib/firefox/firefox).
        std::vector<std::string> executablePaths;
        // The folder of a wrapper script Exec starts, when that folder is the
        // application's own (/opt/google/chrome for google-chrome-stable):
        // the binaries in it are the application's.
        std::string wrapperFolder;
        std::string startupWMClass;
    };

    // Reads `<dir>/applications` of each data dir; earlier dirs win for an id.
    // `fileRoot` prefixes the absolute paths of Exec lines and PATH (tests
    // hand in a folder laid out like a system).
    static DesktopEntries load(const std::vector<std::string>& dataDirs, const std::string& fileRoot = {});
    // $XDG_DATA_HOME then $XDG_DATA_DIRS, with their standard defaults.
    static std::vector<std::string> systemDataDirs();
    // The system's entries: DesktopEntryCache::system()->current().
    static std::shared_ptr<const DesktopEntries> system();

    // The entry that starts this program, by the first rule that finds one:
    // the full path of the binary, the wrapper's folder, the base name
    // (`declaredBinary` too), StartupWMClass ignoring case. Within a rule an
    // entry shown in menus goes before a hidden one.
    const Entry* forProcess(const Executable& executable, std::string_view declaredBinary = {}) const;
    // The same by base name alone.
    const Entry* forExecutable(std::string_view executable) const;
    // The entry of a snap: "<snap>_<app>", else the snap's first entry.
    const Entry* forSnap(const Sandbox& snap) const;
    const Entry* byId(std::string_view id) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    friend class DesktopEntryCache;
    std::vector<Entry> entries_;
};

// The installed desktop entries kept current: each look lists the folders
// again but reads (and resolves the Exec paths of) only the files that are
// new or changed since the last look. Any thread.
class DesktopEntryCache {
public:
    // Absent `dataDirs`: the system's, following changes of the XDG variables.
    // `fileRoot` as for DesktopEntries::load.
    explicit DesktopEntryCache(std::optional<std::vector<std::string>> dataDirs = std::nullopt,
                               std::string fileRoot = {});
    ~DesktopEntryCache();
    DesktopEntryCache(const DesktopEntryCache&) = delete;
    DesktopEntryCache& operator=(const DesktopEntryCache&) = delete;

    // Looks at the folders now.
    std::shared_ptr<const DesktopEntries> reload();
    // The last look's entries; looks again when that is a few seconds old.
    std::shared_ptr<const DesktopEntries> current();

    // The one cache of the system's entries, shared by every part of the program.
    static const std::shared_ptr<DesktopEntryCache>& system();

private:
    struct File;
    std::shared_ptr<const DesktopEntries> reloadLocked();

    std::mutex mutex_;
    const bool followsSystem_;
    std::vector<std::string> dataDirs_;
    const std::string fileRoot_;
    std::map<std::string, File> files_; // by path
    std::shared_ptr<const DesktopEntries> entries_;
    double readAt_ = 0;
};

// Where the process facts come from (/proc unless a test hands in its own).
struct ProcessLookup {
    std::function<std::optional<Sandbox>(int32_t pid)> sandbox;
    std::function<Executable(int32_t pid)> executable;
};

// The identifier of the application a process belongs to:
//  1. its sandbox app id (portal property, the Flatpak metadata of the
//     process, or the desktop entry of its snap);
//  2. else the id of the desktop entry that starts its executable;
//  3. else the application.id it declares;
//  4. else application.process.binary, else the executable's base name.
// Empty when nothing is known.
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries);
std::string applicationIdentity(const ProcessIdentityFacts& facts);
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries,
                                const ProcessLookup& lookup);

// What a process is, from its /proc files; absent (or empty) when unreadable.
std::optional<Sandbox> processSandbox(int32_t pid, const ProcFs& proc = ProcFs());
Executable processExecutable(int32_t pid, const ProcFs& proc = ProcFs());
std::string executableName(int32_t pid);

} // namespace mavolin
