/*
 * Checks how a running process is traced back to the desktop entry, sandbox or script that names
 * its application. The fixtures build small file trees in the temporary folder, load
 * DesktopEntries from them and ask by id, by base name or by a process's executable.
 * SystemFixtureTest goes further and passes its folder as the root of a whole system, with links,
 * wrapper scripts and a /proc, so that absolute paths stay within it. Files have to be written
 * before load() is called, as the entries are read from disk there. The tests of
 * applicationIdentity then combine these sources and fix which one wins.
 */
#include "identity/ApplicationIdentity.h"

#include <gtest/gtest.h>

#include <chrono>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;

// Holds two data folders, first and second, whose order in load() is their order of precedence.
class DesktopEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. remove_all clears what
        // an aborted run with the same id may have left.
        root_ = fs::temp_directory_path() / ("mavolin-desktop-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "first/applications/vendor");
        fs::create_directories(root_ / "second/applications");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The path is relative to root_ and its folder must exist already, since a stream that fails
    // to open does so silently. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next load().
    void write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ / relative) << text;
    }
    DesktopEntries load() {
        return DesktopEntries::load({(root_ / "first").string(), (root_ / "second").string()});
    }

    fs::path root_;
};

// The first entry starts through env, so the search has to pass over env and its GDK_BACKEND
// assignment to reach /opt/player/bin/player. The second one has a quoted program path with a
// blank, known as "run", and also answers to its TryExec name.
TEST_F(DesktopEntriesTest, FindsEntriesByExecTryExecAndWindowClass) {
    write("first/applications/org.example.Player.desktop",
          "[Desktop Entry]\nType=Application\nName=Player\nExec=env GDK_BACKEND=x11 /opt/player/bin/player "
          "%U\n");
    write("first/applications/vendor/editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor\nExec=\"/opt/My Editor/run\" "
          "--new\nTryExec=editor-bin\n");
    write("second/applications/chat.desktop",
          "[Desktop Entry]\nType=Application\nName=Chat\nExec=launcher chat\nStartupWMClass=ChatApp\n");
    write("second/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=x\n");

    DesktopEntries entries = load();

    ASSERT_NE(entries.forExecutable("player"), nullptr);
    EXPECT_EQ(entries.forExecutable("player")->id, "org.example.Player");
    ASSERT_NE(entries.forExecutable("run"), nullptr);
    EXPECT_EQ(entries.forExecutable("run")->id, "vendor-editor"); // subfolders join with '-'
    ASSERT_NE(entries.forExecutable("editor-bin"), nullptr);
    ASSERT_NE(entries.forExecutable("chatapp"), nullptr); // window class ignores case
    EXPECT_EQ(entries.forExecutable("chatapp")->id, "chat");
    // env only starts the player. If it counted as the program, each process named env would be
    // taken for the player.
    EXPECT_EQ(entries.forExecutable("env"), nullptr);
    EXPECT_EQ(entries.forExecutable(""), nullptr);
    EXPECT_EQ(entries.byId("link"), nullptr); // not an application
}

TEST_F(DesktopEntriesTest, InterpretersAreNamedByTheScriptTheyRun) {
    // Given entries that start scripts, no entry may claim every process of the interpreter.
    write("first/applications/tuner.desktop",
          "[Desktop Entry]\nType=Application\nName=Tuner\nExec=python3 -u /usr/share/tuner/tuner.py %U\n");
    // Runs the bare interpreter and names no script, so nothing is left by which a process could
    // be matched.
    write("first/applications/python3.11.desktop",
          "[Desktop Entry]\nType=Application\nName=Python\nExec=/usr/bin/python3.11\nNoDisplay=true\n");
    // The text after -c is a command and not a script file, so this entry must not claim sh
    // either.
    write("first/applications/shell.desktop",
          "[Desktop Entry]\nType=Application\nName=Shell job\nExec=sh -c \"exec job\"\n");
    // Both layers have to be removed here, first env with its assignment and then node, before
    // main.js is found.
    write("first/applications/env-node.desktop",
          "[Desktop Entry]\nType=Application\nName=Board\nExec=env A=1 node /opt/board/main.js\n");

    DesktopEntries entries = load();

    // The option -u stands between the interpreter and its script and must not be taken for the
    // script.
    ASSERT_NE(entries.forExecutable("tuner.py"), nullptr);
    EXPECT_EQ(entries.forExecutable("tuner.py")->id, "tuner");
    ASSERT_NE(entries.forExecutable("main.js"), nullptr);
    EXPECT_EQ(entries.forExecutable("main.js")->id, "env-node");
    for (const char* interpreter : {"python3", "python3.11", "sh", "node"})
        EXPECT_EQ(entries.forExecutable(interpreter), nullptr) << interpreter;
}

