/*
 * Plays sine tones into a sound server, records them through a capture session, and checks the
 * decoded samples for tone, level and timing. The scenarios see the server only through the
 * SessionBackend they are given, which supplies the player arguments and a way to list what is
 * left on it. A take runs in a fixed order: players first, then session start, wait for signal,
 * teardown, and only then decoding the file. Session calls that answer through a callback are
 * turned into blocking ones, so each scenario reads as a straight sequence. Positions are counted
 * in frames at 48000 per second.
 */
#include "tests/capture/SessionScenarios.h"

#include "audio/LevelMeter.h"
#include "capture/CaptureSession.h"
#include "tests/support/BlockingSession.h"
#include "tests/support/DecodedAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

namespace mavolin::testsupport {

namespace fs = std::filesystem;
using testing::bestWindow;
using testing::DecodedAudio;
using testing::decodeFile;
using testing::energyShare;

namespace {

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Records with a fresh session for `length` from the first audible block on,
// and decodes the take back. Counting from the first block, not from the
// start, keeps a slow first block on a loaded machine from shortening the take.
std::optional<DecodedAudio> record(const SessionBackend& backend, const CaptureConfiguration& config,
                                   std::chrono::milliseconds length, bool* usedTap = nullptr) {
    auto meter = std::make_shared<LevelMeter>();
    auto session = CaptureSession::create(meter, backend.server);
    // startBlocking returns an optional error, so a true value here means failure.
    if (startBlocking(*session, config)) {
        ADD_FAILURE() << "the take did not start";
        return std::nullopt;
    }
    // Read while the take is still running, since the session is torn down before this function
    // returns.
    if (usedTap)
        *usedTap = session->usesProcessTap();
    // A non-fatal check: when no audio comes, the take is still torn down below instead of being
    // abandoned while running.
    EXPECT_TRUE(waitUntil([&] { return meter->db() > -40.0f; })) << "no audio reached the take";
    std::this_thread::sleep_for(length);
    if (!std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no))) {
        ADD_FAILURE() << "the take was not saved";
        return std::nullopt;
    }
    return decodeFile(*config.outputPath);
}

// Blocks until the session reports the outcome. The callback refers to a promise on this stack
// frame, which is sound because get() does not return before the callback has set it. The session
// must call back exactly once: with no call this waits forever, and a second set_value would
// throw.
CaptureSession::HandOver handOverBlocking(CaptureSession& session, CaptureConfiguration take) {
    std::promise<CaptureSession::HandOver> done;
    auto result = done.get_future();
    session.handOver(std::move(take), nullptr,
                     [&](CaptureSession::HandOver outcome) { done.set_value(std::move(outcome)); });
    return result.get();
}

// The first break in a sine of `frequency` over [begin, end) that the player
// did not make, or absent: a sample off from what the two before it make it
// (x[n] = 2 cos w x[n-1] - x[n-2]), as a gap or a repeat shifts the phase,
// with no run of exact zeros nearby, which is how a player short of CPU
// leaves its underruns.
std::optional<std::size_t> sineBreak(const std::vector<float>& x, std::size_t begin, std::size_t end,
                                     double frequency) {
    // At 437 Hz this is about 1.99673: an unbroken sine then satisfies the recurrence whatever its
    // amplitude or phase, so neither has to be measured first.
    const double twiceCos = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 48000.0);
    // The recurrence reads two samples back, so the scan cannot begin before index 2; an `end`
    // past the data is cut to its size.
    for (std::size_t i = std::max<std::size_t>(begin, 2); i < std::min(end, x.size()); ++i) {
        const bool broken = std::fabs(double(x[i]) - twiceCos * x[i - 1] + x[i - 2]) > 1e-3;
        // The zero-run check covers 4096 frames centred on the suspect sample, with the start held
        // at 0 near the beginning: a break at 3000 is checked from 952, one at 1000 from 0. A
        // break beside a player's underrun is passed over and the scan goes on.
        if (broken && testing::gapless(x, i > 2048 ? i - 2048 : 0, 4096))
            return i;
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<ChildProcess> SessionBackend::playApplication(const std::vector<std::string>& args,
                                                              const EnvironmentOverrides& environment) const {
    return startTonePlayer(joined(application, args), nullptr, environment);
}

std::unique_ptr<ChildProcess> SessionBackend::playMicrophone(int frequency,
                                                             const EnvironmentOverrides& environment) const {
    return startTonePlayer(joined(microphone, {"--channels", "1", "--frequency", std::to_string(frequency)}),
                           nullptr, environment);
}

CaptureConfiguration takeConfiguration(StereoMixer::Mode mode, std::optional<std::string> app,
                                       std::optional<fs::path> out) {
    // The microphone device is left unset here; scenarios that need a particular one set
    // micDeviceUID afterwards.
    CaptureConfiguration c;
    c.mode = mode;
    c.appIdentity = std::move(app);
    c.outputPath = std::move(out);
    c.preset = FormatPreset::lossless;
    c.title = "test";
    return c;
}

void checkVoipPutsTheMicrophoneLeftAndTheApplicationRight(const SessionBackend& backend,
                                                          const fs::path& dir) {
    auto mic = backend.playMicrophone(660);
    auto app = backend.playApplication({"--app-id", "org.test.Call", "--frequency", "440"});
    auto c = takeConfiguration(StereoMixer::Mode::voip, "org.test.Call", dir / "voip.wav");
    c.micDeviceUID = "test.mic";
    std::optional<DecodedAudio> audio = record(backend, c, std::chrono::milliseconds(1200));
    ASSERT_TRUE(audio);
    // 36000 frames are 0.75 s of the 1.2 s asked for. Being fatal, this also keeps the unsigned
    // subtraction below from wrapping.
    ASSERT_GT(audio->frames(), 36000u);
    const std::size_t end = audio->frames() - 4800; // before the flush's padding
    EXPECT_GE(bestWindow(audio->samples[0], 48000, 0, end, {660}).share, 0.9);
    EXPECT_GE(bestWindow(audio->samples[1], 48000, 0, end, {440}).share, 0.9);
    // The leak checks measure the whole range rather than the best window, so a brief leak
    // elsewhere in the take counts too.
    EXPECT_LT(energyShare(audio->samples[0], 0, end, 440, 48000), 0.01) << "the application on the left";
    EXPECT_LT(energyShare(audio->samples[1], 0, end, 660, 48000), 0.01) << "the microphone on the right";
    // Both sides start together, within the mixer's quarter second.
    auto onset = [](const std::vector<float>& x) {
        // A channel that never exceeds 0.05 gives its own length as the onset.
        return std::size_t(std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 0.05f; }) -
                           x.begin());
    };
    const std::size_t l = onset(audio->samples[0]), r = onset(audio->samples[1]);
    // The smaller onset is taken from the larger because the values are unsigned and a negative
    // difference would wrap.
    EXPECT_LT(l > r ? l - r : r - l, StereoMixer::maxSkewFrames);
}

