/*
 * Reads the user's running processes from /proc and answers questions about single pids. The
 * listing is built anew on each call and sorted by pid, while sandbox and executable questions go
 * straight on to free functions. The class holds no state of its own, so a pid from an earlier
 * listing may have ended by the time it is asked about.
 */
#include "sources/ProcessTable.h"

#include "capture/ApplicationIdentity.h"
#include "core/NumberText.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mavolin {

namespace {

class ProcProcessTable final : public ProcessTable {
public:
    std::vector<Process> userProcesses() override {
        std::vector<Process> processes;
        DIR* proc = opendir("/proc");
        if (!proc)
            return processes;
        const uid_t self = getuid();
        while (dirent* entry = readdir(proc)) {
            const int32_t pid = wholeNumber<int32_t>(entry->d_name).value_or(0);
            if (pid <= 0)
                continue;
            // The folder belongs to the process's user; a process that is
            // gone by now simply fails here.
            struct stat info {};
            if (fstatat(dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != self)
                continue;
            processes.push_back({pid, mavolin::executableName(pid)});
        }
        closedir(proc);
        // readdir() promises no order, and firstProcessOf() stops at the first pid that is not
        // below its best so far.
        std::sort(processes.begin(), processes.end(),
                  [](const Process& a, const Process& b) { return a.pid < b.pid; });
        return processes;
    }

    std::optional<std::string> sandboxAppId(int32_t pid) override {
        std::optional<Sandbox> found = processSandbox(pid);
        return found && found->kind == Sandbox::Kind::flatpak ? std::optional(found->id) : std::nullopt;
    }

    // Without the namespace the name would find this method itself and recurse without end.
    std::string executableName(int32_t pid) override { return mavolin::executableName(pid); }

    std::optional<Sandbox> sandbox(int32_t pid) override { return processSandbox(pid); }

    Executable executable(int32_t pid) override { return processExecutable(pid); }
};

} // namespace

std::shared_ptr<ProcessTable> ProcessTable::system() {
    return std::make_shared<ProcProcessTable>();
}

} // namespace mavolin