// The variables belong to the whole process, so the test writes back their values at the end. An
// ASSERT that fails in the loop returns before that.
TEST_F(DesktopEntriesTest, NamesFollowTheLocaleWithPosixPrecedence) {
    write("first/applications/player.desktop", "[Desktop Entry]\nType=Application\nName=Player\n"
                                               "Name[de]=Spieler\nName[de_AT]=Abspieler\nExec=player\n");
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* name;
    };
    // An empty LC_ALL or LC_MESSAGES counts as not set and hands over to the next variable. For
    // de_CH there is no Name[de_CH], so the name falls back to Name[de], while C takes the plain
    // Name.
    const Case cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "fr_FR.UTF-8", "Spieler"}, // LC_ALL wins
        {"", "de_AT.UTF-8", "fr_FR.UTF-8", "Abspieler"},          // then LC_MESSAGES, country first
        {"", "", "de_CH", "Spieler"},                             // then LANG, language alone
        {"", "", "C", "Player"},
    };
    // Copied into strings, because setenv may invalidate the pointers that getenv returned. A
    // variable that was not set comes back as an empty one.
    const std::string saved[] = {std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "",
                                 std::getenv("LC_MESSAGES") ? std::getenv("LC_MESSAGES") : "",
                                 std::getenv("LANG") ? std::getenv("LANG") : ""};
    for (const auto& c : cases) {
        setenv("LC_ALL", c.lcAll, 1);
        setenv("LC_MESSAGES", c.lcMessages, 1);
        setenv("LANG", c.lang, 1);
        // Loaded anew for each case after the variables are set, so a name chosen while loading is
        // covered as well as one chosen on lookup.
        DesktopEntries entries = load();
        ASSERT_NE(entries.byId("player"), nullptr);
        EXPECT_EQ(entries.byId("player")->name, c.name) << c.lcAll << " " << c.lcMessages << " " << c.lang;
    }
    setenv("LC_ALL", saved[0].c_str(), 1);
    setenv("LC_MESSAGES", saved[1].c_str(), 1);
    setenv("LANG", saved[2].c_str(), 1);
}

