#pragma once

#include "capture/AudioServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stable identifier of an application (its "bundle identifier"): the same
// value in the source list, the settings and the tap's stream matching.
namespace mavolin {

// What is known about the process behind a stream or an application.
struct ProcessIdentityFacts {
    int32_t pid = -1;
    std::string portalAppId;   // pipewire.access.portal.app_id
    std::string applicationId; // application.id
    std::string processBinary; // application.process.binary
    std::string applicationName;
};

// The installed desktop entries, by id (file name without ".desktop").
class DesktopEntries {
public:
    struct Entry {
        std::string id;
        std::string name; // localised where the entry has it
        std::string icon;
        bool shownInMenus = false;            // Type=Application, not NoDisplay, not Hidden
        std::vector<std::string> executables; // base names from Exec and TryExec
        std::string startupWMClass;
    };

    // Reads `<dir>/applications` of each data dir; earlier dirs win for an id.
    static DesktopEntries load(const std::vector<std::string>& dataDirs);
    // $XDG_DATA_HOME then $XDG_DATA_DIRS, with their standard defaults.
    static std::vector<std::string> systemDataDirs();
    // The system's entries, read again when the last read is a few seconds old.
    static std::shared_ptr<const DesktopEntries> system();

    // The entry whose Exec / TryExec names `executable`, else whose
    // StartupWMClass equals it ignoring case.
    const Entry* forExecutable(std::string_view executable) const;
    const Entry* byId(std::string_view id) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The identifier of the application a process belongs to:
//  1. its sandbox app id (portal property, or the Flatpak / Snap metadata of
//     the process);
//  2. else the id of the desktop entry naming its executable;
//  3. else the application.id it declares;
//  4. else application.process.binary, else the executable's base name.
// Empty when nothing is known.
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries);
std::string applicationIdentity(const ProcessIdentityFacts& facts);

// Where the process facts of steps 1, 2 and 4 come from (/proc unless a test
// hands in its own process table).
struct ProcessLookup {
    std::function<std::optional<std::string>(int32_t pid)> sandboxAppId;
    std::function<std::string(int32_t pid)> executableName;
};
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries,
                                const ProcessLookup& lookup);

// The identity facts of a stream node: each key read from the node, else from
// its client (native clients that set them on their context leave the node
// without them).
ProcessIdentityFacts identityFacts(const GraphNode& node, const GraphClient* client);

// Process information from /proc; absent (or empty) when unreadable.
std::optional<std::string> sandboxAppId(int32_t pid);
std::string executableName(int32_t pid);
std::optional<int32_t> parentProcess(int32_t pid);

} // namespace mavolin
