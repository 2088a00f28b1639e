/*
 * Finds a stable name for the application behind an audio stream, so that its processes can be
 * recognised as one program. identityFacts() gathers what the graph says of a stream,
 * applicationIdentity() weighs those facts against /proc and the installed desktop entries, and
 * the first source that answers wins. The entries come from a snapshot shared by the whole
 * process, which DesktopEntries::system() rebuilds under a lock when it is too old. Both sides
 * reduce interpreters to the script they run, so a script's process and its Exec line meet under
 * the same name.
 */
#include "capture/ApplicationIdentity.h"

#include "capture/pipewire/PwKeys.h"
#include "core/Clock.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace mavolin {

namespace fs = std::filesystem;

namespace {

// 5 s: launches show up in the list soon enough without rescanning on every
// refresh.
constexpr double kDesktopRescanSeconds = 5.0;

// Strips '\r' as well, which std::getline leaves at the end of a line in a file with CRLF endings.
// Text made only of these characters gives an empty string.
std::string trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char holds for
               // non-ASCII bytes, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Script interpreters: their executable says nothing about which application
// runs in them, so the script they run stands in for it.
bool isInterpreter(std::string_view name) {
    // Matched as prefixes so that versioned names such as "python3.12" count too. The shells and
    // the rest are compared whole, since a prefix as short as "sh" would take in unrelated
    // programs.
    static constexpr std::string_view prefixes[] = {"python", "perl", "ruby", "lua", "php"};
    static constexpr std::string_view exact[] = {"sh",     "bash", "dash", "zsh",  "ksh",   "fish", "node",
                                                 "nodejs", "gjs",  "java", "mono", "tclsh", "wish"};
    for (auto prefix : prefixes)
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    return std::find(std::begin(exact), std::end(exact), name) != std::end(exact);
}

// The script an interpreter command line runs: the first word after the
// interpreter that is not an option (the module after "-m"). Empty when it
// runs none (an interactive shell, "-c" code).
std::string scriptOf(const std::vector<std::string>& words, size_t interpreter) {
    // For {"python3", "-u", "/opt/player.py"} and interpreter 0, "-u" is skipped and the result is
    // "player.py".
    for (size_t i = interpreter + 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-m" && i + 1 < words.size())
            return words[i + 1];
        if (word == "-c")
            return {};
        if (!word.empty() && word[0] != '-')
            return baseName(word);
    }
    return {};
}

// The program an Exec line starts: its first word, after an "env VAR=value"
// prefix; for an interpreter, the script it runs.
std::string programOfExec(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : exec) {
        // Quotes are dropped and only keep blanks from splitting a word: "/opt/My App/run" in
        // quotes, followed by %U, gives the two words /opt/My App/run and %U.
        if (c == '"') {
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is built.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    size_t i = 0;
    // With "env LANG=C /usr/bin/player", i passes "env" and the assignment and stops at the path,
    // which gives "player".
    if (i < words.size() && baseName(words[i]) == "env") {
        ++i;
        while (i < words.size() && words[i].find('=') != std::string::npos)
            ++i;
    }
    if (i >= words.size())
        return {};
    std::string program = baseName(words[i]);
    return isInterpreter(program) ? scriptOf(words, i) : program;
}

// Lists the keys to try, most specific first: "de_DE.UTF-8" gives Name[de_DE], Name[de], Name. The
// plain key is in the list whatever the locale.
std::vector<std::string> localeKeys(const char* key) {
    // Name[ll_CC] before Name[ll] before Name.
    std::vector<std::string> keys;
    // POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang)
        lang = std::getenv("LC_MESSAGES");
    if (!lang || !*lang)
        lang = std::getenv("LANG");
    if (lang && *lang) {
        std::string locale(lang);
        // Cuts the encoding and modifier off before the comparison, so "C.UTF-8" counts as "C" and
        // adds no localized key.
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (!locale.empty() && locale != "C" && locale != "POSIX") {
            keys.push_back(std::string(key) + "[" + locale + "]");
            size_t underscore = locale.find('_');
            if (underscore != std::string::npos)
                keys.push_back(std::string(key) + "[" + locale.substr(0, underscore) + "]");
        }
    }
    keys.emplace_back(key);
    return keys;
}

// Reads one desktop file into an entry, or nothing if it cannot be opened or its Type is not
// Application.
std::optional<DesktopEntries::Entry> readEntry(const fs::path& file, std::string id) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> values;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Other groups, such as those for extra actions, have Name and Exec keys of their own,
            // which must not mix with the main ones.
            inMainGroup = trim(line) == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        // Splits at the first '=', so an Exec value that itself contains "VAR=value" stays in one
        // piece. emplace() keeps the first value of a repeated key.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        values.emplace(trim(std::string_view(line).substr(0, eq)),
                       trim(std::string_view(line).substr(eq + 1)));
    }
    auto value = [&](const std::string& key) {
        auto it = values.find(key);
        return it == values.end() ? std::string{} : it->second;
    };
    if (value("Type") != "Application")
        return std::nullopt;
    DesktopEntries::Entry entry;
    entry.id = std::move(id);
    for (const std::string& key : localeKeys("Name")) {
        entry.name = value(key);
        if (!entry.name.empty())
            break;
    }
    entry.icon = value("Icon");
    // A hidden entry is still returned, only marked, so its executable can still identify a
    // running process.
    entry.shownInMenus = value("NoDisplay") != "true" && value("Hidden") != "true";
    if (std::string program = programOfExec(value("Exec")); !program.empty())
        entry.executables.push_back(program);
    if (std::string tryExec = baseName(value("TryExec")); !tryExec.empty())
        entry.executables.push_back(tryExec);
    entry.startupWMClass = value("StartupWMClass");
    return entry;
}