// Starts a real shell on a script and expects the script's file name, first from executableName
// and then from applicationIdentity.
TEST(ApplicationIdentityTest, AScriptProcessIsNamedByItsScriptNotItsInterpreter) {
    const auto dir = fs::temp_directory_path() / ("mavolin-script-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto script = dir / "my-recorder-job.sh";
    // The script has to outlive the polling below, which takes about 2 seconds at most (200 rounds
    // of 10 ms) against a sleep of 5.
    std::ofstream(script) << "sleep 5\n";
    const pid_t child = fork();
    // exec replaces the copied test process with the shell. If it fails, _exit ends the child at
    // once, since returning would run the remaining tests a second time.
    if (child == 0) {
        execlp("sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // The child becomes the shell once exec has happened.
    std::string name;
    // Until exec has happened, the child still carries the test program's name, so the name is
    // asked for repeatedly.
    for (int i = 0; i < 200 && name != "my-recorder-job.sh"; ++i) {
        name = executableName(child);
        usleep(10000);
    }
    EXPECT_EQ(name, "my-recorder-job.sh");
    // Without a desktop entry or an application id, the script names the application
    // even when the stream reports the interpreter as its binary.
    ProcessIdentityFacts facts;
    facts.pid = child;
    // Names an interpreter, which must not win over the script found through the pid.
    facts.processBinary = "dash";
    EXPECT_EQ(applicationIdentity(facts, DesktopEntries{}), "my-recorder-job.sh");
    // The shell would go on sleeping, so it is killed. waitpid then collects it and leaves no
    // zombie behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    fs::remove_all(dir);
}

// Both files have the id app, so the one in the first folder shadows the other completely.
// NoDisplay=true does not remove an entry from the list and only clears shownInMenus.
TEST_F(DesktopEntriesTest, EarlierDataDirWinsAndHiddenEntriesAreNotInMenus) {
    write("first/applications/app.desktop",
          "[Desktop Entry]\nType=Application\nName=First\nExec=app\nNoDisplay=true\n");
    write("second/applications/app.desktop", "[Desktop Entry]\nType=Application\nName=Second\nExec=app\n");

    DesktopEntries entries = load();

    ASSERT_EQ(entries.entries().size(), 1u);
    EXPECT_EQ(entries.entries()[0].name, "First");
    EXPECT_FALSE(entries.entries()[0].shownInMenus);
}

TEST_F(DesktopEntriesTest, IdentityTakesTheFirstKnownSourceInOrder) {
    write("first/applications/org.example.Player.desktop",
          "[Desktop Entry]\nType=Application\nName=P\nExec=player\n");
    DesktopEntries entries = load();

    struct Case {
        const char* what;
        ProcessIdentityFacts facts;
        std::string expected;
    };
    // The facts stand in the order pid, portal id, declared id, binary and a display name. The pid
    // of -1 refers to no process, so the given texts alone decide. In the last row a display name
    // by itself yields an empty identity.
    const Case cases[] = {
        {"portal id beats everything",
         {-1, "org.flatpak.App", "org.declared", "player", ""},
         "org.flatpak.App"},
        {"desktop entry beats the declared id", {-1, "", "org.declared", "player", ""}, "org.example.Player"},
        {"declared id without an entry", {-1, "", "org.declared", "other", ""}, "org.declared"},
        {"binary as the last resort", {-1, "", "", "other", ""}, "other"},
        {"nothing known", {-1, "", "", "", "Some Name"}, ""},
    };
    // The binary "player" leads to the entry org.example.Player, while "other" has no entry and
    // leaves the choice to the remaining facts.
    for (const Case& c : cases)
        EXPECT_EQ(applicationIdentity(c.facts, entries), c.expected) << c.what;
}

// Only the pid is given, so the answer has to come from the running process. The expected text is
// the file name of this test program and must change along with it.
TEST(ApplicationIdentityTest, FallsBackToTheExecutableOfTheProcess) {
    ProcessIdentityFacts facts;
    facts.pid = getpid();
    EXPECT_EQ(applicationIdentity(facts, DesktopEntries{}), "identity_tests");
    EXPECT_EQ(executableName(-1), "");
}

TEST(ApplicationIdentityTest, InterpretersAreExactNames) {
    // A version of digits and points may follow the name, as in python3.11 or perl5.36.0.
    for (const char* name : {"python", "python3", "python3.11", "perl", "perl5.36.0", "ruby3.1", "lua5.4",
                             "php8.2", "node", "nodejs", "sh", "bash", "dash", "zsh", "gjs", "java"})
        EXPECT_TRUE(isInterpreter(name)) << name;
    // Each of these begins like an interpreter but goes on with other text, so a plain prefix test
    // would get them wrong. The empty name is no interpreter either.
    for (const char* name : {"luakit", "phpstorm", "python3-config", "rubymine", "lua-language-server",
                             "shotwell", "nodejs-app", "bashtop", "perlbrew", ""})
        EXPECT_FALSE(isInterpreter(name)) << name;
}

// A folder laid out like a system: /usr/share/applications, /usr/bin with
// links, /opt with the applications' own folders, /var/lib/snapd, and a /proc.
class SystemFixtureTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mavolin-system-" + std::to_string(getpid()));
        fs::remove_all(root_);
        for (const char* dir : {"usr/share/applications", "usr/bin", "usr/lib/firefox", "etc/alternatives",
                                "opt/google/chrome", "opt/brave.com/brave", "opt/microsoft/msedge",
                                "opt/discord", "var/lib/snapd/desktop/applications", "proc"})
            fs::create_directories(root_ / dir);
        // Kept so that TearDown can put it back, as PATH belongs to the whole process.
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // A fixed PATH makes a bare program name in an Exec line resolve in the same way on each
        // machine, with /usr/bin then meaning the fixture's own folder.
        setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        fs::remove_all(root_);
    }

    void file(const std::string& path, const std::string& text) { std::ofstream(root_ / path) << text; }
    void binary(const std::string& path) {
        // The literal is split because a hex escape takes in all hex digits that follow, and the E
        // would become part of \x7f. The length is spelled out as 7: one byte, three letters and
        // three more bytes.
        file(path, std::string("\x7f"
                               "ELF\x02\x01\x01",
                               7));
    }
    // The first line marks the file as a script, in contrast to what binary() writes, and the body
    // may have several lines.
    void script(const std::string& path, const std::string& body) {
        file(path, "#!/bin/bash\n" + body + "\n");
    }
    // The target is stored as given. An absolute one such as /opt/google/chrome/google-chrome
    // means a path below root_, so it cannot simply be left to the operating system, which would
    // follow it out of the fixture.
    void link(const std::string& path, const std::string& target) {
        fs::create_symlink(target, root_ / path);
    }
    void entry(const std::string& path, const std::string& body) {
        file(path, "[Desktop Entry]\nType=Application\n" + body + "\n");
    }
    // The last argument is the folder that stands for /. The paths that come back are without it,
    // for example /opt/google/chrome/chrome.
    DesktopEntries load() {
        return DesktopEntries::load(
            {(root_ / "usr/share").string(), (root_ / "var/lib/snapd/desktop").string()}, root_.string());
    }
    // A process of the fixture's /proc.
    void process(int32_t pid, const std::string& exe, const std::string& cgroup, const std::string& environ) {
        // Lays out the few files of a process that the lookups read. The exe link may point to a
        // file that does not exist, since creating a link does not check its target.
        const fs::path dir = root_ / "proc" / std::to_string(pid);
        fs::create_directories(dir / "root");
        if (!exe.empty())
            fs::create_symlink(exe, dir / "exe");
        std::ofstream(dir / "cgroup") << cgroup;
        // The variables in environ are separated by NUL bytes, so callers build the text with an
        // explicit length. A string made from the literal alone would end at the first NUL.
        std::ofstream(dir / "environ", std::ios::binary) << environ;
    }
    ProcFs proc() const { return ProcFs((root_ / "proc").string()); }

    fs::path root_;
    std::string savedPath_;
};

// Each package brings its own mix of links and wrappers, and the lookup starts from the path of
// the binary that finally runs.
TEST_F(SystemFixtureTest, WrappersAndLinksLeadToTheEntryThatStartsThem) {
    // The layouts the browsers' own packages install.
    binary("opt/google/chrome/chrome");
    // Two things have to be understood here: -a takes "$0" as its argument, so that is not the
    // program, and $HERE has to be replaced by the value assigned a line earlier.
    script("opt/google/chrome/google-chrome",
           "HERE=/opt/google/chrome\nexec -a \"$0\" \"$HERE/chrome\" \"$@\"");
    link("etc/alternatives/google-chrome", "/opt/google/chrome/google-chrome");
    // The longest chain of the test: /usr/bin/google-chrome-stable leads to
    // /etc/alternatives/google-chrome, that one to the script in /opt/google/chrome, and its exec
    // to /opt/google/chrome/chrome.
    link("usr/bin/google-chrome-stable", "/etc/alternatives/google-chrome");
    entry("usr/share/applications/google-chrome.desktop",
          "Name=Google Chrome\nExec=/usr/bin/google-chrome-stable %U\nIcon=google-chrome");
    binary("opt/brave.com/brave/brave");
    script("opt/brave.com/brave/brave-browser", "exec /opt/brave.com/brave/brave \"$@\"");
    link("usr/bin/brave-browser-stable", "/opt/brave.com/brave/brave-browser");
    entry("usr/share/applications/brave-browser.desktop",
          "Name=Brave\nExec=/usr/bin/brave-browser-stable %U");
    binary("opt/microsoft/msedge/msedge");
    script("opt/microsoft/msedge/microsoft-edge", "exec /opt/microsoft/msedge/msedge \"$@\"");
    link("usr/bin/microsoft-edge-stable", "/opt/microsoft/msedge/microsoft-edge");
    entry("usr/share/applications/microsoft-edge.desktop",
          "Name=Edge\nExec=/usr/bin/microsoft-edge-stable %U");
    // Firefox: a relative link, and an Exec found on PATH.
    binary("usr/lib/firefox/firefox");
    // A relative target counts from the link's own folder, so ../lib/firefox/firefox in /usr/bin
    // becomes /usr/lib/firefox/firefox.
    link("usr/bin/firefox", "../lib/firefox/firefox");
    entry("usr/share/applications/firefox.desktop", "Name=Firefox\nExec=firefox %u");
    // A hidden handler entry that names the same binary, sorted first.
    entry("usr/share/applications/firefox-handler.desktop",
          "Name=Handler\nExec=firefox --handler %u\nNoDisplay=true");
    // A wrapper script among all the other commands claims none of them.
    script("usr/bin/toolwrap", "exec /usr/bin/tool \"$@\"");
    // Shares the folder with toolwrap and nothing else. An entry that claimed the whole folder of
    // its wrapper would take this program too.
    binary("usr/bin/other");
    entry("usr/share/applications/tool.desktop", "Name=Tool\nExec=/usr/bin/toolwrap");
    // An Electron app known by its window class.
    binary("opt/discord/Discord");
    // The launcher named in Exec is not created, so StartupWMClass is the only way to this entry,
    // and it differs from the binary's name in its capital letter.
    entry("usr/share/applications/discord.desktop",
          "Name=Discord\nExec=/usr/bin/discord-launcher\nStartupWMClass=discord");

    DesktopEntries entries = load();

    struct Case {
        const char* what;
        Executable executable;
        const char* expected; // nullptr: no entry
    };
    // An Executable is given as path, name and a flag for interpreters. With the flag set, the
    // path belongs to the interpreter and only the name, here job.py, may be used.
    const Case cases[] = {
        {"chrome through its wrapper", {"/opt/google/chrome/chrome", "chrome", false}, "google-chrome"},
        {"brave through its wrapper", {"/opt/brave.com/brave/brave", "brave", false}, "brave-browser"},
        {"edge through its wrapper", {"/opt/microsoft/msedge/msedge", "msedge", false}, "microsoft-edge"},
        {"firefox through a relative link on PATH",
         {"/usr/lib/firefox/firefox", "firefox", false},
         "firefox"},
        {"a wrapper in /usr/bin claims nothing there", {"/usr/bin/other", "other", false}, nullptr},
        {"window class, ignoring case", {"/opt/discord/Discord", "Discord", false}, "discord"},
        {"an interpreter is never matched by its path",
         {"/usr/lib/firefox/firefox", "job.py", true},
         nullptr},
    };
    for (const Case& c : cases) {
        const DesktopEntries::Entry* found = entries.forProcess(c.executable);
        // A missing entry is turned into "(none)" on both sides, so null and an id can be compared
        // as texts.
        EXPECT_EQ(found ? found->id : std::string("(none)"), c.expected ? c.expected : "(none)") << c.what;
    }
    // By base name alone the shown entry wins over the hidden one too.
    ASSERT_NE(entries.forExecutable("firefox"), nullptr);
    // firefox-handler.desktop sorts before firefox.desktop, because '-' comes before '.', so
    // taking the first match would return the hidden entry.
    EXPECT_EQ(entries.forExecutable("firefox")->id, "firefox");
    ASSERT_NE(entries.byId("google-chrome"), nullptr);
    // The script comes first and then the program it runs. The links on the way are resolved and
    // not listed.
    EXPECT_EQ(entries.byId("google-chrome")->executablePaths,
              (std::vector<std::string>{"/opt/google/chrome/google-chrome", "/opt/google/chrome/chrome"}));
}

// A wrapper script in another folder than its program leaves no process of
// its own (it execs): the entry is found by the program its exec names.
TEST_F(SystemFixtureTest, WrapperScriptsLeadToTheProgramTheyExec) {
    // Each row describes the scripts to install, the entry that starts the first of them and the
    // binary whose process is looked up. The id of the entry is the file name of the first script.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> scripts; // path, text after "#!/bin/bash"
        std::string exec;                                         // the entry's Exec line, as written
        std::string process;                                      // the binary that runs
        bool found;
    };
    const Case cases[] = {
        {"a plain exec",
         {{"opt/a/bin/player", "exec /opt/a/lib/player-bin \"$@\""}},
         "/opt/a/bin/player %U",
         "/opt/a/lib/player-bin",
         true},
        {"$HERE from the script's real folder, reached by a link on PATH",
         {{"opt/b/bin/bplay", "# the folder of this script\nHERE=\"$(dirname \"$(readlink -f \"$0\")\")\"\n"
                              "export LD_LIBRARY_PATH=\"$HERE/../lib:$LD_LIBRARY_PATH\"\n"
                              "exec \"$HERE/../lib/bplay-bin\" \"$@\""}},
         "bplay",
         "/opt/b/lib/bplay-bin",
         true},
        {"single quotes keep ${0%/*} as written",
         {{"opt/c/bin/cplay", "exec '${0%/*}'/../libexec/c-bin --no-sandbox \"$@\""}},
         "/opt/c/bin/cplay",
         "/opt/c/libexec/c-bin",
         false},
        {"${0%/*} unquoted",
         {{"opt/d/bin/dplay", "exec ${0%/*}/../libexec/d-bin --no-sandbox \"$@\""}},
         "/opt/d/bin/dplay",
         "/opt/d/libexec/d-bin",
         true},
        {"backticks, cd && pwd, a continued line",
         {{"opt/e/bin/eplay",
           "DIR=`cd \"$(dirname \"$0\")/..\" && pwd`\nexec \\\n  \"$DIR/lib/e-bin\" \"$@\""}},
         "/opt/e/bin/eplay",
         "/opt/e/lib/e-bin",
         true},
        {"cd, then a relative exec",
         {{"opt/f/bin/fplay", "cd \"$(dirname \"$0\")\" || exit 1\nexec ../lib/f-bin \"$@\""}},
         "/opt/f/bin/fplay",
         "/opt/f/lib/f-bin",
         true},
        {"a wrapper that execs a wrapper",
         {{"opt/g/bin/gplay", "exec /opt/g/share/g-launch \"$@\""},
          {"opt/g/share/g-launch", "APP=/opt/g/lib/g-bin\nexec -a gplay \"${APP}\" \"$@\""}},
         "/opt/g/bin/gplay",
         "/opt/g/lib/g-bin",
         true},
        {"the last exec counts, not one behind a condition or one of redirections",
         {{"opt/h/bin/hplay", "if [ -n \"$DEBUG\" ]; then\n  exec /opt/h/lib/h-debug \"$@\"\nfi\n"
                              "exec >/dev/null 2>&1\nexec -a \"$0\" /opt/h/lib/h-bin \"$@\" # the player"}},
         "/opt/h/bin/hplay",
         "/opt/h/lib/h-bin",
         true},
        {"... so the earlier one is not the entry's", {}, "", "/opt/h/lib/h-debug", false},
        {"a runtime handed an application is every application's",
         {{"opt/i/bin/iplay", "exec /opt/electron/electron /opt/i/resources/app.asar \"$@\""}},
         "/opt/i/bin/iplay",
         "/opt/electron/electron",
         false},
        {"a variable the script does not set",
         {{"opt/j/bin/jplay", "exec \"$APPDIR/lib/j-bin\" \"$@\""}},
         "/opt/j/bin/jplay",
         "/opt/j/lib/j-bin",
         false},
        {"a program looked up on PATH",
         {{"opt/k/bin/kplay", "exec k-bin \"$@\""}},
         "/opt/k/bin/kplay",
         "/usr/bin/k-bin",
         false},
    };
    binary("opt/electron/electron");
    for (const Case& c : cases) {
        for (const auto& [path, body] : c.scripts) {
            fs::create_directories((root_ / path).parent_path());
            script(path, body);
        }
        // substr(1) removes the leading slash. Joining root_ with an absolute path would drop
        // root_ and write to the real system.
        fs::create_directories((root_ / c.process.substr(1)).parent_path());
        binary(c.process.substr(1));
        // The row that continues the one before it has neither scripts nor an Exec line, so
        // scripts[0] may be used only behind this check.
        if (!c.exec.empty())
            entry("usr/share/applications/" + fs::path(c.scripts[0].first).filename().string() + ".desktop",
                  "Name=" + std::string(c.what) + "\nExec=" + c.exec);
    }
    // bplay is the one Exec given as a bare name, and this link is what PATH finds for it.
    link("usr/bin/bplay", "/opt/b/bin/bplay");

    DesktopEntries entries = load();
    std::string lastFound;
    for (const Case& c : cases) {
        // The entry's name is read from scripts[0] only where found is true, and the row without
        // scripts has it false.
        const std::string expected = c.found ? fs::path(c.scripts[0].first).filename().string() : "(none)";
        const DesktopEntries::Entry* found =
            entries.forProcess({c.process, fs::path(c.process).filename().string(), false});
        EXPECT_EQ(found ? found->id : std::string("(none)"), expected) << c.what;
    }
    // A process known only by the name it declares (no /proc of it) finds the entry too.
    ASSERT_NE(entries.forExecutable("player-bin"), nullptr);
    EXPECT_EQ(entries.forExecutable("player-bin")->id, "player");
    // The entry iplay runs electron with an application file as its argument, so the runtime's
    // name must not lead to iplay.
    EXPECT_EQ(entries.forExecutable("electron"), nullptr);
    ASSERT_NE(entries.byId("gplay"), nullptr);
    // The paths stand in the order in which they are followed, from the first wrapper through the
    // second to the program.
    EXPECT_EQ(entries.byId("gplay")->executablePaths,
              (std::vector<std::string>{"/opt/g/bin/gplay", "/opt/g/share/g-launch", "/opt/g/lib/g-bin"}));
}