void checkMicrophoneTakeRecordsTheDefaultInputOnBothChannels(const SessionBackend& backend,
                                                             const fs::path& dir) {
    auto mic = backend.playMicrophone(660);
    bool usedTap = false;
    std::optional<DecodedAudio> audio =
        record(backend, takeConfiguration(StereoMixer::Mode::microphone, std::nullopt, dir / "mic.wav"),
               std::chrono::milliseconds(800), &usedTap);
    EXPECT_FALSE(usedTap);
    ASSERT_TRUE(audio);
    ASSERT_GT(audio->frames(), 24000u);
    const std::size_t end = audio->frames();
    const testing::ToneWindow window = bestWindow(audio->samples[0], 48000, 0, end, {660});
    EXPECT_GE(window.share, 0.9);
    // Exact equality of floats is meant: both channels carry the same microphone signal and the
    // take is lossless.
    EXPECT_EQ(audio->samples[0], audio->samples[1]);
    EXPECT_NEAR(testing::toneLevel(audio->samples[0], window.begin, window.frames, 660, 48000), 0.5, 0.05);
}

void checkPreRollJoinsTheTakeWithoutAGapOrARepeat(const SessionBackend& backend, const fs::path& dir) {
    // No stretch of a few thousand frames holds a whole number of periods of
    // either: a block left out or written twice shows at the joint.
    constexpr int micTone = 661, appTone = 437;
    auto mic = backend.playMicrophone(micTone);
    auto app =
        backend.playApplication({"--app-id", "org.test.Early", "--frequency", std::to_string(appTone)});
    auto meter = std::make_shared<LevelMeter>();
    auto session = CaptureSession::create(meter, backend.server);
    CaptureConfiguration monitor = takeConfiguration(StereoMixer::Mode::voip, "org.test.Early", std::nullopt);
    monitor.micDeviceUID = "test.mic";
    ASSERT_FALSE(startBlocking(*session, monitor));
    CaptureConfiguration take = monitor;
    take.outputPath = dir / "early.wav";
    // A refusal is not an error: both handedOver and error stay unset, and the monitor can still
    // be used for the steps below.
    const CaptureSession::HandOver off = handOverBlocking(*session, take);
    EXPECT_FALSE(off.handedOver || off.error) << "a monitor without a pre-roll has nothing to hand over";

    session->setPreRoll(5); // made while the monitor runs
    ASSERT_TRUE(waitUntil(
        [&] { return session->microphoneActivity().sawSignal && session->applicationActivity().sawSignal; }));
    // What was said before the press: three seconds of both sides heard.
    const auto heardBothFor = [&](std::uint64_t frames) {
        return waitUntil([&] {
            return session->microphoneActivity().frames >= frames &&
                   session->applicationActivity().frames >= frames;
        });
    };
    ASSERT_TRUE(heardBothFor(3 * 48000));
    // Differs from the running monitor only in its application, so the refusal can be put down to
    // that alone. The file must not appear either.
    CaptureConfiguration other = take;
    other.appIdentity = "org.test.Other";
    EXPECT_FALSE(handOverBlocking(*session, other).handedOver);
    EXPECT_FALSE(fs::exists(*take.outputPath));
    const CaptureSession::HandOver handed = handOverBlocking(*session, take);
    ASSERT_TRUE(handed.handedOver) << (handed.error ? handed.error->what() : "refused");
    // A marker just after the press sits after the pre-roll the file begins with.
    std::promise<std::optional<CaptureSession::Marker>> marked;
    auto marker = marked.get_future();
    session->addMarker([&](std::optional<CaptureSession::Marker> m) { marked.set_value(m); });
    const std::optional<CaptureSession::Marker> first = marker.get();
    ASSERT_TRUE(first);
    EXPECT_GE(first->frame, std::int64_t(handed.preRollFrames));
    EXPECT_LT(first->frame, std::int64_t(handed.preRollFrames) + 48000);
    // heardBothFor compares with running totals, so one more second is asked for as the present
    // count plus 48000, and the microphone has to reach that same figure.
    ASSERT_TRUE(heardBothFor(session->applicationActivity().frames + 48000)); // a second of the take
    ASSERT_TRUE(std::holds_alternative<fs::path>(teardownBlocking(*session, Discard::no)));

    const std::optional<DecodedAudio> audio = decodeFile(*take.outputPath);
    ASSERT_TRUE(audio);
    // The pre-roll opens the file, so its length is also the index of the first frame recorded
    // after the hand-over. It must lie between 120000 and 240000 frames: half a second of slack
    // under the three seconds heard, and at most the 5 s set.
    const std::size_t joint = handed.preRollFrames;
    EXPECT_GE(joint, 48000u * 5 / 2);
    EXPECT_LE(joint, 48000u * 5);
    ASSERT_GT(audio->frames(), joint + 24000);
    for (auto [side, tone] : {std::pair{0, micTone}, std::pair{1, appTone}}) {
        SCOPED_TRACE(side == 0 ? "microphone (left)" : "application (right)");
        // A sine of peak 0.5 has an RMS of about 0.35, so a 0.1 s window falls to 0.25 when half
        // of it is silent. The 30 windows end exactly at joint + 24000, which the length check
        // above guarantees is in the file.
        const std::vector<float>& x = audio->samples[std::size_t(side)];
        // The seconds before the press, then the take: the tone all along.
        for (std::size_t at = joint - 48000 * 5 / 2; at < joint + 24000; at += 4800)
            EXPECT_GT(testing::rms(x, at, at + 4800), 0.25) << "at frame " << at;
        EXPECT_EQ(sineBreak(x, joint - 24000, joint + 24000, tone), std::nullopt)
            << "the joint is at " << joint;
    }
}

