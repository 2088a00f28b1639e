/*
 * Checks how a process or an audio stream is traced to an application, using desktop files in a
 * temporary folder, a real child process and hand-made graph nodes. The fixture sets up two data
 * folders; a test writes its entries there, loads them, and then looks them up by id or executable
 * name. Loaded entries also go to applicationIdentity together with facts about a process, which
 * are read from node and client properties. That function tries its sources in a fixed order and
 * can end with the executable of the live process.
 */
#include "capture/ApplicationIdentity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace mavolin {
namespace {

namespace fs = std::filesystem;

// The process id in the folder name keeps test processes that run at the same time out of each
// other's files.
class DesktopEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mavolin-desktop-" + std::to_string(getpid()));
        // A run that ended early could have left files under the same process id, and stray
        // entries would upset lookups and counts.
        fs::remove_all(root_);
        // The entries live in an applications folder below each data folder, while load is given
        // the data folders themselves.
        fs::create_directories(root_ / "first/applications/vendor");
        fs::create_directories(root_ / "second/applications");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The stream does not create folders, so the path must lie in one made by SetUp. The temporary
    // stream closes at the end of the statement, which puts the text on disk before load reads it.
    void write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ / relative) << text;
    }
    // The order matters: when both folders hold the same id, the one listed first wins.
    DesktopEntries load() {
        return DesktopEntries::load({(root_ / "first").string(), (root_ / "second").string()});
    }

    fs::path root_;
};

// The first entry is found under player because env and its assignment are skipped and only the
// base name of the path counts. In the second, the quotes keep a path with a space in one piece,
// giving run, and TryExec adds editor-bin as another name for the same entry.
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
    // Were the wrapper itself a key, this entry would claim any process named env.
    EXPECT_EQ(entries.forExecutable("env"), nullptr);
    EXPECT_EQ(entries.forExecutable(""), nullptr);
    EXPECT_EQ(entries.byId("link"), nullptr); // not an application
}

// For python3 -u /usr/share/tuner/tuner.py the option is skipped and the script's base name
// becomes the key. With env A=1 node /opt/board/main.js, both the wrapper and the interpreter are
// passed over, giving main.js.
TEST_F(DesktopEntriesTest, InterpretersAreNamedByTheScriptTheyRun) {
    // Given entries that start scripts, no entry may claim every process of the interpreter.
    write("first/applications/tuner.desktop",
          "[Desktop Entry]\nType=Application\nName=Tuner\nExec=python3 -u /usr/share/tuner/tuner.py %U\n");
    // This entry starts the interpreter with no script at all, and its versioned name must still
    // not become a key.
    write("first/applications/python3.11.desktop",
          "[Desktop Entry]\nType=Application\nName=Python\nExec=/usr/bin/python3.11\nNoDisplay=true\n");
    write("first/applications/shell.desktop",
          "[Desktop Entry]\nType=Application\nName=Shell job\nExec=sh -c \"exec job\"\n");
    write("first/applications/env-node.desktop",
          "[Desktop Entry]\nType=Application\nName=Board\nExec=env A=1 node /opt/board/main.js\n");

    DesktopEntries entries = load();

    ASSERT_NE(entries.forExecutable("tuner.py"), nullptr);
    EXPECT_EQ(entries.forExecutable("tuner.py")->id, "tuner");
    ASSERT_NE(entries.forExecutable("main.js"), nullptr);
    EXPECT_EQ(entries.forExecutable("main.js")->id, "env-node");
    for (const char* interpreter : {"python3", "python3.11", "sh", "node"})
        EXPECT_EQ(entries.forExecutable(interpreter), nullptr) << interpreter;
}

TEST_F(DesktopEntriesTest, NamesFollowTheLocaleWithPosixPrecedence) {
    write("first/applications/player.desktop", "[Desktop Entry]\nType=Application\nName=Player\n"
                                               "Name[de]=Spieler\nName[de_AT]=Abspieler\nExec=player\n");
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* name;
    };
    // An empty variable counts as unset and passes the choice on to the next one. The entry has no
    // name for de_CH, so the third row drops the country and uses de, and C selects the plain
    // Name.
    const Case cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "fr_FR.UTF-8", "Spieler"}, // LC_ALL wins
        {"", "de_AT.UTF-8", "fr_FR.UTF-8", "Abspieler"},          // then LC_MESSAGES, country first
        {"", "", "de_CH", "Spieler"},                             // then LANG, language alone
        {"", "", "C", "Player"},
    };
    // Copied into strings because a later setenv may invalidate the pointers getenv returned.
    const std::string saved[] = {std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "",
                                 std::getenv("LC_MESSAGES") ? std::getenv("LC_MESSAGES") : "",
                                 std::getenv("LANG") ? std::getenv("LANG") : ""};
    for (const auto& c : cases) {
        setenv("LC_ALL", c.lcAll, 1);
        setenv("LC_MESSAGES", c.lcMessages, 1);
        setenv("LANG", c.lang, 1);
        // Loaded anew for each row, after the variables are set, so that the names are chosen
        // under that row's locale.
        DesktopEntries entries = load();
        ASSERT_NE(entries.byId("player"), nullptr);
        EXPECT_EQ(entries.byId("player")->name, c.name) << c.lcAll << " " << c.lcMessages << " " << c.lang;
    }
    setenv("LC_ALL", saved[0].c_str(), 1);
    setenv("LC_MESSAGES", saved[1].c_str(), 1);
    setenv("LANG", saved[2].c_str(), 1);
}

