// A real take through the recorder against the private server of
// scripts/pw-harness.sh: a test application plays a tone, the manager
// monitors it, records it into a file and brings the monitor back.
#include "tests/control/ManagerTestSupport.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include "capture/AudioServer.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

using namespace mavolin;
using namespace mavolin::testing;
using State = AudioRecorderManager::State;

namespace {

// Records what would have been shown, so a run never blocks on an alert.
class RecordingPresenter final : public AlertPresenter {
public:
    int runWarning(const QString& title, const QString&, const QStringList&) override {
        titles.push_back(title);
        return 1;
    }
    std::vector<QString> titles;
};

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix,
             const std::string& suffix = {}) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0 && line.size() >= suffix.size() &&
               line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

std::string dumpLog(const std::string& file) {
    std::string text = "\nlog:\n";
    for (const auto& line : logMessages(file))
        text += "  " + line + "\n";
    return text;
}

TEST(RecorderManagerServerTest, RecordsATestApplicationIntoAPlayableFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Desktop entries of this machine must not decide identities here.
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    qputenv("XDG_DATA_DIRS", dir.filePath("data").toUtf8());
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    const std::string logFile = dir.filePath("events.log").toStdString();
    RLog::restartForTesting(logFile);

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
    ASSERT_TRUE(runUntil([&] { return manager.meter()->db() > -20; }, 3000)) << "the monitor meters the tone";

    manager.start(settings, catalog);
    ASSERT_TRUE(runUntil([&] { return manager.state() != State::starting; }, 8000));
    ASSERT_EQ(manager.state(), State::recording)
        << manager.errorMessage().value_or(QString()).toStdString() << dumpLog(logFile);
    EXPECT_FALSE(manager.isMonitoring());
    ASSERT_TRUE(runUntil([&] { return manager.elapsed() >= 1.5; }, 5000));
    manager.stop();
    ASSERT_TRUE(runUntil([&] { return manager.state() == State::idle; }, 5000));
    ASSERT_FALSE(manager.errorMessage()) << manager.errorMessage()->toStdString();
    ASSERT_EQ(manager.lastRecordingPath(), dir.filePath("out/Manager take.wav"));
    EXPECT_TRUE(runUntil([&] { return manager.isMonitoring(); }, 8000))
        << "the monitor comes back" << dumpLog(logFile);
    EXPECT_TRUE(presenter->titles.empty());
    QSettings store(settings.storeFile(), QSettings::IniFormat);
    EXPECT_TRUE(store.value(AudioRecorderManager::kAudioCaptureConfirmedKey, false).toBool());

    auto audio = decodeFile(manager.lastRecordingPath()->toStdString());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_GT(audio->frames(), std::size_t(48000 * 1.3));
    // The tap hears the application from the moment its links exist, a little
    // before the take counts time.
    EXPECT_LT(audio->frames(), std::size_t(48000 * 6));
    const std::size_t from = audio->frames() / 4, to = audio->frames() * 3 / 4;
    for (const auto& channel : audio->samples) {
        const ToneWindow window = bestWindow(channel, 48000, from, to, {440});
        EXPECT_GE(window.share, 0.9);
        EXPECT_NEAR(toneLevel(channel, window.begin, window.frames, 440, 48000), 0.5, 0.1);
    }

    auto lines = logMessages(logFile);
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
    runUntil([] { return false; }, 200); // the monitor's teardown finishes
}

// The recorder on the private server with quick silence checks, and the
// takes of one source whose notices the tests follow.
class SilenceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
        qputenv("XDG_DATA_DIRS", dir_.filePath("data").toUtf8());
        ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
        logFile_ = dir_.filePath("events.log").toStdString();
        RLog::restartForTesting(logFile_);
        settings_.setOutputFolder(dir_.filePath("out"));
        settings_.setPreset(FormatPreset::lossless);
    }

    // Selects `sourceID` once the catalog lists it, and records it.
    void startTake(const QString& sourceID, bool voip) {
        ASSERT_TRUE(runUntil([&] {
            QCoro::waitFor(catalog_.refresh());
            return catalog_.source(sourceID).has_value();
        }));
        name_ = catalog_.source(sourceID)->name;
        settings_.setSelectedSourceID(sourceID);
        settings_.setVoipEnabled(voip);
        AudioRecorderManager::Environment env;
        env.permissions = std::make_shared<SystemPermissionGate>(presenter_);
        env.revealFile = [](const QString&) {};
        env.verifyDelay = 0.5;
        env.verifyInterval = 0.2;
        manager_ = std::make_unique<AudioRecorderManager>(env);
        manager_->setSettings(&settings_);
        manager_->setCatalog(&catalog_);
        manager_->start(settings_, catalog_);
        ASSERT_TRUE(runUntil([&] { return manager_->state() != State::starting; }, 8000));
        ASSERT_EQ(manager_->state(), State::recording) << dumpLog(logFile_);
    }

    bool noticeBecomes(const std::optional<QString>& notice) {
        return runUntil([&] { return manager_->notice() == notice; }, 8000);
    }

    // Records half a second more, stops the take and decodes its file.
    std::optional<DecodedAudio> stopTake() {
        const double until = manager_->elapsed() + 0.5;
        runUntil([&] { return manager_->elapsed() >= until; }, 8000);
        manager_->stop();
        if (!runUntil([&] { return manager_->state() == State::idle; }, 8000) ||
            !manager_->lastRecordingPath())
            return std::nullopt;
        return decodeFile(manager_->lastRecordingPath()->toStdString());
    }

    QTemporaryDir dir_;
    std::string logFile_;
    RecorderSettings settings_{dir_.filePath("settings.ini"), dir_.filePath("former.ini")};
    SourceCatalog catalog_;
    std::shared_ptr<RecordingPresenter> presenter_ = std::make_shared<RecordingPresenter>();
    std::unique_ptr<AudioRecorderManager> manager_;
    QString name_;
};

