#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavolin {

// The kernel's files about processes: /proc, or a folder laid out like it
// (tests). Each read is of its moment: a process may be gone by the next one,
// and what cannot be read comes back absent or empty. Any thread.
class ProcFs {
public:
    explicit ProcFs(std::string root = "/proc");

    // The fields of /proc/PID/stat that the program uses.
    struct Stat {
        char state = '?';       // 'R', 'S', 'D', 'Z' (zombie), 'X' (dead), ...
        int32_t parent = 0;     // 0 for the kernel's own first processes
        int64_t startTicks = 0; // when it started, in clock ticks after boot

        bool operator==(const Stat&) const = default;
    };
    std::optional<Stat> stat(int32_t pid) const;
    // The real user id (the status file's "Uid:" line).
    std::optional<uint32_t> owner(int32_t pid) const;
    // The binary it runs, links resolved by the kernel, without the
    // " (deleted)" of a replaced file; "" when unknown.
    std::string executable(int32_t pid) const;
    // Its command name, which the kernel cuts to 15 characters.
    std::string command(int32_t pid) const;
    std::vector<std::string> commandLine(int32_t pid) const;
    // NAME=value, in the order the process was started with.
    std::vector<std::string> environment(int32_t pid) const;
    // The cgroup file as it stands, one "hierarchy:controllers:path" a line.
    std::string cgroups(int32_t pid) const;
    // A file as the process sees it below its own root, e.g. a sandbox's "/.flatpak-info".
    std::string fileInRoot(int32_t pid, std::string_view path) const;
    // The processes whose folder the user owns, in pid order.
    std::vector<int32_t> processesOf(uint32_t user) const;

private:
    // The path of a process's file; "" for a pid no process can have.
    std::string path(int32_t pid, std::string_view name) const;

    std::string root_;
};

} // namespace mavolin