// Reads to the end of the stream instead of asking for a size first, because files in /proc report
// a size of 0. A file that cannot be opened reads as empty, which callers treat as "nothing
// known".
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lookup(const PropertyMap& properties, std::string_view key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string{} : it->second;
}

} // namespace

// Collects the entries of all the folders, which must come in order of precedence: the first to
// use an id keeps it.
DesktopEntries DesktopEntries::load(const std::vector<std::string>& dataDirs) {
    DesktopEntries result;
    std::set<std::string> seen;
    for (const std::string& dir : dataDirs) {
        fs::path root = fs::path(dir) / "applications";
        // The error_code overloads keep a folder that cannot be read from throwing. An error
        // during the walk ends it for this data dir, and the files found up to then are still
        // used.
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            continue;
        std::vector<fs::path> files;
        for (auto it =
                 fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".desktop")
                files.push_back(it->path());
        }
        // Directory order is unspecified. Sorting fixes which entry comes first, and so which one
        // forExecutable() picks when several name the same program.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // Ids of entries in subfolders join the folder names with '-'.
            std::string id = fs::relative(file, root, ec).replace_extension().string();
            if (ec)
                continue;
            // With its extension already removed, "kde/player.desktop" becomes "kde-player".
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.insert(id).second)
                continue; // an earlier data dir overrides this one, even if the earlier entry is not an
                          // application
            if (auto entry = readEntry(file, id))
                result.entries_.push_back(std::move(*entry));
        }
    }
    return result;
}

// The user's own folder goes first, so that load() lets its entries override the system's. A
// variable that is set but empty counts as unset.
std::vector<std::string> DesktopEntries::systemDataDirs() {
    std::vector<std::string> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome)
        dirs.emplace_back(dataHome);
    else if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back(std::string(home) + "/.local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream stream(list);
    std::string dir;
    while (std::getline(stream, dir, ':'))
        if (!dir.empty())
            dirs.push_back(dir);
    return dirs;
}

