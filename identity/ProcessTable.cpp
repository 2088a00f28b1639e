/*
 * Answers the process questions of the table from /proc, passing each one to the free functions of
 * the identity code. The class holds no state, so each call reads afresh.
 */
#include "identity/ProcessTable.h"

#include "identity/ApplicationIdentity.h"
#include "identity/ProcFs.h"

#include <unistd.h>

namespace mavolin {

namespace {

class ProcProcessTable final : public ProcessTable {
public:
    std::vector<Process> userProcesses() override {
        std::vector<Process> processes;
        for (int32_t pid : ProcFs().processesOf(uint32_t(getuid())))
            processes.push_back({pid, mavolin::executableName(pid)});
        return processes;
    }

    std::optional<std::string> sandboxAppId(int32_t pid) override {
        std::optional<Sandbox> found = processSandbox(pid);
        // A snap counts as absent here; sandbox() reports both kinds.
        return found && found->kind == Sandbox::Kind::flatpak ? std::optional(found->id) : std::nullopt;
    }

    std::string executableName(int32_t pid) override { return mavolin::executableName(pid); }

    std::optional<Sandbox> sandbox(int32_t pid) override { return processSandbox(pid); }

    Executable executable(int32_t pid) override { return processExecutable(pid); }
};

} // namespace

std::shared_ptr<ProcessTable> ProcessTable::system() {
    return std::make_shared<ProcProcessTable>();
}

} // namespace mavolin
