// A real take through the recorder against the private server of
// scripts/pw-harness.sh: a test application plays a tone, the manager
// monitors it, records it into a file and brings the monitor back.
#include "tests/control/ManagerTestSupport.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include "audio/TakeFile.h"
#include "capture/AudioServer.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"

#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace mavolin;
using namespace mavolin::testing;
using State = AudioRecorderManager::State;

namespace {

TEST(RecorderManagerServerTest, RecordsATestApplicationIntoAPlayableFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string logFile = prepareServerTest(dir);
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";

    auto player = testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                                "org.mavolin.test.Player", "--name", "Player"});
    ASSERT_TRUE(player);
    const QString sourceID = QStringLiteral("app:org.mavolin.test.Player");

    RecorderSettings settings(dir.filePath("settings.ini"), dir.filePath("former.ini"));
    settings.setOutputFolder(dir.filePath("out"));
    settings.setPreset(FormatPreset::lossless);
    settings.setClipTitle(QStringLiteral("Manager take"));
    settings.setSelectedSourceID(sourceID);

    SourceCatalog catalog;
    // The player's stream appears on the server some time after the process starts, so the listing
    // is refreshed until the source is in it. Starting a take earlier would find no source to
    // record.
    ASSERT_TRUE(runUntil([&] {
        QCoro::waitFor(catalog.refresh());
        return catalog.source(sourceID).has_value();
    }));

    auto presenter = std::make_shared<RecordingPresenter>();
    AudioRecorderManager::Environment env;
    env.permissions = std::make_shared<SystemPermissionGate>(presenter);
    env.revealFile = [](const QString&) {};
    env.verifyDelay = 0.5; // within the take: the tap must have heard the tone
    AudioRecorderManager manager(env);
    manager.setSettings(&settings);
    manager.setCatalog(&catalog);

    // An unrestricted client may monitor the application before any take.
    manager.updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager.isMonitoring(); }, 8000)) << dumpLog(logFile);
    // A tone of amplitude 0.5 peaks at about -6 dBFS, so -20 leaves ample room while still telling
    // the tone from silence.
    ASSERT_TRUE(runUntil([&] { return manager.meter()->db() > -20; }, 3000)) << "the monitor meters the tone";

    manager.start(settings, catalog);
    // Waiting for the end of `starting`, rather than for `recording`, lets a failed start end the
    // wait at once, so the next check can print its message.
    ASSERT_TRUE(runUntil([&] { return manager.state() != State::starting; }, 8000));
    ASSERT_EQ(manager.state(), State::recording)
        << manager.errorMessage().value_or(QString()).toStdString() << dumpLog(logFile);
    EXPECT_FALSE(manager.isMonitoring());
    // Longer than the verifyDelay of 0.5 s, so the check that confirms the capture has had its
    // turn before the take stops.
    ASSERT_TRUE(runUntil([&] { return manager.elapsed() >= 1.5; }, 5000));
    manager.stop();
    ASSERT_TRUE(runUntil([&] { return manager.state() == State::idle; }, 5000));
    ASSERT_FALSE(manager.errorMessage()) << manager.errorMessage()->toStdString();
    ASSERT_EQ(manager.lastRecordingPath(), dir.filePath("out/Manager take.wav"));
    EXPECT_TRUE(runUntil([&] { return manager.isMonitoring(); }, 8000))
        << "the monitor comes back" << dumpLog(logFile);
    EXPECT_TRUE(presenter->titles.empty());
    // A QSettings of its own reads the ini file, which shows that the confirmation was stored and
    // is not just held in memory.
    QSettings store(settings.storeFile(), QSettings::IniFormat);
    EXPECT_TRUE(store.value(RecorderSettings::kAudioCaptureConfirmedKey, false).toBool());

    auto audio = decodeFile(manager.lastRecordingPath()->toStdString());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
    // The take counted at least 1.5 s; the bound of 62400 frames leaves 0.2 s for buffers at
    // either end.
    EXPECT_GT(audio->frames(), std::size_t(48000 * 1.3));
    // The tap hears the application from the moment its links exist, a little
    // before the take counts time.
    EXPECT_LT(audio->frames(), std::size_t(48000 * 6));
    // The middle half avoids the edges of the take, where the tone may be cut. A file of 72000
    // frames is examined from 18000 to 54000.
    const std::size_t from = audio->frames() / 4, to = audio->frames() * 3 / 4;
    for (const auto& channel : audio->samples) {
        const ToneWindow window = bestWindow(channel, 48000, from, to, {440});
        EXPECT_GE(window.share, 0.9);
        EXPECT_NEAR(toneLevel(channel, window.begin, window.frames, 440, 48000), 0.5, 0.1);
    }

    auto lines = logMessages(logFile);
    // The logged key is made of the source, the VoIP switch and the microphone, separated by bars.
    // The last part is empty here because an application without VoIP uses no microphone.
    EXPECT_TRUE(hasLine(lines, "monitor #1 requested: " + sourceID.toStdString() + "|false|"));
    EXPECT_TRUE(hasLine(lines, "monitor #1 started in ", "s"));
    EXPECT_TRUE(hasLine(lines, "record requested: " + sourceID.toStdString() + " voip=false"));
    EXPECT_TRUE(hasLine(lines, "monitor stopped after ", "s"));
    EXPECT_TRUE(hasLine(lines, "recording started after ", "s (tap=true)"));
    EXPECT_FALSE(hasLine(lines, "record failed"));

    manager.updateMonitoring();
    settings.setSelectedSourceID(std::nullopt);
    manager.updateMonitoring();
    EXPECT_FALSE(manager.isMonitoring());
    // The condition is never true, so this simply runs the event loop for 200 ms while the manager
    // still exists.
    runUntil([] { return false; }, 200); // the monitor's teardown finishes
}