// Given a cache of the entries, a look again reads only changed files: a
// link retargeted under an unchanged entry keeps the path resolved before,
// a rewritten entry is resolved again, a new one appears, a removed one goes.
TEST_F(SystemFixtureTest, CacheReadsAndResolvesOnlyChangedEntries) {
    fs::create_directories(root_ / "usr/lib/player");
    fs::create_directories(root_ / "usr/lib/player2");
    binary("usr/lib/player/player");
    binary("usr/lib/player2/player");
    link("usr/bin/player", "../lib/player/player");
    entry("usr/share/applications/player.desktop", "Name=Player\nExec=player");
    entry("usr/share/applications/gone.desktop", "Name=Gone\nExec=gone");
    // Gets the same kind of arguments as DesktopEntries::load, with the fixture's folder standing
    // for / again.
    DesktopEntryCache cache(std::vector<std::string>{(root_ / "usr/share").string()}, root_.string());
    auto first = cache.reload();
    ASSERT_TRUE(first->byId("player") && first->byId("gone"));
    EXPECT_EQ(first->byId("player")->executablePaths, std::vector<std::string>{"/usr/lib/player/player"});

    // Retargets the link from player to player2 while player.desktop keeps its content and its
    // time stamp.
    fs::remove(root_ / "usr/bin/player");
    link("usr/bin/player", "../lib/player2/player");
    fs::remove(root_ / "usr/share/applications/gone.desktop");
    entry("usr/share/applications/new.desktop", "Name=New\nExec=new");
    auto second = cache.reload();
    ASSERT_TRUE(second->byId("player"));
    // The old path is expected on purpose: the cache goes by the desktop file, and a change to the
    // link alone does not show there.
    EXPECT_EQ(second->byId("player")->executablePaths, std::vector<std::string>{"/usr/lib/player/player"})
        << "an unchanged file is not resolved again";
    EXPECT_FALSE(second->byId("gone"));
    EXPECT_TRUE(second->byId("new"));

    const fs::path player = root_ / "usr/share/applications/player.desktop";
    // The time is set forward explicitly, since writing the file again at once could leave the
    // same time stamp. Its text stays the same, so the new time alone has to cause the entry to be
    // resolved again.
    fs::last_write_time(player, fs::last_write_time(player) + std::chrono::seconds(1));
    auto third = cache.reload();
    ASSERT_TRUE(third->byId("player"));
    EXPECT_EQ(third->byId("player")->executablePaths, std::vector<std::string>{"/usr/lib/player2/player"});
    // The first result still contains the entry whose file is gone, so reload() must build a new
    // set and leave the earlier one untouched.
    EXPECT_TRUE(first->byId("gone")) << "an earlier look stays as it was for those holding it";
}

