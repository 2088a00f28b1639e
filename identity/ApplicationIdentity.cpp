/*
 * Finds a stable name for the application behind a process. Desktop files are read into entries
 * that hold the program names and paths they start, and DesktopEntryCache shares one immutable set
 * of them, rescanned under a mutex when it is too old. processSandbox and processExecutable take
 * the facts about a process from a ProcFs. applicationIdentity joins the two: it tries the sources
 * of identity from the most to the least specific and returns the first that gives an answer.
 */
#include "identity/ApplicationIdentity.h"

#include "core/Clock.h"
#include "identity/WrapperScript.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

std::string trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// "/usr/bin/env" gives "env", a text without a slash comes back whole, and one ending in a slash
// gives an empty name.
std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The casts matter: std::tolower is undefined for negative values, which a plain char holds for
// non-ASCII bytes. Only the sizes are compared first, so the second range cannot be overrun.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The script an interpreter command line runs: the first word after the
// interpreter that is not an option (the module after "-m"). Empty when it
// runs none (an interactive shell, "-c" code).
std::string scriptOf(const std::vector<std::string>& words, size_t interpreter) {
    // "python3 -u /opt/app/main.py" gives "main.py"; "python3 -m pkg.tool" gives "pkg.tool", which
    // is not cut like a path.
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

// What an Exec line starts.
struct ExecProgram {
    std::string program; // the first word (after an "env VAR=value" prefix), as written
    std::string name;    // its base name, or for an interpreter the script it runs
    bool interpreter = false;
};

// Quotes group words and are dropped themselves. For example, env A=1 "/opt/My App/run" %U gives
// the program "/opt/My App/run" and the name "run"; the words after it matter only when the
// program is an interpreter.
ExecProgram parseExec(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : exec) {
        if (c == '"') {
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    size_t i = 0;
    if (i < words.size() && baseName(words[i]) == "env") {
        ++i;
        // Skips the assignments and options of env. Words are never empty here, so the first
        // character can be read.
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i][0] == '-'))
            ++i;
    }
    // An empty Exec, or an env with nothing to start, gives a result with empty fields, which
    // readEntry takes as no program.
    if (i >= words.size())
        return {};
    ExecProgram result;
    result.program = words[i];
    result.interpreter = isInterpreter(baseName(words[i]));
    result.name = result.interpreter ? scriptOf(words, i) : baseName(words[i]);
    return result;
}

// Where an Exec program is: as written when absolute, else found on PATH;
// links not resolved, as a script started there sees itself in "$0".
std::string locateProgram(const std::string& root, const std::string& program) {
    if (program.empty())
        return {};
    if (program[0] == '/')
        return program;
    // A relative path with a folder in it depends on an unknown working directory, and PATH is not
    // searched for such names.
    if (program.find('/') != std::string::npos)
        return {};
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty and relative PATH elements mean the current directory of whoever starts the
        // program, so they cannot be resolved here.
        if (dir.empty() || dir[0] != '/')
            continue;
        std::string file = dir;
        file += '/';
        file += program;
        // Links are followed below the root, as the launcher would follow them on that system.
        if (!resolveLinks(root, file).empty())
            return file;
    }
    return {};
}

// The binary an Exec program names, links resolved.
std::string findProgram(const std::string& root, const std::string& program) {
    return resolveLinks(root, locateProgram(root, program));
}

// Whether a file starts with "#!".
bool isScript(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[2] = {};
    // A file that cannot be opened or is shorter than two bytes fails the read and counts as no
    // script.
    return in.read(magic, 2) && magic[0] == '#' && magic[1] == '!';
}

// A folder of many programs: a wrapper script in it says nothing about its neighbours.
bool isCommandFolder(const std::string& folder) {
    // "/usr/bin" is such a folder, "/opt/player" is not. Without this test a wrapper script in
    // /usr/bin would claim every program there.
    std::string last = baseName(folder);
    return folder.empty() || folder == "/" || last == "bin" || last == "sbin" || last == "games";
}

// With "de_DE.UTF-8" and the key "Name" the result is "Name[de_DE]", "Name[de]", "Name". The plain
// key is always last, so a caller that takes the first value found has a fallback.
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
        // Cuts the encoding and the modifier; with neither, the search gives npos and the whole
        // text stays.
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

