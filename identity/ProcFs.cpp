/*
 * Reads facts about one process, or the pids of one user, from the folder tree below root_.
 * Per-process reads build their file name through path(), which gives "" for a pid that is not
 * positive; readFile() and executable() turn that into an empty result, so callers need no check
 * of their own. Text is then cut up by nulSeparated() or fields(), and numbers go through
 * wholeNumber(). Nothing is cached, so two calls for one pid can see different moments.
 */
#include "identity/ProcFs.h"

#include "core/NumberText.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace mavolin {

namespace {

std::string readFile(const std::string& path) {
    if (path.empty())
        return {};
    // A file that fails to open yields no characters, so a vanished process and an empty file both
    // come back as "".
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of a NUL-separated file (cmdline, environ).
std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> words;
    // Empty words between two NULs are kept, while a final NUL adds none: "a\0\0b\0" gives "a", ""
    // and "b". A last word without a NUL still counts, because end is capped at the text's size.
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\0', start), text.size());
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The space-separated fields of a line, from field 1.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    for (size_t start = line.find_first_not_of(" \t\n"); start != std::string_view::npos;
         start = line.find_first_not_of(" \t\n", start)) {
        const size_t end = std::min(line.find_first_of(" \t\n", start), line.size());
        result.push_back(line.substr(start, end - start));
        start = end;
    }
    return result;
}

} // namespace

ProcFs::ProcFs(std::string root) : root_(std::move(root)) {}

std::string ProcFs::path(int32_t pid, std::string_view name) const {
    if (pid <= 0)
        return {};
    std::string result = root_ + "/" + std::to_string(pid);
    if (!name.empty())
        result.append("/").append(name);
    return result;
}

std::optional<ProcFs::Stat> ProcFs::stat(int32_t pid) const {
    const std::string text = readFile(path(pid, "stat"));
    // The command name may hold spaces and parentheses: field 3 follows the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    const std::vector<std::string_view> after = fields(std::string_view(text).substr(close + 1));
    // Counting starts after the command name, so field N sits at index N - 3: the start time,
    // field 22, is at 19.
    constexpr size_t kState = 0, kParent = 1, kStartTime = 19; // fields 3, 4 and 22
    // A cut-off line is refused before any index is used; at least 20 fields must follow the name.
    if (after.size() <= kStartTime || after[kState].size() != 1)
        return std::nullopt;
    const std::optional<int32_t> parent = wholeNumber<int32_t>(after[kParent]);
    const std::optional<int64_t> start = wholeNumber<int64_t>(after[kStartTime]);
    if (!parent || !start)
        return std::nullopt;
    return Stat{after[kState][0], *parent, *start};
}

std::optional<uint32_t> ProcFs::owner(int32_t pid) const {
    std::istringstream lines(readFile(path(pid, "status")));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        // For "Uid:\t1000\t1001" the view starts after the colon and ids[0] is "1000", the real
        // id.
        const std::vector<std::string_view> ids = fields(std::string_view(line).substr(4));
        return ids.empty() ? std::nullopt : wholeNumber<uint32_t>(ids[0]);
    }
    return std::nullopt;
}

std::string ProcFs::executable(int32_t pid) const {
    const std::string link = path(pid, "exe");
    char target[PATH_MAX];
    const ssize_t n = link.empty() ? -1 : readlink(link.c_str(), target, sizeof target);
    // readlink adds no NUL and cuts silently, so a completely filled buffer may hold a partial
    // path and counts as unknown.
    if (n <= 0 || size_t(n) >= sizeof target)
        return {};
    std::string result(target, size_t(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (result.size() > kDeleted.size() &&
        result.compare(result.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        result.resize(result.size() - kDeleted.size());
    return result;
}

std::string ProcFs::command(int32_t pid) const {
    std::string name = readFile(path(pid, "comm"));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
        name.pop_back();
    return name;
}

std::vector<std::string> ProcFs::commandLine(int32_t pid) const {
    return nulSeparated(readFile(path(pid, "cmdline")));
}

std::vector<std::string> ProcFs::environment(int32_t pid) const {
    return nulSeparated(readFile(path(pid, "environ")));
}

std::string ProcFs::cgroups(int32_t pid) const {
    return readFile(path(pid, "cgroup"));
}

std::string ProcFs::fileInRoot(int32_t pid, std::string_view file) const {
    // For pid 42, "/.flatpak-info" and ".flatpak-info" both lead to 42/root/.flatpak-info below
    // root_.
    std::string name("root");
    if (file.empty() || file[0] != '/')
        name += '/';
    name += file;
    return readFile(path(pid, name));
}

std::vector<int32_t> ProcFs::processesOf(uint32_t user) const {
    std::vector<int32_t> pids;
    DIR* folder = opendir(root_.c_str());
    if (!folder)
        return pids;
    while (dirent* entry = readdir(folder)) {
        // Entries that are not process folders, such as "self", become 0 and are skipped.
        const int32_t pid = wholeNumber<int32_t>(entry->d_name).value_or(0);
        if (pid <= 0)
            continue;
        // The folder belongs to the process's user; a process that is gone
        // by now simply fails here.
        struct stat info {};
        if (fstatat(dirfd(folder), entry->d_name, &info, 0) == 0 && info.st_uid == user)
            pids.push_back(pid);
    }
    closedir(folder);
    // readdir promises no order, so the pid order is made here.
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace mavolin
