#pragma once

#include "identity/ApplicationIdentity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

// The processes of this machine as far as the source list needs them. The
// real table reads /proc; unit tests hand the catalog a fake one.
class ProcessTable {
public:
    struct Process {
        int32_t pid = -1;
        std::string executable; // base name; "" when unreadable

        bool operator==(const Process&) const = default;
    };

    virtual ~ProcessTable() = default;

    // The current user's processes, in process-id order.
    virtual std::vector<Process> userProcesses() = 0;
    // The Flatpak app id of a process, absent when it is not sandboxed.
    virtual std::optional<std::string> sandboxAppId(int32_t pid) = 0;
    // The executable's base name, "" when unknown.
    virtual std::string executableName(int32_t pid) = 0;
    // The sandbox of a process (Flatpak or Snap); by default the Flatpak id above.
    virtual std::optional<Sandbox> sandbox(int32_t pid) {
        std::optional<std::string> id = sandboxAppId(pid);
        return id ? std::optional(Sandbox{Sandbox::Kind::flatpak, *id, {}}) : std::nullopt;
    }
    // The program of a process; by default only the base name above.
    virtual Executable executable(int32_t pid) { return Executable{{}, executableName(pid), false}; }

    // The table of /proc.
    static std::shared_ptr<ProcessTable> system();
};

} // namespace mavolin