// Gives nullopt for a file that cannot be opened and for one whose Type is not Application. A
// hidden entry is still returned, since it can identify a running process; it only ranks behind
// the shown ones.
std::optional<DesktopEntries::Entry> readEntry(const fs::path& file, std::string id,
                                               const std::string& fileRoot) {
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
            // Other groups, such as those of desktop actions, have their own Name and Exec keys,
            // which must not mix with the main ones.
            inMainGroup = trim(line) == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // emplace keeps the first value when a key is repeated.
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
    entry.shownInMenus = value("NoDisplay") != "true" && value("Hidden") != "true";
    ExecProgram exec = parseExec(value("Exec"));
    // The name is empty when there is no program, or when an interpreter runs no script; an empty
    // name must not enter the list.
    if (!exec.name.empty())
        entry.executables.push_back(exec.name);
    const std::string tryExec = value("TryExec");
    if (std::string name = baseName(tryExec); !name.empty() && !isInterpreter(name))
        entry.executables.push_back(name);
    // An interpreter's path would claim every script it runs.
    if (!exec.interpreter) {
        // The path is as seen from inside fileRoot. To open the file itself, the root is put in
        // front, as isScript is called below.
        const std::string invoked = locateProgram(fileRoot, exec.program);
        if (std::string binary = resolveLinks(fileRoot, invoked); !binary.empty()) {
            entry.executablePaths.push_back(binary);
            std::string folder = fs::path(binary).parent_path().string();
            if (isScript(fileRoot + binary)) {
                if (!isCommandFolder(folder))
                    entry.wrapperFolder = folder;
                // An exec leaves no process of the script behind: what runs is the program it names.
                for (std::string& target : wrapperTargets(fileRoot, invoked)) {
                    entry.executables.push_back(baseName(target));
                    entry.executablePaths.push_back(std::move(target));
                }
            }
        }
    }
    // TryExec may name another binary than Exec, so both paths are recorded. The order of the list
    // does not matter, as it is only searched.
    if (!tryExec.empty() && !isInterpreter(baseName(tryExec)))
        if (std::string binary = findProgram(fileRoot, tryExec); !binary.empty())
            entry.executablePaths.push_back(binary);
    entry.startupWMClass = value("StartupWMClass");
    return entry;
}

} // namespace

// A throwaway cache does the reading, so both ways of loading share one scan. The set is copied
// out before the temporary cache goes.
DesktopEntries DesktopEntries::load(const std::vector<std::string>& dataDirs, const std::string& fileRoot) {
    return *DesktopEntryCache(dataDirs, fileRoot).reload();
}

// The order is the precedence: the user's folder comes first, and reloadLocked lets the first file
// with a given id win. An unset or empty variable falls back to its default.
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

std::shared_ptr<const DesktopEntries> DesktopEntries::system() {
    return DesktopEntryCache::system()->current();
}

// A desktop file as last read: its entry stays while the file keeps its
// modification time and size.
struct DesktopEntryCache::File {
    fs::file_time_type modified;
    std::uintmax_t size = 0;
    std::optional<DesktopEntries::Entry> entry; // absent: not an application
};

// Without folders the cache follows the environment: dataDirs_ starts empty and the first reload
// fills it. With folders given, the list stays fixed.
DesktopEntryCache::DesktopEntryCache(std::optional<std::vector<std::string>> dataDirs, std::string fileRoot)
    : followsSystem_(!dataDirs), dataDirs_(dataDirs ? std::move(*dataDirs) : std::vector<std::string>{}),
      fileRoot_(std::move(fileRoot)) {}

// Defined here because files_ holds File objects, and File is complete only in this file.
DesktopEntryCache::~DesktopEntryCache() = default;

const std::shared_ptr<DesktopEntryCache>& DesktopEntryCache::system() {
    // Initialisation of a local static is thread-safe, so concurrent first calls still make a
    // single cache.
    static const std::shared_ptr<DesktopEntryCache> cache = std::make_shared<DesktopEntryCache>();
    return cache;
}

std::shared_ptr<const DesktopEntries> DesktopEntryCache::reload() {
    std::lock_guard lock(mutex_);
    return reloadLocked();
}