// Hands out the shared snapshot. A caller that holds an older one keeps it alive and unchanged
// while a newer one takes its place.
std::shared_ptr<const DesktopEntries> DesktopEntries::system() {
    static std::mutex mutex;
    static std::shared_ptr<const DesktopEntries> cached;
    static double readAt = 0;
    static std::vector<std::string> readFrom;
    // Held during the scan too, so threads that arrive together wait for one scan instead of each
    // making their own.
    std::lock_guard lock(mutex);
    double now = nowSeconds();
    std::vector<std::string> dirs = systemDataDirs();
    // Besides age, a clock that reads earlier than the last scan forces a new one, as does a
    // change in the environment's list of folders.
    if (!cached || now - readAt > kDesktopRescanSeconds || now < readAt || dirs != readFrom) {
        cached = std::make_shared<const DesktopEntries>(load(dirs));
        readAt = now;
        readFrom = std::move(dirs);
    }
    return cached;
}

// The result points into this object's entries, so it must not be used after the snapshot is
// released.
const DesktopEntries::Entry* DesktopEntries::forExecutable(std::string_view executable) const {
    if (executable.empty())
        return nullptr;
    // The whole list is searched for an exact program name before any window class is considered,
    // so a class match in an early entry cannot hide an exact match in a later one.
    for (const Entry& entry : entries_)
        if (std::find(entry.executables.begin(), entry.executables.end(), executable) !=
            entry.executables.end())
            return &entry;
    for (const Entry& entry : entries_)
        if (!entry.startupWMClass.empty() && equalsIgnoringCase(entry.startupWMClass, executable))
            return &entry;
    return nullptr;
}

const DesktopEntries::Entry* DesktopEntries::byId(std::string_view id) const {
    for (const Entry& entry : entries_)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries) {
    return applicationIdentity(facts, entries, ProcessLookup{&sandboxAppId, &executableName});
}

// Goes from the most specific evidence to the least: portal id, sandbox id, desktop entry, the id
// the stream declares, then bare program names. Changing the order can change the id of an
// application that has several of these. Either function in `lookup` may be empty, and its step is
// then skipped.
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries,
                                const ProcessLookup& lookup) {
    if (!facts.portalAppId.empty())
        return facts.portalAppId;
    if (facts.pid > 0 && lookup.sandboxAppId)
        if (auto sandboxed = lookup.sandboxAppId(facts.pid))
            return *sandboxed;
    // A player started through a symlink reports its target as the binary,
    // while /proc names the same file; try both.
    std::string executable =
        facts.pid > 0 && lookup.executableName ? lookup.executableName(facts.pid) : std::string{};
    // An empty name matches no entry, so neither fact has to be present.
    for (const std::string& name : {facts.processBinary, executable})
        if (const DesktopEntries::Entry* entry = entries.forExecutable(name))
            return entry->id;
    if (!facts.applicationId.empty())
        return facts.applicationId;
    // An interpreter's name is shared by every script it runs: the script is the better name.
    if (!facts.processBinary.empty() && !(isInterpreter(facts.processBinary) && !executable.empty()))
        return facts.processBinary;
    // Reached when the stream reports no binary, or reports an interpreter while /proc gave a
    // name. "python3" with "player.py" ends here as "player.py"; the result is empty only if both
    // names are.
    return executable.empty() ? facts.processBinary : executable;
}

std::string applicationIdentity(const ProcessIdentityFacts& facts) {
    // The temporary shared_ptr keeps the snapshot alive until the call is over, and the result is
    // a string of its own, so nothing refers to the snapshot afterwards.
    return applicationIdentity(facts, *DesktopEntries::system());
}

ProcessIdentityFacts identityFacts(const GraphNode& node, const GraphClient* client) {
    // The node's own property wins; the client's fills in where the node has none or an empty one.
    // `client` may be null.
    auto read = [&](std::string_view key) {
        std::string value(node.property(key));
        if (value.empty() && client)
            value = lookup(client->properties, key);
        return value;
    };
    ProcessIdentityFacts facts;
    std::string pid = read(pw::kAppProcessId);
    int32_t value = -1;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    // The whole text must be a positive number that fits: "12ab", "0", "-3" or an overflowing
    // value leaves facts.pid as it was initialised.
    if (ec == std::errc() && end == pid.data() + pid.size() && value > 0)
        facts.pid = value;
    // Taken from the client alone: unlike the other facts, a value on the node is not considered.
    facts.portalAppId = client ? lookup(client->properties, pw::kPortalAppId) : std::string{};
    facts.applicationId = read(pw::kAppId);
    facts.processBinary = read(pw::kAppProcessBinary);
    facts.applicationName = read(pw::kAppName);
    return facts;
}