void expectToneSilenceAndToneAgain(const std::vector<float>& x) {
    std::vector<bool> tone;
    // One flag for each full 50 ms window; a shorter remainder at the end is dropped.
    for (std::size_t i = 0; i + 2400 <= x.size(); i += 2400)
        tone.push_back(testing::rms(x, i, i + 2400) > 0.1);
    auto firstTone = std::find(tone.begin(), tone.end(), true);
    ASSERT_NE(firstTone, tone.end());
    // Both at end() means no gap has been found yet, which the loop tests before it subtracts
    // them.
    auto silence = tone.end(), again = tone.end();
    for (auto at = std::find(firstTone, tone.end(), false); at != tone.end();) {
        auto next = std::find(at, tone.end(), true);
        // Only a silence with tone after it counts, so trailing silence is ignored. With gaps of 2
        // and then 20 windows, the second replaces the first; of two equal gaps the earlier stays.
        if (next != tone.end() && (again == tone.end() || next - at > again - silence))
            silence = at, again = next;
        at = std::find(next, tone.end(), false);
    }
    ASSERT_NE(again, tone.end()) << "the restarted stream was not captured";
    EXPECT_GE(again - silence, 18); // ~1.2 s gap, at least 0.9 s of it silent
    // Turns the window index back into a sample index: window 40 begins at sample 96000.
    const std::size_t lastTone = std::size_t(again - tone.begin()) * 2400;
    EXPECT_GE(bestWindow(x, 48000, lastTone, x.size(), {440}).share, 0.9);
}

void checkFailedStartsLeaveNothing(const SessionBackend& backend, const fs::path& dir, const std::string& app,
                                   const std::vector<FailedStart>& cases) {
    for (const FailedStart& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the session so that it is destroyed after it: the server stays broken
        // until this case's session is gone, and is mended before the next case, even when a fatal
        // check returns early.
        const std::shared_ptr<void> arranged = c.arrange ? c.arrange() : nullptr;
        auto session = CaptureSession::create(std::make_shared<LevelMeter>(), backend.server);
        const fs::path file = dir / "failed.wav";
        auto configuration = takeConfiguration(c.mode, app, file);
        configuration.micDeviceUID = c.microphone;
        std::optional<CaptureError> error = startBlocking(*session, configuration);
        // Fatal because the error is dereferenced next; it ends the whole function, so later cases
        // do not run.
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error) << "failed with: " << error->what() << "; expected: " << c.error.what();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(session->usesProcessTap());
        // Checked while the session object still exists, so the failed start itself must have
        // cleaned up, not the destructor.
        EXPECT_EQ(backend.leftovers(), "");
    }
}

} // namespace mavolin::testsupport