// Scans again when nothing was read yet, when the last scan is more than 5 s old, when the clock
// stands before that scan, or when the environment now names other folders. The lock is held
// through the scan, so concurrent callers wait for one result instead of each scanning.
std::shared_ptr<const DesktopEntries> DesktopEntryCache::current() {
    std::lock_guard lock(mutex_);
    const double now = nowSeconds();
    if (!entries_ || now - readAt_ > kDesktopRescanSeconds || now < readAt_ ||
        (followsSystem_ && DesktopEntries::systemDataDirs() != dataDirs_))
        return reloadLocked();
    return entries_;
}

// The caller must hold mutex_. Walks all folders each time but parses only files whose time or
// size changed.
std::shared_ptr<const DesktopEntries> DesktopEntryCache::reloadLocked() {
    if (followsSystem_) {
        std::vector<std::string> dirs = DesktopEntries::systemDataDirs();
        if (dirs != dataDirs_) {
            dataDirs_ = std::move(dirs);
            files_.clear(); // the same file may stand for another id under other folders
        }
    }
    auto result = std::make_shared<DesktopEntries>();
    // Collects the files of this scan and replaces files_ at the end, which drops those that have
    // vanished.
    std::map<std::string, File> seenFiles;
    std::set<std::string> seen;
    for (const std::string& dir : dataDirs_) {
        fs::path root = fs::path(dir) / "applications";
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            continue;
        std::vector<fs::path> files;
        // The error code keeps the walk from throwing. An error ends the walk of this folder, and
        // the files found up to then are still used.
        for (auto it =
                 fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".desktop")
                files.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the result the same on every scan,
        // including which file wins when two in one folder give the same id.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // Ids of entries in subfolders join the folder names with '-'.
            std::string id = fs::relative(file, root, ec).replace_extension().string();
            if (ec)
                continue;
            // "kde/tool.desktop" below the root was cut to "kde/tool" and becomes the id
            // "kde-tool".
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.insert(id).second)
                continue; // an earlier data dir overrides this one, even if the earlier entry is not an
                          // application
            File stamp;
            // Time and size are taken before the content is read. If the file changes in between,
            // the stored stamp is the older one and the next scan normally reads the file again.
            stamp.modified = fs::last_write_time(file, ec);
            if (ec)
                continue; // gone since the listing
            stamp.size = fs::file_size(file, ec);
            if (ec)
                continue;
            // The key is the full path, so equal ids in different data folders do not share a
            // stored entry.
            auto known = files_.find(file.string());
            if (known != files_.end() && known->second.modified == stamp.modified &&
                known->second.size == stamp.size)
                stamp.entry = std::move(known->second.entry);
            else
                stamp.entry = readEntry(file, id, fileRoot_);
            if (stamp.entry)
                result->entries_.push_back(*stamp.entry);
            // Files that are no application are remembered too, without an entry, so they are not
            // parsed again while unchanged.
            seenFiles.emplace(file.string(), std::move(stamp));
        }
    }
    files_ = std::move(seenFiles);
    // Only the pointer is exchanged. A caller that still holds the former set can go on using it
    // and the entries in it.
    entries_ = std::move(result);
    readAt_ = nowSeconds();
    return entries_;
}