// Looks for Flatpak's metadata first, then for Snap's variable in the process's environment. Files
// that cannot be read count as empty, so a process that has ended or belongs to another user may
// simply yield nothing.
std::optional<std::string> sandboxAppId(int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::string proc = "/proc/" + std::to_string(pid);
    // Flatpak puts its metadata at the root of the sandbox.
    std::string info = readFile(proc + "/root/.flatpak-info");
    if (!info.empty()) {
        std::istringstream lines(info);
        std::string line;
        bool inApplication = false;
        while (std::getline(lines, line)) {
            // Only the name in the [Application] group is the id; each new group header switches
            // the flag again.
            if (!line.empty() && line[0] == '[')
                inApplication = trim(line) == "[Application]";
            else if (inApplication && line.rfind("name=", 0) == 0)
                return trim(std::string_view(line).substr(5));
        }
    }
    std::string environ = readFile(proc + "/environ");
    // Entries are separated by NULs. The view avoids copying each one, and the last entry is
    // accepted without a closing NUL.
    for (size_t start = 0; start < environ.size();) {
        size_t end = environ.find('\0', start);
        std::string_view entry(environ.data() + start,
                               (end == std::string::npos ? environ.size() : end) - start);
        constexpr std::string_view kSnap = "SNAP_INSTANCE_NAME=";
        // Compares sizes as well, so a variable that is set but empty does not become an empty id.
        if (entry.substr(0, kSnap.size()) == kSnap && entry.size() > kSnap.size())
            return std::string(entry.substr(kSnap.size()));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::string executableName(int32_t pid) {
    if (pid <= 0)
        return {};
    std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // Reading this link can fail, for instance for another user's process; the name the kernel
    // keeps in comm is then used instead.
    fs::path exe = fs::read_symlink(proc + "/exe", ec);
    if (!ec && !exe.empty()) {
        std::string name = exe.filename().string();
        // A replaced executable reads "name (deleted)".
        constexpr std::string_view kDeleted = " (deleted)";
        // "vlc (deleted)" has 13 characters and the suffix 10, which leaves "vlc". Without this, a
        // program updated while it runs would no longer match its desktop entry.
        if (name.size() > kDeleted.size() &&
            name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            name.resize(name.size() - kDeleted.size());
        if (isInterpreter(name)) {
            // The command line's words are separated by NULs.
            const std::string cmdline = readFile(proc + "/cmdline");
            std::vector<std::string> words;
            // A closing NUL puts `start` at the end of the text and so adds no empty word.
            // "python3", "-u", "/opt/player.py" yields "player.py"; an interpreter that runs no
            // script keeps its own name.
            for (size_t start = 0; start < cmdline.size();) {
                size_t end = cmdline.find('\0', start);
                if (end == std::string::npos)
                    end = cmdline.size();
                words.push_back(cmdline.substr(start, end - start));
                start = end + 1;
            }
            if (std::string script = scriptOf(words, 0); !script.empty())
                return script;
        }
        return name;
    }
    return trim(readFile(proc + "/comm"));
}

std::optional<int32_t> parentProcess(int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may contain spaces and parentheses: fields follow the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // From "42 (my (app)) S 7 ..." this reads the state "S" and then the parent, 7.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int32_t parent = 0;
    // A parent of 0 means there is no parent process to go on to, so a caller climbing the tree
    // stops here.
    if (!(fields >> state >> parent) || parent <= 0)
        return std::nullopt;
    return parent;
}

} // namespace mavolin