// The output folder is removed while a real take records: the take goes on,
// the notice says where it will be saved, and at the end it is there, whole.
TEST(RecorderManagerServerTest, TakeWhoseFolderIsRemovedIsSavedWhereTheNoticeSaid) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string logFile = prepareServerTest(dir);
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";

    auto player = testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                                "org.mavolin.test.Removed", "--name", "Removed"});
    ASSERT_TRUE(player);
    const QString sourceID = QStringLiteral("app:org.mavolin.test.Removed");
    SourceCatalog catalog;
    ASSERT_TRUE(runUntil([&] {
        QCoro::waitFor(catalog.refresh());
        return catalog.source(sourceID).has_value();
    }));

    // Both rounds use the same title, but the extension differs with the preset, so the second
    // round's planned file does not meet the first one's.
    for (auto preset : {FormatPreset::music, FormatPreset::lossless}) {
        SCOPED_TRACE(std::string(presets::rawValue(preset)));
        const QString folder = dir.filePath("out/takes");
        RecorderSettings settings(dir.filePath("settings.ini"), dir.filePath("former.ini"));
        settings.setOutputFolder(folder);
        settings.ensureOutputFolder();
        settings.setPreset(preset);
        settings.setClipTitle(QStringLiteral("Removed take"));
        settings.setSelectedSourceID(sourceID);
        AudioRecorderManager::Environment env;
        env.permissions = std::make_shared<SystemPermissionGate>(std::make_shared<RecordingPresenter>());
        env.revealFile = [](const QString&) {};
        // The take's file is looked at ten times a second, which leaves the notice plenty of time
        // within the 5 s waited for it.
        env.takeWatchInterval = 0.1;
        AudioRecorderManager manager(env);
        manager.setSettings(&settings);
        manager.setCatalog(&catalog);

        manager.start(settings, catalog);
        ASSERT_TRUE(runUntil([&] { return manager.state() != State::starting; }, 8000));
        ASSERT_EQ(manager.state(), State::recording) << dumpLog(logFile);
        ASSERT_TRUE(runUntil([&] { return manager.elapsed() >= 1.0; }, 5000));
        const QString planned =
            folder + "/Removed take." + QString::fromUtf8(presets::fileExtension(preset).data());
        // The file must be on disk before the folder goes, otherwise the removal would not touch a
        // file being written.
        ASSERT_TRUE(QFileInfo::exists(planned));
        // The parent goes too, so two levels of folders have to be made again before the file can
        // be saved at its planned path. On Linux the data of a removed file stays readable through
        // a descriptor that is still open.
        std::filesystem::remove_all(dir.filePath("out").toStdString());
        ASSERT_TRUE(runUntil(
            [&] {
                return manager.notice() ==
                       "The output folder was removed. Recording goes on and will be saved in " + folder +
                           ".";
            },
            5000))
            << manager.notice().value_or("no notice").toStdString();
        // Another 1.5 s is counted from here. With the first second that makes at least 2.5 s,
        // against which the decoded length is held to more than 2.3 s.
        const double removedAt = manager.elapsed();
        ASSERT_TRUE(runUntil([&] { return manager.elapsed() >= removedAt + 1.5; }, 5000));
        manager.stop();
        ASSERT_TRUE(runUntil([&] { return manager.state() == State::idle; }, 8000));

        // The notice belongs to the running take and goes with it; what the user has to know
        // afterwards stands in the error message, although the take was saved.
        EXPECT_FALSE(manager.notice());
        EXPECT_EQ(manager.errorMessage(),
                  "The output folder changed while recording: the recording was saved as " + planned + ".");
        EXPECT_EQ(manager.lastRecordingPath(), planned);
        EXPECT_FALSE(TakeFile::isFragmented(planned.toStdString()));
        auto audio = decodeFile(planned.toStdString());
        ASSERT_TRUE(audio);
        EXPECT_GT(audio->frames(), std::size_t(48000 * 2.3));
        // The tone after the folder was gone is there as well as before.
        for (auto [from, to] : {std::pair{std::size_t(0), std::size_t(48000)},
                                std::pair{audio->frames() - 48000, audio->frames()}})
            EXPECT_GE(bestWindow(audio->samples[0], 48000, from, to, {440}).share, 0.9) << from;
        const auto lines = logMessages(logFile);
        EXPECT_TRUE(hasLine(lines, "recording file " + planned.toStdString() +
                                       " was removed; copied out of the open file to " +
                                       planned.toStdString()))
            << dumpLog(logFile);
        EXPECT_FALSE(hasLine(lines, "could not make")) << dumpLog(logFile);
    }
}