// Each process gives away its sandbox through a different file of its /proc folder, and the test
// expects both the sandbox and the identity that follows from it.
TEST_F(SystemFixtureTest, SnapAndFlatpakProcessesAreKnownByTheirSandbox) {
    // snapd's desktop files, and the facts of their processes in /proc.
    entry("var/lib/snapd/desktop/applications/firefox_firefox.desktop",
          "Name=Firefox\nExec=env "
          "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop "
          "/snap/bin/firefox %u\nIcon=/snap/firefox/2356/default256.png");
    // snapd names its files by snap and app joined with '_', so the entry's id here is
    // spotify_spotify.
    entry("var/lib/snapd/desktop/applications/spotify_spotify.desktop",
          "Name=Spotify\nExec=/snap/bin/spotify %U");
    entry("var/lib/snapd/desktop/applications/vlc_vlc.desktop",
          "Name=VLC\nExec=/snap/bin/vlc --started-from-file %U");
    // A host install of the same browser must not take the snap's processes.
    entry("usr/share/applications/firefox.desktop", "Name=Firefox (deb)\nExec=firefox %u");
    // The scope's name holds the snap and the app between points: snap.firefox.firefox-2b1b...
    // gives the snap firefox and the app firefox, with the rest after '-' not being part of
    // either.
    const std::string scope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                              "snap.firefox.firefox-2b1b5d58-0c2f-4d1f-9c39-1b1b8a3c2b7e.scope\n";
    process(4100, "/snap/firefox/2356/usr/lib/firefox/firefox", scope,
            std::string("SNAP_INSTANCE_NAME=firefox\0SNAP=/snap/firefox/2356\0", 48));
    // A content process of the same snap: the same scope.
    process(4101, "/snap/firefox/2356/usr/lib/firefox/firefox", scope, "");
    // No snap cgroup (an older snapd): the environment and the launcher's hint.
    process(
        4102, "/snap/spotify/70/usr/share/spotify/spotify",
        "0::/user.slice/user-1000.slice/session-2.scope\n",
        std::string("SNAP_INSTANCE_NAME=spotify\0BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
                    "spotify_spotify.desktop\0",
                    109));
    // Only the binary's path: the snap, not its app.
    process(4103, "/snap/vlc/3078/usr/bin/vlc", "0::/\n", "");
    // A service of a snap.
    process(4104, "/snap/mpd/10/usr/bin/mpd", "0::/system.slice/snap.mpd.mpd.service\n", "");
    // Flatpak.
    process(4105, "/app/lib/chat/chat", "0::/user.slice/app-flatpak-org.example.Chat-1234.scope\n", "");
    // A Flatpak process is recognised by this file, seen through the root link of its /proc
    // folder. The name in it is the application's id.
    file("proc/4105/root/.flatpak-info",
         "[Application]\nname=org.example.Chat\nruntime=runtime/org.gnome/47\n");
    // An ordinary process.
    process(4106, "/usr/lib/firefox/firefox", "0::/user.slice/user-1000.slice/session-2.scope\n", "");

    struct Case {
        int32_t pid;
        std::optional<Sandbox> sandbox;
        std::string identity;
    };
    // For 4103 the path /snap/vlc/3078/... gives only the snap, so the app stays empty, yet the
    // entry vlc_vlc is still found. For 4104 the service's cgroup names snap and app, and without
    // an entry the two are joined to mpd_mpd. 4106 has the same binary name as the snap's browser
    // but no sandbox, so it belongs to the host's entry.
    const Case cases[] = {
        {4100, Sandbox{Sandbox::Kind::snap, "firefox", "firefox"}, "firefox_firefox"},
        {4101, Sandbox{Sandbox::Kind::snap, "firefox", "firefox"}, "firefox_firefox"},
        {4102, Sandbox{Sandbox::Kind::snap, "spotify", "spotify"}, "spotify_spotify"},
        {4103, Sandbox{Sandbox::Kind::snap, "vlc", ""}, "vlc_vlc"},
        {4104, Sandbox{Sandbox::Kind::snap, "mpd", "mpd"}, "mpd_mpd"}, // no entry: the snap's own name
        {4105, Sandbox{Sandbox::Kind::flatpak, "org.example.Chat", ""}, "org.example.Chat"},
        {4106, std::nullopt, "firefox"},
    };
    DesktopEntries entries = load();
    // Both functions read the fixture's /proc. Without them the made-up pids would be looked up
    // among the real processes of the machine.
    ProcessLookup lookup{[&](int32_t pid) { return processSandbox(pid, proc()); },
                         [&](int32_t pid) { return processExecutable(pid, proc()); }};
    for (const Case& c : cases) {
        EXPECT_EQ(processSandbox(c.pid, proc()), c.sandbox) << c.pid;
        ProcessIdentityFacts facts;
        facts.pid = c.pid;
        // Set for each process, so a lookup that fails shows up as org.declared instead of passing
        // unnoticed.
        facts.applicationId = "org.declared"; // a sandbox or an entry beats it
        EXPECT_EQ(applicationIdentity(facts, entries, lookup), c.identity) << c.pid;
    }
    // The path is the target of the exe link as the process sees it, without the fixture's folder
    // in front.
    EXPECT_EQ(processExecutable(4100, proc()).path, "/snap/firefox/2356/usr/lib/firefox/firefox");
}

} // namespace
} // namespace mavolin