TEST(ApplicationIdentityTest, AScriptProcessIsNamedByItsScriptNotItsInterpreter) {
    const auto dir = fs::temp_directory_path() / ("mavolin-script-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto script = dir / "my-recorder-job.sh";
    // The sleep keeps the shell alive for longer than the two seconds the parent may spend
    // polling. The script is passed to sh as an argument, so it needs no execute permission.
    std::ofstream(script) << "sleep 5\n";
    const pid_t child = fork();
    if (child == 0) {
        execlp("sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        // If exec fails, the child must leave at once; returning would run the rest of the tests a
        // second time in the copy.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // The child becomes the shell once exec has happened.
    std::string name;
    // Until exec the child is still a copy of the test program and reports that name. The wait is
    // bounded at 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && name != "my-recorder-job.sh"; ++i) {
        name = executableName(child);
        usleep(10000);
    }
    // A failed EXPECT does not return, so the child is still killed and the folder removed below.
    EXPECT_EQ(name, "my-recorder-job.sh");
    // Without a desktop entry or an application id, the script names the application
    // even when the stream reports the interpreter as its binary.
    ProcessIdentityFacts facts;
    facts.pid = child;
    facts.processBinary = "dash";
    EXPECT_EQ(applicationIdentity(facts, DesktopEntries{}), "my-recorder-job.sh");
    kill(child, SIGKILL);
    // Collects the killed child, which would otherwise stay a zombie until the test program ends.
    waitpid(child, nullptr, 0);
    fs::remove_all(dir);
}

// Both files have the id app, so the later one is dropped whole instead of being merged. NoDisplay
// only clears shownInMenus; the entry stays in the list.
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
    // The pid of -1 rules out a look at a live process, so the strings alone decide. The last row
    // shows that a display name is never used as an identity.
    const Case cases[] = {
        {"portal id beats everything",
         {-1, "org.flatpak.App", "org.declared", "player", ""},
         "org.flatpak.App"},
        {"desktop entry beats the declared id", {-1, "", "org.declared", "player", ""}, "org.example.Player"},
        {"declared id without an entry", {-1, "", "org.declared", "other", ""}, "org.declared"},
        {"binary as the last resort", {-1, "", "", "other", ""}, "other"},
        {"nothing known", {-1, "", "", "", "Some Name"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(applicationIdentity(c.facts, entries), c.expected) << c.what;
}

TEST(ApplicationIdentityTest, FallsBackToTheExecutableOfTheProcess) {
    ProcessIdentityFacts facts;
    facts.pid = getpid();
    // This is the file name of the running test program, so renaming that executable means
    // changing this string.
    EXPECT_EQ(applicationIdentity(facts, DesktopEntries{}), "capture_tests");
    EXPECT_EQ(parentProcess(getpid()), getppid());
    EXPECT_EQ(parentProcess(-1), std::nullopt);
    EXPECT_EQ(executableName(-1), "");
}

// Each fact is looked up separately: the node's own application id wins over the client's, while
// the pid, binary and portal id, absent on the node, come from the client. The pid arrives as text
// and is parsed. Without a client it stays at -1, the value for unknown.
TEST(ApplicationIdentityTest, FactsComeFromTheNodeElseItsClient) {
    GraphNode node;
    node.properties = {{"application.id", "org.on.Node"}};
    GraphClient client;
    client.properties = {{"application.id", "org.on.Client"},
                         {"application.process.id", "4242"},
                         {"application.process.binary", "client-bin"},
                         {"pipewire.access.portal.app_id", "org.portal.App"}};

    ProcessIdentityFacts facts = identityFacts(node, &client);

    EXPECT_EQ(facts.applicationId, "org.on.Node");
    EXPECT_EQ(facts.pid, 4242);
    EXPECT_EQ(facts.processBinary, "client-bin");
    EXPECT_EQ(facts.portalAppId, "org.portal.App");
    EXPECT_EQ(identityFacts(node, nullptr).pid, -1);
}

} // namespace
} // namespace mavolin
