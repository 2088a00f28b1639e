// The checks of a take's silent sides against the private server of
// scripts/pw-harness.sh: tone players that play zeros, pause or leave the
// virtual microphone silent, and the notices the recorder raises for them.
#include "tests/control/ManagerTestSupport.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include "capture/AudioServer.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

using namespace mavolin;
using namespace mavolin::testing;
using State = AudioRecorderManager::State;

namespace {

// The recorder on the private server with quick silence checks, and the
// takes of one source whose notices the tests follow.
class SilenceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        logFile_ = prepareServerTest(dir_);
        ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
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
        env.oneSidedQuiet = oneSidedQuiet_;
        env.makeSession = [this](std::shared_ptr<LevelMeter> meter) {
            session_ = captureSessionFactory()(std::move(meter));
            return session_;
        };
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
    double oneSidedQuiet_ = 20.0;
    std::shared_ptr<RecordingSession> session_; // the take's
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

// A call whose microphone falls quiet (its player stops) while the other
// party goes on: the one-sided notice and flag once it has been quiet for
// the time given, here 1 s, both gone when it sounds again.
TEST_F(SilenceServerTest, ACallWhoseMicrophoneFallsQuietIsOneSidedUntilItSoundsAgain) {
    auto call = testsupport::startTonePlayer(
        {"--frequency", "440", "--app-id", "org.mavolin.test.Call", "--name", "Call"});
    ASSERT_TRUE(call);
    auto microphone =
        testsupport::startTonePlayer({"--mic", "test.mic", "--channels", "1", "--frequency", "660"});
    ASSERT_TRUE(microphone);
    oneSidedQuiet_ = 1.0;
    startTake(QStringLiteral("app:org.mavolin.test.Call"), true);
    ASSERT_TRUE(runUntil([&] { return session_->microphoneActivity().framesAtLastSound > 0; }, 8000))
        << dumpLog(logFile_);
    EXPECT_FALSE(manager_->status().oneSidedCall());

    microphone->signal(SIGUSR1); // stops playing into the microphone
    ASSERT_TRUE(microphone->waitForLine("paused"));
    ASSERT_TRUE(noticeBecomes(QStringLiteral("The microphone has been silent for 1 s.")))
        << dumpLog(logFile_);
    EXPECT_TRUE(manager_->status().oneSidedCall());
    microphone->signal(SIGUSR1);
    ASSERT_TRUE(microphone->waitForLine("resumed"));
    EXPECT_TRUE(noticeBecomes(std::nullopt)) << dumpLog(logFile_);
    EXPECT_FALSE(manager_->status().oneSidedCall());
    EXPECT_TRUE(stopTake());

    const std::vector<std::string> lines = logMessages(logFile_);
    EXPECT_TRUE(
        hasLine(lines, "voip: microphone quiet (below -60 dBFS) for ", " while the application sounds"))
        << dumpLog(logFile_);
    EXPECT_TRUE(hasLine(lines, "voip: microphone sounds again after ", " quiet")) << dumpLog(logFile_);
    EXPECT_TRUE(presenter_->titles.empty());
}

} // namespace