// An application whose stream runs but carries only digital zeros (as a
// browser's does while nobody speaks): a notice, never an alert, until sound
// arrives, here from a second stream of the same application.
TEST_F(SilenceServerTest, ApplicationPlayingZerosIsNoticedWithoutAnAlertUntilSoundArrives) {
    auto zeros = testsupport::startTonePlayer(
        {"--amplitude", "0", "--app-id", "org.mavolin.test.Quiet", "--name", "Quiet"});
    ASSERT_TRUE(zeros);
    startTake(QStringLiteral("app:org.mavolin.test.Quiet"), false);
    ASSERT_TRUE(noticeBecomes(QStringLiteral("No sound is reaching MAVOLIN from %1.").arg(name_)))
        << dumpLog(logFile_);
    EXPECT_TRUE(presenter_->titles.empty());
    EXPECT_TRUE(hasLine(logMessages(logFile_), "take: only digital silence from " + name_.toStdString()));

    auto tone = testsupport::startTonePlayer(
        {"--frequency", "440", "--app-id", "org.mavolin.test.Quiet", "--name", "Quiet"});
    ASSERT_TRUE(tone);
    EXPECT_TRUE(noticeBecomes(std::nullopt)) << dumpLog(logFile_);
    const auto audio = stopTake();
    ASSERT_TRUE(audio);
    EXPECT_TRUE(presenter_->titles.empty());
    EXPECT_GE(bestWindow(audio->samples[1], 48000, 0, audio->frames(), {440}).share, 0.9);
}

// Paused at the start: "not playing" until it plays and is heard.
TEST_F(SilenceServerTest, PausedApplicationIsNotPlayingUntilItPlays) {
    auto player = testsupport::startTonePlayer({"--frequency", "440", "--app-id", "org.mavolin.test.Paused",
                                                "--name", "Paused", "--pause-after", "0.1"});
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->waitForLine("paused"));
    startTake(QStringLiteral("app:org.mavolin.test.Paused"), false);
    ASSERT_TRUE(noticeBecomes(QStringLiteral("%1 is not playing.").arg(name_))) << dumpLog(logFile_);
    player->signal(SIGUSR1); // resume
    ASSERT_TRUE(player->waitForLine("resumed"));
    EXPECT_TRUE(noticeBecomes(std::nullopt)) << dumpLog(logFile_);
    EXPECT_TRUE(stopTake());
    EXPECT_TRUE(presenter_->titles.empty());
}

// A call whose microphone carries nothing: the virtual microphone has no
// player until the notice is up, then its tone clears it.
TEST_F(SilenceServerTest, SilentMicrophoneOfACallIsNoticedUntilItSounds) {
    auto call = testsupport::startTonePlayer(
        {"--frequency", "440", "--app-id", "org.mavolin.test.Call", "--name", "Call"});
    ASSERT_TRUE(call);
    startTake(QStringLiteral("app:org.mavolin.test.Call"), true);
    ASSERT_TRUE(noticeBecomes(QStringLiteral("The microphone is silent."))) << dumpLog(logFile_);
    auto microphone =
        testsupport::startTonePlayer({"--mic", "test.mic", "--channels", "1", "--frequency", "660"});
    ASSERT_TRUE(microphone);
    EXPECT_TRUE(noticeBecomes(std::nullopt)) << dumpLog(logFile_);
    const auto audio = stopTake();
    ASSERT_TRUE(audio);
    EXPECT_GE(bestWindow(audio->samples[0], 48000, 0, audio->frames(), {660}).share, 0.9);
    EXPECT_GE(bestWindow(audio->samples[1], 48000, 0, audio->frames(), {440}).share, 0.9);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
