// A hundred short VoIP takes through the recorder on the private server of
// scripts/pw-harness.sh, as a person makes them in the window: the monitor
// meters the call, RECORD retires it and starts the take, STOP brings it
// back. An application plays 440 Hz, the virtual microphone 660 Hz, and every
// file must carry both, each on its own side. Labelled "stress": it runs for
// minutes, so it is run on purpose, not in every test run.
//
//   ctest --test-dir build -L stress --output-on-failure
//   MAVOLIN_STRESS_TAKES=20 narrows the loop.
#include "tests/control/ManagerTestSupport.h"
#include "tests/support/DecodedAudio.h"
#include "tests/support/ServerTestSupport.h"

#include "capture/AudioServer.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "sources/SourceCatalog.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace mavolin;
using namespace mavolin::testing;
using State = AudioRecorderManager::State;

namespace {

// Whether `channel` holds `frequency` as its tone in the second half of the
// take, where every side has long started whatever the start's order.
bool carries(const std::vector<float>& channel, double frequency) {
    if (channel.size() < 9600)
        return false;
    const std::size_t end = channel.size() - 4800; // before the flush's padding
    return bestWindow(channel, 48000, channel.size() / 2, end, {frequency}).share >= 0.9;
}

int takesToRun() {
    const char* text = std::getenv("MAVOLIN_STRESS_TAKES");
    const std::optional<int> takes = text ? wholeNumber<int>(text) : std::nullopt;
    return takes && *takes > 0 ? *takes : 100;
}

TEST(VoipStressTest, EveryTakeCarriesTheMicrophoneLeftAndTheApplicationRight) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string logFile = prepareServerTest(dir);
    ASSERT_TRUE(audioServer().snapshot()) << "no PipeWire server: start scripts/pw-harness.sh first";

    auto microphone =
        testsupport::startTonePlayer({"--mic", "test.mic", "--channels", "1", "--frequency", "660"});
    ASSERT_TRUE(microphone);
    auto call = testsupport::startTonePlayer(
        {"--frequency", "440", "--app-id", "org.mavolin.test.Call", "--name", "Call"});
    ASSERT_TRUE(call);
    const QString sourceID = QStringLiteral("app:org.mavolin.test.Call");

    RecorderSettings settings(dir.filePath("settings.ini"), dir.filePath("former.ini"));
    settings.setOutputFolder(dir.filePath("out"));
    settings.setPreset(FormatPreset::lossless);
    settings.setVoipEnabled(true);
    settings.setSelectedSourceID(sourceID);
    SourceCatalog catalog;
    ASSERT_TRUE(runUntil([&] {
        QCoro::waitFor(catalog.refresh());
        return catalog.source(sourceID).has_value();
    }));

    AudioRecorderManager::Environment env; // the server's own permissions
    env.revealFile = [](const QString&) {};
    AudioRecorderManager manager(env);
    manager.setSettings(&settings);
    manager.setCatalog(&catalog);
    manager.updateMonitoring();
    ASSERT_TRUE(runUntil([&] { return manager.isMonitoring(); }, 8000));

    const int takes = takesToRun();
    int audible = 0;
    std::string failures;
    for (int take = 1; take <= takes; ++take) {
        // RECORD pressed at a different moment of the monitor's return each
        // time: while its start is still on its way, as it comes up, after.
        runUntil([] { return false; }, (take % 6) * 40);
        settings.setClipTitle(QStringLiteral("take %1").arg(take, 3, 10, QLatin1Char('0')));
        manager.start(settings, catalog);
        ASSERT_TRUE(runUntil([&] { return manager.state() != State::starting; }, 8000));
        ASSERT_EQ(manager.state(), State::recording)
            << "take " << take << ": " << manager.errorMessage().value_or(QString()).toStdString();
        ASSERT_TRUE(runUntil([&] { return manager.elapsed() >= 0.8; }, 8000));
        manager.stop();
        ASSERT_TRUE(runUntil([&] { return manager.state() == State::idle; }, 8000));
        ASSERT_FALSE(manager.errorMessage()) << manager.errorMessage()->toStdString();
        ASSERT_TRUE(manager.lastRecordingPath());

        const auto audio = decodeFile(manager.lastRecordingPath()->toStdString());
        ASSERT_TRUE(audio) << "take " << take;
        ASSERT_EQ(audio->channels, 2);
        const bool left = carries(audio->samples[0], 660), right = carries(audio->samples[1], 440);
        if (left && right)
            ++audible;
        else
            failures +=
                " " + std::to_string(take) + (left ? "" : "(microphone)") + (right ? "" : "(application)");
    }
    std::printf("both sides audible in %d of %d takes\n", audible, takes);
    EXPECT_EQ(audible, takes) << "silent sides in takes" << failures;
}

} // namespace
