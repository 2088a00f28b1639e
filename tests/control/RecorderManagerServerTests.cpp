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

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