// A tone runs for about 3 s while the monitor hears it, then RECORD: with a
// pre-roll of 5 s the file begins with those seconds (the monitor's capture
// goes on into the take), without one it begins at the press. Either way the
// counter starts at 0 and the monitor comes back afterwards.
TEST(RecorderManagerServerTest, PreRollBeginsTheTakeWithWhatTheMonitorHeard) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string logFile = prepareServerTest(dir);
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    auto player = testsupport::startTonePlayer({"--frequency", "440", "--amplitude", "0.5", "--app-id",
                                                "org.mavolin.test.Early", "--name", "Early"});
    ASSERT_TRUE(player);
    const QString sourceID = QStringLiteral("app:org.mavolin.test.Early");
    SourceCatalog catalog;
    ASSERT_TRUE(runUntil([&] {
        QCoro::waitFor(catalog.refresh());
        return catalog.source(sourceID).has_value();
    }));

    // The log file is shared by both rounds, and the title carries the pre-roll so that each round
    // has its own file, "Early 0" and "Early 5".
    for (int preRoll : {0, 5}) {
        SCOPED_TRACE("pre-roll " + std::to_string(preRoll));
        RecorderSettings settings(dir.filePath("settings.ini"), dir.filePath("former.ini"));
        settings.setOutputFolder(dir.filePath("out"));
        settings.setPreset(FormatPreset::lossless);
        settings.setClipTitle(QStringLiteral("Early %1").arg(preRoll));
        settings.setSelectedSourceID(sourceID);
        // Set before updateMonitoring(), because the monitor's session has to know the length it
        // is to keep before it starts.
        ASSERT_TRUE(settings.setPreRollSeconds(preRoll));
        AudioRecorderManager::Environment env;
        env.permissions = std::make_shared<SystemPermissionGate>(std::make_shared<RecordingPresenter>());
        env.revealFile = [](const QString&) {};
        AudioRecorderManager manager(env);
        manager.setSettings(&settings);
        manager.setCatalog(&catalog);
        manager.updateMonitoring();
        // Both conditions must hold before the 3 s begin, so that the whole wait is tone the
        // monitor could hear.
        ASSERT_TRUE(runUntil([&] { return manager.isMonitoring() && manager.meter()->db() > -20; }, 8000))
            << dumpLog(logFile);
        QTest::qWait(3000); // what was said before the press

        manager.start(settings, catalog);
        ASSERT_TRUE(runUntil([&] { return manager.state() != State::starting; }, 8000));
        ASSERT_EQ(manager.state(), State::recording) << dumpLog(logFile);
        EXPECT_LT(manager.elapsed(), 0.5);
        EXPECT_FALSE(manager.isMonitoring());
        ASSERT_TRUE(runUntil([&] { return manager.elapsed() >= 1.0; }, 5000));
        manager.stop();
        ASSERT_TRUE(runUntil([&] { return manager.state() == State::idle; }, 5000));
        ASSERT_TRUE(manager.lastRecordingPath()) << manager.errorMessage().value_or("").toStdString();
        EXPECT_TRUE(runUntil([&] { return manager.isMonitoring(); }, 8000)) << "the monitor comes back";
        // The monitor that came back belongs to this round's manager. Waiting for the shutdown
        // ends its work before the manager and the settings it points to go out of scope.
        QCoro::waitFor(manager.shutdown());

        // The last take's line: "recording started after 0.01s (tap=true)[, pre-roll 3.2 s]".
        const auto lines = logMessages(logFile);
        // Searched from the end, since in the second round the log still holds the first round's
        // line.
        const auto started = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
            return line.starts_with("recording started after ");
        });
        ASSERT_NE(started, lines.rend()) << dumpLog(logFile);
        const std::size_t said = started->find(", pre-roll ");
        const auto audio = decodeFile(manager.lastRecordingPath()->toStdString());
        ASSERT_TRUE(audio);
        const double seconds = double(audio->frames()) / 48000;
        if (preRoll == 0) {
            // A take of about 1 s stays well under 2.5 s; had the 3 s before the press been
            // written as well, it would be about 4 s long.
            EXPECT_EQ(said, std::string::npos) << *started;
            EXPECT_TRUE(started->ends_with("s (tap=true)")) << *started;
            EXPECT_LT(seconds, 2.5) << "the take begins at the press";
            continue;
        }
        ASSERT_NE(said, std::string::npos) << *started;
        // The 11 characters of ", pre-roll " are skipped and the closing " s" is cut off below, so
        // ", pre-roll 3.2 s" leaves "3.2" to be parsed.
        const std::string text = started->substr(said + 11);
        ASSERT_TRUE(text.ends_with(" s")) << *started;
        const std::optional<double> preRolled = wholeNumber<double>(text.substr(0, text.size() - 2));
        ASSERT_TRUE(preRolled) << *started;
        // The monitor heard at least about 3 s, and the setting caps what is kept at 5 s.
        EXPECT_GE(*preRolled, 2.5);
        EXPECT_LE(*preRolled, 5.0);
        // The file must hold the pre-roll and the take together: with 3.2 s before the press and
        // at least 1 s after it, a length between 4.1 and 5.7 s is accepted.
        EXPECT_GT(seconds, *preRolled + 0.9);
        EXPECT_LT(seconds, *preRolled + 2.5);
        EXPECT_TRUE(hasLine(lines, "monitor handed to the take"));
        // The tone from the file's first second through the press and on.
        for (std::size_t from = 0; from + 48000 <= audio->frames(); from += 48000)
            EXPECT_GE(bestWindow(audio->samples[1], 48000, from, from + 48000, {440}).share, 0.9) << from;
    }
}

} // namespace
