/*
 * Checks RecorderSettings against real INI files: which stored values it accepts, what it writes
 * and when it signals, what it takes over from the former store, and how a title becomes an output
 * path. Most tests write a store by hand or call setters, then look at the getters, the raw file
 * text or a second RecorderSettings object, whose construction stands for a restart. SetUp has to
 * redirect the settings paths before the first such object is built. The long-title test also runs
 * AudioFileWriter and decodes its result, because the length limit depends on the temporary names
 * used while a take is finished.
 */
#include "control/RecorderSettings.h"

#include "audio/AudioFileWriter.h"
#include "audio/TakeFile.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ToneBlock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <unistd.h>

#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// The type name goes first because a bool true and the text "true" would otherwise print alike.
// Like the overload above, this one stays in the global namespace, where argument-dependent lookup
// finds it for Qt's types.
inline void PrintTo(const QVariant& value, std::ostream* out) {
    *out << value.typeName() << ' ' << value.toString().toStdString();
}

using namespace mavolin;

namespace {

// Creates missing parent folders and replaces the old content. The QFile destructor flushes and
// closes, so the bytes are on disk when the call returns. A failed ASSERT leaves only this helper;
// the calling test runs on, already marked as failed.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A file that cannot be opened reads as empty, so a check that expects some text in it fails as an
// ordinary mismatch.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every test gets its own home, config folder and Music folder, so nothing
// touches the user's real settings or music.
class RecorderSettingsTest : public ::testing::Test {
protected:
    // The order matters only towards the tests: all of this must precede the first
    // RecorderSettings, since a QSettings object keeps the path it was created with.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", config().toUtf8());
        // The environment alone is not enough: QSettings works out its default folders once per
        // process, while every test here has a different home.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config());
        // The Music folder comes from xdg-user-dirs.
        writeFile(config() + "/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    }

    QString config() const { return home.filePath("config"); }
    // QSettings places a user-scope INI file at folder/organisation/application.ini. The two
    // stores differ only in the organisation part.
    QString userStore() const { return config() + "/MAVOLIN/MAVOLIN.ini"; }
    QString formerStore() const { return config() + "/com.mavolin/MAVOLIN.ini"; }
    QString path(const QString& name) const { return home.filePath(name); }

    // GoogleTest builds a new fixture object for each test, so this folder is fresh every time and
    // is deleted with the fixture.
    QTemporaryDir home;
};

} // namespace

// "Tunes" is deliberately unlike the usual folder name: the expected path can only come out right
// if user-dirs.dirs was read.
TEST_F(RecorderSettingsTest, FirstLaunchLoadsDefaultsCreatesTheFolderAndStoresOnlyTheMigrationMark) {
    RecorderSettings settings;
    EXPECT_EQ(settings.clipTitle(), "");
    EXPECT_EQ(settings.notes(), "");
    EXPECT_EQ(settings.preset(), FormatPreset::voice);
    EXPECT_EQ(settings.outputFolder(), home.filePath("Tunes/MAVOLIN"));
    EXPECT_TRUE(QFileInfo(settings.outputFolder()).isDir());
    EXPECT_TRUE(settings.alwaysOnTop());
    EXPECT_EQ(settings.selectedSourceID(), std::nullopt);
    EXPECT_FALSE(settings.voipEnabled());

    EXPECT_EQ(settings.storeFile(), userStore());
    QSettings store(userStore(), QSettings::IniFormat);
    // The whole key list is compared, so a default written back to the store would fail here.
    // Defaults stay in the code and are not frozen into the user's file at first launch.
    EXPECT_EQ(store.allKeys(), QStringList{"migratedFromComMavolin"});
}

// Each row puts one line into an otherwise valid store, loads it and reads one getter. A value
// that breaks its rule yields the default, without disturbing the load.
TEST_F(RecorderSettingsTest, LoadRules) {
    using Read = std::function<QVariant(const RecorderSettings&)>;
    // Compares the preset by its stored spelling, so the rows can use the same words as the file.
    const Read preset = [](auto& s) { return QVariant(QString::fromUtf8(presets::rawValue(s.preset()))); };
    const Read onTop = [](auto& s) { return QVariant(s.alwaysOnTop()); };
    const Read voip = [](auto& s) { return QVariant(s.voipEnabled()); };
    const Read title = [](auto& s) { return QVariant(s.clipTitle()); };
    const Read notes = [](auto& s) { return QVariant(s.notes()); };
    const Read folder = [](auto& s) { return QVariant(s.outputFolder()); };
    const Read preRoll = [](auto& s) { return QVariant(s.preRollSeconds()); };
    // Maps a missing source to a marker text, which keeps "no source" apart from an empty ID.
    const Read source = [](auto& s) {
        return s.selectedSourceID() ? QVariant(*s.selectedSourceID()) : QVariant(QStringLiteral("<absent>"));
    };
    const QString chosen = path("chosen folder");
    const QString fallback = home.filePath("Tunes/MAVOLIN");

    struct Case {
        QByteArray line;
        Read read;
        // The literal in a row fixes the type held here: false gives a bool, 5 an int and "voice"
        // a QString, matching what the readers above return.
        QVariant expected;
    };
    // Matching is by exact text. Booleans accept just "true" and "false", so alwaysOnTop=0 keeps
    // its default true and voipEnabled=1 keeps its default false. Pre-roll accepts 0, 5, 10 and 30
    // written as plain digits: "5.0" and "+5" equal 5 as numbers but still load as 0, as does
    // 99999999999, which exceeds a 32-bit int.
    const Case cases[] = {
        {"preset=lossless", preset, "lossless"},
        {"preset=music", preset, "music"},
        {"preset=Lossless", preset, "voice"},
        {"preset=", preset, "voice"},
        {"alwaysOnTop=false", onTop, false},
        {"alwaysOnTop=true", onTop, true},
        {"alwaysOnTop=no", onTop, true},
        {"alwaysOnTop=0", onTop, true},
        {"alwaysOnTop=False", onTop, true},
        {"voipEnabled=true", voip, true},
        {"voipEnabled=1", voip, false},
        {"clipTitle=\"Talk, part 2\"", title, "Talk, part 2"},
        {"clipTitle=Talk, part 2", title, ""}, // an unquoted comma makes a list, not a text
        {"clipTitle=@ByteArray(Talk)", title, ""},
        {"notes=line one\\nline two", notes, "line one\nline two"},
        {"outputFolder=" + chosen.toUtf8(), folder, chosen},
        {"outputFolder=relative/folder", folder, fallback},
        {"outputFolder=", folder, fallback},
        {"selectedSourceID=app:org.example.Player", source, "app:org.example.Player"},
        {"selectedSourceID=a, b", source, "<absent>"},
        {"preRollSeconds=5", preRoll, 5},
        {"preRollSeconds=10", preRoll, 10},
        {"preRollSeconds=30", preRoll, 30},
        {"preRollSeconds=0", preRoll, 0},
        {"preRollSeconds=7", preRoll, 0},
        {"preRollSeconds=-5", preRoll, 0},
        {"preRollSeconds=5.0", preRoll, 0},
        {"preRollSeconds=+5", preRoll, 0},
        {"preRollSeconds=05x", preRoll, 0},
        {"preRollSeconds=99999999999", preRoll, 0},
        {"preRollSeconds=true", preRoll, 0},
        {"preRollSeconds=5, 10", preRoll, 0},
        {"preRollSeconds=", preRoll, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // A new file name per row matters because QSettings objects in one process share cached
        // content for the same file.
        const QString file = path(QString("case%1.ini").arg(index++));
        // With the migration mark already set and a former store that does not exist, the row's
        // line is the only thing that can influence the result.
        writeFile(file, "[General]\nmigratedFromComMavolin=true\n" + c.line + "\n");
        RecorderSettings settings(file, path("no-former.ini"));
        EXPECT_EQ(c.read(settings), c.expected);
    }
    // Nothing in the test creates this folder; loading the row that names it did.
    EXPECT_TRUE(QFileInfo(chosen).isDir());
}

TEST_F(RecorderSettingsTest, DamagedOrUnreadableStoreLoadsDefaultsAndStillSaves) {
    // The text begins with a NUL, so its length has to come from sizeof, less one for the
    // terminator. Measured as a C string it would be empty, and the case would turn into the
    // folder case below.
    static constexpr char kGarbage[] =
        "\x00\xff\xfe[[[=\n\x01\x02===\nalwaysOnTop=\xff\xfe\n[General\npreset=\x80\n";
    struct Case {
        const char* name;
        QByteArray content; // empty: the store's path is a folder
    };
    // The second case is well-formed INI whose values fail one level deeper, in the @Variant form
    // QSettings uses for serialised values. The third leaves no file that could be opened at all.
    const Case cases[] = {
        {"binary garbage", QByteArray(kGarbage, sizeof kGarbage - 1)},
        {"broken serialised values",
         "[General]\nalwaysOnTop=@Variant(\\xff\\xff\\xff\\xff\\xff)\nclipTitle=@Variant(\\0\\0\\x10\\0\\0)\n"
         "voipEnabled=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x4\\x7f\\xff\\xff\\xff)\n"},
        {"store is a folder", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromUtf8(c.name) + ".ini");
        if (c.content.isEmpty())
            QDir().mkpath(file);
        else
            writeFile(file, c.content);
        {
            // The inner scope ends this object before the store is reopened, so the later check
            // sees what reached the disk.
            RecorderSettings settings(file, path("no-former.ini"));
            EXPECT_EQ(settings.clipTitle(), "");
            EXPECT_EQ(settings.preset(), FormatPreset::voice);
            EXPECT_TRUE(settings.alwaysOnTop());
            EXPECT_FALSE(settings.voipEnabled());
            settings.setClipTitle("after damage");
            // Holds for the folder case too: a setter changes the value in memory even when the
            // store cannot be written.
            EXPECT_EQ(settings.clipTitle(), "after damage");
        }
        // A folder in the store's place can keep nothing, so only the two file cases can be
        // checked after reopening.
        if (!c.content.isEmpty()) {
            RecorderSettings reopened(file, path("no-former.ini"));
            EXPECT_EQ(reopened.clipTitle(), "after damage");
        }
    }
}

TEST_F(RecorderSettingsTest, EveryChangeIsStoredBeforeItsSignalAndSurvivesARestart) {
    const QString folder = path("takes/2025");
    {
        RecorderSettings settings;
        QByteArray storedWhenSignalled;
        int emitted = 0;
        // Runs inside the emit and reads the file at that moment. Were the signal sent before the
        // write, the snapshot would lack the new value and the checks below would fail.
        auto capture = [&] {
            ++emitted;
            storedWhenSignalled = readFile(userStore());
        };
        QObject::connect(&settings, &RecorderSettings::clipTitleChanged, capture);
        QObject::connect(&settings, &RecorderSettings::presetChanged, capture);
        QObject::connect(&settings, &RecorderSettings::selectedSourceIDChanged, capture);

        settings.setClipTitle("Interview");
        EXPECT_TRUE(storedWhenSignalled.contains("clipTitle=Interview"));
        settings.setPreset(FormatPreset::lossless);
        EXPECT_TRUE(storedWhenSignalled.contains("preset=lossless"));
        settings.setSelectedSourceID(QString("dev:usb-mic"));
        EXPECT_TRUE(storedWhenSignalled.contains("selectedSourceID=dev:usb-mic"));
        settings.setClipTitle("Interview"); // no change, no signal
        // Three real changes, three signals: title, preset and source. Setting "Interview" a
        // second time adds none.
        EXPECT_EQ(emitted, 3);

        // The newline and the comma both need escaping or quoting in an INI file; a bare comma
        // would come back as a list and the notes would load as empty.
        settings.setNotes("first line\nsecond, with comma");
        settings.setOutputFolder(folder);
        EXPECT_TRUE(QFileInfo(folder).isDir());
        settings.setAlwaysOnTop(false);
        settings.setVoipEnabled(true);
    }
    // Built after the first object is gone, so these values can come from the store alone.
    RecorderSettings restarted;
    EXPECT_EQ(restarted.clipTitle(), "Interview");
    EXPECT_EQ(restarted.notes(), "first line\nsecond, with comma");
    EXPECT_EQ(restarted.preset(), FormatPreset::lossless);
    EXPECT_EQ(restarted.outputFolder(), folder);
    EXPECT_FALSE(restarted.alwaysOnTop());
    EXPECT_EQ(restarted.selectedSourceID(), QString("dev:usb-mic"));
    EXPECT_TRUE(restarted.voipEnabled());

    restarted.setSelectedSourceID(std::nullopt);
    // Clearing the source removes its key instead of storing an empty text, so the next load finds
    // no source rather than an empty ID.
    EXPECT_FALSE(readFile(userStore()).contains("selectedSourceID"));
    EXPECT_EQ(RecorderSettings().selectedSourceID(), std::nullopt);
}

// The setter's result tells whether the value is an allowed choice, not whether anything changed:
// the second call with 10 returns true but sends no signal, which leaves exactly one entry in the
// list.
TEST_F(RecorderSettingsTest, PreRollTakesOnlyItsChoicesAndSurvivesARestart) {
    {
        RecorderSettings settings;
        EXPECT_EQ(settings.preRollSeconds(), 0);
        std::vector<int> signalled;
        QObject::connect(&settings, &RecorderSettings::preRollSecondsChanged,
                         [&](int seconds) { signalled.push_back(seconds); });
        // A refused value leaves the setting, the store and the listeners alone, unlike a bad
        // value in the file, which is replaced by 0 on load.
        for (int refused : {7, -5, 60})
            EXPECT_FALSE(settings.setPreRollSeconds(refused)) << refused;
        EXPECT_EQ(settings.preRollSeconds(), 0);
        EXPECT_TRUE(settings.setPreRollSeconds(10));
        EXPECT_TRUE(readFile(userStore()).contains("preRollSeconds=10"));
        EXPECT_TRUE(settings.setPreRollSeconds(10));
        EXPECT_EQ(signalled, std::vector<int>{10});
    }
    EXPECT_EQ(RecorderSettings().preRollSeconds(), 10);
}

// The setter refuses the same paths that loading replaces with the default folder, namely empty
// and relative ones. Otherwise a choice would work until the next start and then vanish.
TEST_F(RecorderSettingsTest, OutputFolderRefusesWhatTheNextLaunchWouldDrop) {
    RecorderSettings settings;
    const QString folder = path("Takes");
    ASSERT_TRUE(settings.setOutputFolder(folder));
    int changes = 0;
    // Connected after the good folder is set, so the counter covers the refused calls only.
    QObject::connect(&settings, &RecorderSettings::outputFolderChanged, [&] { ++changes; });
    for (const QString& refused : {QString(), QStringLiteral("relative/takes"), QStringLiteral("takes")}) {
        EXPECT_FALSE(settings.setOutputFolder(refused)) << refused.toStdString();
        EXPECT_EQ(settings.outputFolder(), folder);
    }
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(RecorderSettings().outputFolder(), folder) << "the store kept the last good folder";
}

TEST_F(RecorderSettingsTest, ResolvedTitleTrimsOrFallsBackToTheAutomaticTitle) {
    RecorderSettings settings;
    const QDateTime at(QDate(2025, 3, 14), QTime(9, 26, 53));
    struct Case {
        const char* clipTitle;
        const char* expected;
    };
    // Only the ends are trimmed: "A  B" keeps both inner spaces. A title of nothing but whitespace
    // counts as empty and gets the automatic one, built from the given time with hyphens instead
    // of colons.
    for (const Case c :
         {Case{"", "MAVOLIN 2025-03-14 09-26-53"}, Case{"   \n\t ", "MAVOLIN 2025-03-14 09-26-53"},
          Case{"  Talk \n", "Talk"}, Case{"A  B", "A  B"}}) {
        SCOPED_TRACE(c.clipTitle);
        settings.setClipTitle(c.clipTitle);
        EXPECT_EQ(settings.resolvedTitle(at), c.expected);
    }
}

TEST_F(RecorderSettingsTest, AutomaticTitleUsesLocalTimeAndAsciiDigitsWhateverTheLocale) {
    // Time zone and default locale belong to the whole process, so both are saved here and put
    // back before the result is checked.
    const QByteArray oldTz = qgetenv("TZ");
    // POSIX writes the offset with the sign reversed: -5:45 means 5 hours 45 minutes ahead of UTC,
    // so epoch second 0 reads 05:45:00 local time. The odd minutes rule out a match by chance with
    // a whole-hour zone.
    qputenv("TZ", "<+0545>-5:45");
    tzset();
    const QLocale oldLocale;
    // This locale formats numbers with its own digits, which would show up in the title if the
    // formatting followed the default locale.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));

    const QString title = RecorderSettings::autoTitle(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));

    QLocale::setDefault(oldLocale);
    // A null array means TZ was not set, so it is removed again; setting it to an empty text would
    // select a different zone from leaving it unset.
    oldTz.isNull() ? qunsetenv("TZ") : qputenv("TZ", oldTz);
    tzset();
    EXPECT_EQ(title, "MAVOLIN 1970-01-01 05-45-00");
}

TEST_F(RecorderSettingsTest, OutputPathNumbersAndNeverPicksATakenName) {
    RecorderSettings settings;
    const QString folder = path("out");
    settings.setOutputFolder(folder);
    const QDateTime at(QDate(2025, 3, 14), QTime(9, 26, 53));
    auto name = [](const QString& file) { return QFileInfo(file).fileName(); };

    writeFile(folder + "/Talk.m4a", "x");
    writeFile(folder + "/Talk 2.m4a", "x");
    // Numbering starts at 2 and takes the first free number: "Talk" and "Talk 2" exist, so 3 is
    // next.
    EXPECT_EQ(settings.outputPath("Talk", at), folder + "/Talk 3.m4a");

    // A dangling link is taken too: creating the file exclusively would fail on it.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(folder + "/Linked.m4a").constData()), 0);
    // An ordinary existence test follows links and would call this name free, so the link itself
    // has to be looked at.
    EXPECT_EQ(name(settings.outputPath("Linked", at)), "Linked 2.m4a");

    settings.setPreset(FormatPreset::lossless);
    // The preset decides the extension, and a name is taken only together with it: Talk.m4a does
    // not stand in the way of Talk.wav.
    EXPECT_EQ(settings.outputPath("Talk", at), folder + "/Talk.wav");

    // The folder comes back if it was removed after it was chosen.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(settings.outputPath("Talk", at), folder + "/Talk.wav");
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(RecorderSettingsTest, TitlesBecomeNamesEveryFileManagerShows) {
    RecorderSettings settings;
    const QString folder = path("out");
    settings.setOutputFolder(folder);
    const QDateTime at(QDate(2025, 3, 14), QTime(9, 26, 53));
    const QString automatic = "MAVOLIN 2025-03-14 09-26-53.m4a";
    struct Case {
        QString title;
        QString expected;
    };
    // Slash and colon become hyphens, while control characters are dropped without a space in
    // their place. Of an escape sequence only the invisible byte goes; "[31m" is printable and
    // stays. Leading dots and spaces are stripped in any mixture, so " . .. x" gives "x", and a
    // title with nothing left gets the automatic name.
    const Case cases[] = {
        {"a/b: c", "a-b- c.m4a"},
        {" Talk ", "Talk.m4a"},
        {"Tab\there\nand there", "Tabhereand there.m4a"},
        {"\x1b[31mRed\x1b[0m\x7f", "[31mRed[0m.m4a"},
        {QString("a") + QChar(0) + "b", "ab.m4a"}, // a NUL would cut the name short
        {QString::fromUtf8("C1\xc2\x85 line\xe2\x80\xa8sep \xe2\x80\xae"
                           "evil\xef\xbb\xbf"),
         "C1 linesep evil.m4a"},
        {QString(QChar(0xD800)) + "lone", "lone.m4a"}, // half of a surrogate pair
        {".hidden take", "hidden take.m4a"},
        {" . .. x", "x.m4a"},
        {"..", automatic},
        {".", automatic},
        {"\t\n\x1b\xc2\xad", automatic},
        // Kept: joiners inside an emoji sequence, a dot that is not leading.
        {QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb v1.2"),
         QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb v1.2.m4a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(QFileInfo(settings.outputPath(c.title, at)).fileName(), c.expected);
    }
}

TEST_F(RecorderSettingsTest, LongTitlesAreCutBetweenCharactersSoThatEveryNameWeMakeFits) {
    const QDateTime at(QDate(2025, 3, 14), QTime(9, 26, 53));
    // The name's own bytes: 255, less the extension, the longest temporary
    // name's additions and the numbering up to " 999".
    const qsizetype stemBytes = 255 - 4 - qsizetype(TakeFile::temporaryNameExtraBytes(4)) - 4;
    // Pins the arithmetic, 255 - 4 - 12 - 4 = 235, because the rows below are written for that
    // number. If the temporary names grow, this stops the test before the rows fail one by one.
    ASSERT_EQ(stemBytes, 235);
    const QString acute = QString::fromUtf8("e\xcc\x81");             // one letter, three bytes
    const QString microphone = QString::fromUtf8("\xf0\x9f\x8e\x99"); // a surrogate pair, four bytes
    struct Case {
        QString title;
        QString stem;
    };
    // The limit counts UTF-8 bytes and cuts between whole characters. 117 two-byte letters make
    // 234 bytes and one more would make 236. 78 accented letters also make 234; a bare "e" would
    // still fit, but it is not parted from its accent. "ab" plus 58 microphones is 2 + 232 = 234.
    // In the last row the cut at 235 falls just after a space, which is then dropped.
    const Case cases[] = {
        {QString(500, QChar('x')), QString(235, QChar('x'))},
        {QString(200, QChar(0xE9)), QString(117, QChar(0xE9))},
        {acute.repeated(100), acute.repeated(78)},
        {"ab" + microphone.repeated(100), "ab" + microphone.repeated(58)},
        {QString(234, QChar('x')) + "  tail", QString(234, QChar('x'))}, // no space left at the cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.left(8).toStdString() + "… " + std::to_string(c.title.size()));
        // A folder per row lets the numbering start afresh and makes the file count at the end
        // exact.
        QTemporaryDir folder;
        RecorderSettings settings;
        settings.setOutputFolder(folder.path());
        EXPECT_LE(c.stem.toUtf8().size(), stemBytes);

        // Two takes of the title, the second numbered, each finished from its
        // crash-safe fragments through its temporary copy.
        for (const QString& numbering : {QString(), QString(" 2")}) {
            const QString file = settings.outputPath(c.title, at);
            ASSERT_EQ(QFileInfo(file).fileName(), c.stem + numbering + ".m4a");
            const std::filesystem::path take(file.toStdString());
            {
                AudioFileWriter writer(take, FormatPreset::voice, c.title.toStdString(), "");
                writer.append(*mavolin::testing::toneBlock(48000, 0));
                std::optional<WriterError> error;
                // The check on the next line needs this callback to have run by the time finish
                // returns.
                writer.finish([&](std::optional<WriterError> e) { error = std::move(e); });
                ASSERT_FALSE(error) << error->description();
            }
            EXPECT_FALSE(TakeFile::isFragmented(take));
            const auto audio = mavolin::testing::decodeFile(take);
            ASSERT_TRUE(audio);
            // At least 99 percent of 44100 frames, that is more than 43659, which leaves room for
            // small losses in encoding.
            EXPECT_GT(audio->frames(), 44100u * 99 / 100);
            EXPECT_EQ(audio->tags.at("title"), c.title.toStdString()) << "the tag keeps the title as typed";
        }
        // Hidden files are listed as well, so a leftover temporary file would be counted even if
        // its name starts with a dot.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
            << "nothing left beside";
    }

    // Past " 999" the name gives way to the longer numbering.
    QTemporaryDir folder;
    RecorderSettings settings;
    settings.setOutputFolder(folder.path());
    const QString title(500, 'x');
    writeFile(folder.filePath(QString(235, QChar('x')) + ".m4a"), "x");
    // Together with the unnumbered file this takes all names up to " 999".
    for (int n = 2; n < 1000; ++n)
        writeFile(folder.filePath(QString(235, QChar('x')) + " " + QString::number(n) + ".m4a"), "x");
    // " 1000" is one byte longer than " 999", so the stem shrinks from 235 to 234 and the name
    // stays at 243 bytes, leaving the same 12 for the temporary additions.
    EXPECT_EQ(QFileInfo(settings.outputPath(title, at)).fileName(), QString(234, QChar('x')) + " 1000.m4a");
}

TEST_F(RecorderSettingsTest, MigrationCopiesMissingKeysOnceAndNeverOverwrites) {
    writeFile(formerStore(), "[General]\nclipTitle=Old title\npreset=music\nalwaysOnTop=false\n"
                             "selectedSourceID=app:org.example.Old\nnotes=old notes\n");
    // This store has a title but no migration mark, so the former one is still consulted. The
    // title is kept, and the four keys missing here are filled in.
    writeFile(userStore(), "[General]\nclipTitle=Current title\n");
    {
        RecorderSettings settings;
        EXPECT_EQ(settings.clipTitle(), "Current title");
        EXPECT_EQ(settings.preset(), FormatPreset::music);
        EXPECT_FALSE(settings.alwaysOnTop());
        EXPECT_EQ(settings.selectedSourceID(), QString("app:org.example.Old"));
        EXPECT_EQ(settings.notes(), "old notes");
        settings.setNotes(""); // a key the user has since changed
    }
    // Changes in the former store after the migration are not picked up again.
    writeFile(formerStore(), "[General]\nnotes=newer old notes\nvoipEnabled=true\n");
    RecorderSettings again;
    EXPECT_EQ(again.notes(), "");
    // The current store never had this key, so it is the mark alone that keeps the former store's
    // true from being copied now.
    EXPECT_FALSE(again.voipEnabled());
}

TEST_F(RecorderSettingsTest, MigrationIsMarkedDoneEvenWithoutAFormerStore) {
    { RecorderSettings firstLaunch; }
    writeFile(formerStore(), "[General]\nclipTitle=Too late\n");
    RecorderSettings later;
    // The first launch stored no title, so a repeated migration would have found the key missing
    // and copied "Too late".
    EXPECT_EQ(later.clipTitle(), "");
    EXPECT_TRUE(readFile(userStore()).contains("migratedFromComMavolin=true"));
}

TEST_F(RecorderSettingsTest, RecorderAndWindowKeysShareTheFileAndKeepHandEdits) {
    RecorderSettings settings;
    settings.setClipTitle("Interview");
    EXPECT_FALSE(settings.audioCaptureConfirmed());
    // Only a stored true counts, also when the file was edited after launch.
    const struct {
        const char* stored;
        bool confirmed;
    } cases[] = {{"no", false}, {"1", false}, {"yes", false}, {"True", false}, {"", false}, {"true", true}};
    // The same object answers differently after each edit, so the flag is read from the store on
    // every call and not kept from construction. "true" has to stay the last row, since the next
    // step expects it to be in the file.
    for (const auto& c : cases) {
        QSettings edit(userStore(), QSettings::IniFormat);
        edit.setValue(RecorderSettings::kAudioCaptureConfirmedKey, QString::fromLatin1(c.stored));
        edit.sync();
        EXPECT_EQ(settings.audioCaptureConfirmed(), c.confirmed) << '"' << c.stored << '"';
    }
    // A write of ours keeps the hand edit; one taken back counts no longer.
    settings.setNotes("after the edit");
    EXPECT_TRUE(readFile(userStore()).contains("audioCaptureConfirmed=true"));
    // The temporary QSettings writes its change when it is destroyed at the end of this statement,
    // before the check below.
    QSettings(userStore(), QSettings::IniFormat).remove(RecorderSettings::kAudioCaptureConfirmedKey);
    EXPECT_FALSE(settings.audioCaptureConfirmed());

    settings.confirmAudioCapture();
    const QByteArray frame("\x01\x02 frame bytes\n");
    settings.setWindowFrame(frame);
    const QByteArray file = readFile(userStore());
    EXPECT_TRUE(file.contains("audioCaptureConfirmed=true"));
    // Window geometry is raw bytes, which QSettings wraps in its @ByteArray form; the restart
    // below checks that they come back unchanged.
    EXPECT_TRUE(file.contains("MAVOLINMainWindow=@ByteArray("));
    EXPECT_TRUE(file.contains("clipTitle=Interview"));

    RecorderSettings restarted;
    EXPECT_TRUE(restarted.audioCaptureConfirmed());
    EXPECT_EQ(restarted.windowFrame(), frame);
    EXPECT_EQ(restarted.notes(), "after the edit");
}