// "python3.11" and "lua5.4" match, "python-config" does not. "luajit" needs its place in the exact
// list, because after the base "lua" the rest "jit" is no version.
bool isInterpreter(std::string_view name) {
    static constexpr std::string_view exact[] = {"sh",   "bash", "dash",   "zsh",  "ksh",    "mksh",
                                                 "fish", "csh",  "tcsh",   "node", "nodejs", "gjs",
                                                 "java", "mono", "luajit", "pypy", "pypy3"};
    if (std::find(std::begin(exact), std::end(exact), name) != std::end(exact))
        return true;
    // A versioned name: the base, then digits and dots (python3.11, perl5.36.0).
    static constexpr std::string_view versioned[] = {"python", "perl", "ruby", "lua", "php", "tclsh", "wish"};
    for (std::string_view base : versioned) {
        if (name.substr(0, base.size()) != base)
            continue;
        std::string_view version = name.substr(base.size());
        if (version.empty())
            return true;
        // The first character must be a digit, so a name such as "python." is turned down.
        if (std::isdigit(static_cast<unsigned char>(version[0])) &&
            std::all_of(version.begin(), version.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
            return true;
    }
    return false;
}

namespace {

// The first entry that `matches`, shown entries before hidden ones.
template <typename Match>
const DesktopEntries::Entry* firstEntry(const std::vector<DesktopEntries::Entry>& entries, Match matches) {
    // Two passes over the list: a hidden entry is chosen only when no shown one matches. Within a
    // pass the list order decides, so earlier data folders win.
    for (bool shown : {true, false})
        for (const DesktopEntries::Entry& entry : entries)
            if (entry.shownInMenus == shown && matches(entry))
                return &entry;
    return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// Tries the strongest evidence first: the exact binary path, then a wrapper script's folder, then
// program names, and last the window class. The pointer returned points into entries_ and lives
// only as long as this set; nullptr means no entry matched.
const DesktopEntries::Entry* DesktopEntries::forProcess(const Executable& executable,
                                                        std::string_view declaredBinary) const {
    // An interpreter's binary is shared by every script it runs.
    if (!executable.path.empty() && !executable.interpreter) {
        if (auto* entry = firstEntry(
                entries_, [&](const Entry& e) { return contains(e.executablePaths, executable.path); }))
            return entry;
        // The slash check keeps the match to whole folder names: with the folder "/opt/app", eight
        // characters long, "/opt/app/lib/run" matches, while "/opt/app2/run" has a '2' at index 8
        // and does not.
        if (auto* entry = firstEntry(entries_, [&](const Entry& e) {
                return !e.wrapperFolder.empty() && executable.path.size() > e.wrapperFolder.size() &&
                       executable.path.compare(0, e.wrapperFolder.size(), e.wrapperFolder) == 0 &&
                       executable.path[e.wrapperFolder.size()] == '/';
            }))
            return entry;
    }
    // Both names go through the program names before either is compared with a window class, so
    // the weaker evidence cannot win over the stronger.
    for (std::string_view name : {std::string_view(executable.name), declaredBinary}) {
        if (name.empty())
            continue;
        if (auto* entry = firstEntry(entries_, [&](const Entry& e) { return contains(e.executables, name); }))
            return entry;
    }
    for (std::string_view name : {std::string_view(executable.name), declaredBinary}) {
        if (name.empty())
            continue;
        if (auto* entry = firstEntry(entries_, [&](const Entry& e) {
                return !e.startupWMClass.empty() && equalsIgnoringCase(e.startupWMClass, name);
            }))
            return entry;
    }
    return nullptr;
}

// With an empty path the two path steps of forProcess are skipped and only the names count.
const DesktopEntries::Entry* DesktopEntries::forExecutable(std::string_view executable) const {
    if (executable.empty())
        return nullptr;
    return forProcess(Executable{{}, std::string(executable), false});
}

// Looks for ids of the form "<snap>_<app>". An app that is known but has no entry of its own falls
// through to the snap's main app as well.
const DesktopEntries::Entry* DesktopEntries::forSnap(const Sandbox& snap) const {
    if (snap.kind != Sandbox::Kind::snap || snap.id.empty())
        return nullptr;
    if (!snap.snapApp.empty())
        if (const Entry* entry = byId(snap.id + "_" + snap.snapApp))
            return entry;
    // Without the app (a helper process), the snap's main app, else its first shown entry.
    if (const Entry* entry = byId(snap.id + "_" + snap.id))
        return entry;
    const std::string prefix = snap.id + "_";
    return firstEntry(entries_, [&](const Entry& e) { return e.id.compare(0, prefix.size(), prefix) == 0; });
}

const DesktopEntries::Entry* DesktopEntries::byId(std::string_view id) const {
    for (const Entry& entry : entries_)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

// Supplies lookups that ask about the running processes; the overload below makes the decision and
// can be given other lookups.
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries) {
    return applicationIdentity(facts, entries,
                               ProcessLookup{[](int32_t pid) { return processSandbox(pid); },
                                             [](int32_t pid) { return processExecutable(pid); }});
}

// The portal's id comes first, then the sandbox, a desktop entry, the id the application declares,
// and at last a bare program name. The result is empty only when none of these is known.
std::string applicationIdentity(const ProcessIdentityFacts& facts, const DesktopEntries& entries,
                                const ProcessLookup& lookup) {
    if (!facts.portalAppId.empty())
        return facts.portalAppId;
    // Either lookup may be an empty function, and calling one would throw, so both are tested
    // before use.
    if (facts.pid > 0 && lookup.sandbox) {
        if (std::optional<Sandbox> sandbox = lookup.sandbox(facts.pid)) {
            if (sandbox->kind == Sandbox::Kind::flatpak && !sandbox->id.empty())
                return sandbox->id;
            if (sandbox->kind == Sandbox::Kind::snap && !sandbox->id.empty()) {
                if (const DesktopEntries::Entry* entry = entries.forSnap(*sandbox))
                    return entry->id;
                // A snap without a desktop entry gets an id built in the same "<snap>_<app>" form,
                // or the bare snap name when the app is unknown.
                return sandbox->snapApp.empty() ? sandbox->id : sandbox->id + "_" + sandbox->snapApp;
            }
        }
    }
    // Without a usable pid this stays empty, and forProcess has only the declared binary to go by.
    Executable executable = facts.pid > 0 && lookup.executable ? lookup.executable(facts.pid) : Executable{};
    // A player started through a symlink reports the link's name as its
    // binary, while /proc names the target; both are tried.
    if (const DesktopEntries::Entry* entry = entries.forProcess(executable, facts.processBinary))
        return entry->id;
    if (!facts.applicationId.empty())
        return facts.applicationId;
    // An interpreter's name is shared by every script it runs: the script is the better name.
    if (!facts.processBinary.empty() && !(isInterpreter(facts.processBinary) && !executable.name.empty()))
        return facts.processBinary;
    return executable.name.empty() ? facts.processBinary : executable.name;
}

std::string applicationIdentity(const ProcessIdentityFacts& facts) {
    // The temporary shared pointer lives until the full expression ends, so the entries stay valid
    // during the call even if another thread reloads the cache.
    return applicationIdentity(facts, *DesktopEntries::system());
}

namespace {

// Flatpak puts its metadata at the root of the sandbox.
std::optional<Sandbox> flatpakSandbox(const ProcFs& proc, int32_t pid) {
    // Only a "name=" line inside the [Application] group counts. Text without one, empty text
    // included, gives nullopt, so the process is not taken for a Flatpak.
    std::istringstream lines(proc.fileInRoot(pid, "/.flatpak-info"));
    bool inApplication = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[')
            inApplication = trim(line) == "[Application]";
        else if (inApplication && line.rfind("name=", 0) == 0)
            return Sandbox{Sandbox::Kind::flatpak, trim(std::string_view(line).substr(5)), {}};
    }
    return std::nullopt;
}

// The snap of a systemd unit: snapd runs each app in a scope
// "snap.<instance>.<app>-<uuid>.scope" (older: "snap.<instance>.<app>.<uuid>.scope"),
// a daemon in "snap.<instance>.<app>.service"; `unit` comes without "snap.".
std::optional<Sandbox> snapOfUnit(std::string unit) {
    for (std::string_view suffix : {".scope", ".service"})
        if (unit.size() > suffix.size() &&
            unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0)
            unit.resize(unit.size() - suffix.size());
    // A unit without a dot, or with nothing before it, names no instance.
    const size_t dot = unit.find('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string app = unit.substr(dot + 1);
    // Drop the scope's uuid.
    constexpr size_t kUuid = 36;
    // Strictly greater, so that at least one character of the app's name remains after the cut.
    if (app.size() > kUuid + 1) {
        std::string_view tail = std::string_view(app).substr(app.size() - kUuid);
        bool uuid = std::all_of(tail.begin(), tail.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
        });
        char separator = app[app.size() - kUuid - 1];
        if (uuid && (separator == '-' || separator == '.'))
            app.resize(app.size() - kUuid - 1);
    }
    // A dot left in the app means this is not a plain app name: "player.hook.configure" gives the
    // snap "player" with an empty app, and callers then fall back to the snap alone.
    return Sandbox{Sandbox::Kind::snap, unit.substr(0, dot),
                   app.find('.') == std::string::npos ? app : std::string{}};
}

// Takes the first path component that begins with "snap." and reads as a unit. In
// "/system.slice/snap.player.mini.service" the text handed on is "player.mini.service"; a
// component that does not fit is passed over and the search goes on.
std::optional<Sandbox> snapOfCgroups(const std::string& cgroups) {
    std::istringstream lines(cgroups);
    for (std::string line; std::getline(lines, line);) {
        for (size_t at = line.find("/snap."); at != std::string::npos; at = line.find("/snap.", at + 1)) {
            const size_t end = line.find('/', at + 1);
            if (auto snap = snapOfUnit(
                    line.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6)))
                return snap;
        }
    }
    return std::nullopt;
}

// What a snap's environment says: its instance, and the launcher's hint
// naming the desktop entry ("<snap>_<app>.desktop").
struct SnapEnvironment {
    std::string instance;
    std::string hint;
};

// The first non-empty instance is kept, while a later hint replaces an earlier one. The hint may
// be a full path, so it is cut to the file name.
SnapEnvironment snapEnvironment(const std::vector<std::string>& environment) {
    constexpr std::string_view kInstance = "SNAP_INSTANCE_NAME=", kHint = "BAMF_DESKTOP_FILE_HINT=";
    SnapEnvironment found;
    for (std::string_view entry : environment) {
        if (entry.substr(0, kInstance.size()) == kInstance && found.instance.empty())
            found.instance = entry.substr(kInstance.size());
        else if (entry.substr(0, kHint.size()) == kHint)
            found.hint = baseName(entry.substr(kHint.size()));
    }
    return found;
}

// A snap's files live in /snap/<snap>/<revision>/.
std::string snapOfExecutable(const std::string& exe) {
    // "/snap/player/12/bin/run" gives "player". The 6 is the length of "/snap/". Paths in
    // /snap/bin are launch commands rather than a snap's own files, and a path without a second
    // folder names no snap either.
    if (exe.rfind("/snap/", 0) != 0)
        return {};
    const size_t end = exe.find('/', 6);
    if (end == std::string::npos || end == 6 || exe.compare(6, end - 6, "bin") == 0)
        return {};
    return exe.substr(6, end - 6);
}

} // namespace

// Flatpak is asked first. For a snap the id comes from the cgroup, else from the environment, else
// from the executable's path; if all three are empty, the process counts as not sandboxed.
std::optional<Sandbox> processSandbox(int32_t pid, const ProcFs& proc) {
    if (pid <= 0)
        return std::nullopt;
    if (std::optional<Sandbox> flatpak = flatpakSandbox(proc, pid))
        return flatpak;
    Sandbox snap = snapOfCgroups(proc.cgroups(pid)).value_or(Sandbox{Sandbox::Kind::snap, {}, {}});
    const SnapEnvironment environment = snapEnvironment(proc.environment(pid));
    if (snap.id.empty())
        snap.id = environment.instance;
    if (snap.id.empty())
        snap.id = snapOfExecutable(proc.executable(pid));
    if (snap.id.empty())
        return std::nullopt;
    const std::string prefix = snap.id + "_";
    const std::string& hint = environment.hint;
    // Only a hint that belongs to this snap fills in a missing app. With the id "player",
    // "player_mini.desktop" gives "mini": 19 characters less 7 for the prefix and 8 for
    // ".desktop". The size test demands at least one character between them.
    if (snap.snapApp.empty() && hint.size() > prefix.size() + 8 && hint.rfind(prefix, 0) == 0 &&
        hint.compare(hint.size() - 8, 8, ".desktop") == 0)
        snap.snapApp = hint.substr(prefix.size(), hint.size() - prefix.size() - 8);
    return snap;
}

// When the path cannot be had, the command name serves instead, with an empty path, so that
// forProcess goes by the name alone.
Executable processExecutable(int32_t pid, const ProcFs& proc) {
    if (pid <= 0)
        return {};
    Executable result;
    result.path = proc.executable(pid);
    if (result.path.empty())
        return Executable{{}, proc.command(pid), false};
    result.name = baseName(result.path);
    result.interpreter = isInterpreter(result.name);
    // The script replaces only the name. The path still names the interpreter and the flag stays
    // set, which keeps forProcess from matching by that path. An interpreter without a script
    // keeps its own name.
    if (result.interpreter)
        if (std::string script = scriptOf(proc.commandLine(pid), 0); !script.empty())
            result.name = script;
    return result;
}

// Empty for a pid that is not positive; for an interpreter this is the script's name when one is
// found.
std::string executableName(int32_t pid) {
    return processExecutable(pid).name;
}

} // namespace mavolin
