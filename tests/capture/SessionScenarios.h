#pragma once

// Takes that must come out the same whichever sound server the session runs
// on. Each backend's session tests call them with its own server: the
// PipeWire tests under scripts/pw-harness.sh, the PulseAudio ones under
// scripts/pa-harness.sh (both with a default input "test.mic").

#include "capture/AudioServer.h"
#include "capture/CaptureConfiguration.h"
#include "capture/CaptureError.h"
#include "tests/support/ServerTestSupport.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavolin::testsupport {

// A sound server as the session tests drive it.
struct SessionBackend {
    AudioServer& server;
    // Tone-player arguments that make it play as an application of this server.
    std::vector<std::string> application;
    // Tone-player arguments that make it play into the microphone "test.mic".
    std::vector<std::string> microphone;
    // What of ours the server still has (streams, nodes, modules); empty for nothing.
    std::function<std::string()> leftovers;

    // A player of `args` (its tone, its identity) as an application.
    std::unique_ptr<ChildProcess> playApplication(const std::vector<std::string>& args,
                                                  const EnvironmentOverrides& environment = {}) const;
    // A mono player of `frequency` into the microphone.
    std::unique_ptr<ChildProcess> playMicrophone(int frequency,
                                                 const EnvironmentOverrides& environment = {}) const;
};

// A lossless take (exact samples to check) of `app` into `out`, or a monitor without `out`.
CaptureConfiguration takeConfiguration(StereoMixer::Mode mode, std::optional<std::string> app,
                                       std::optional<std::filesystem::path> out);

// The microphone (660 Hz) on the left, the application (440 Hz) on the right,
// neither leaking into the other side, and both starting together.
void checkVoipPutsTheMicrophoneLeftAndTheApplicationRight(const SessionBackend& backend,
                                                          const std::filesystem::path& dir);

// A microphone take of the default input: its 660 Hz at its level, the same on both channels.
void checkMicrophoneTakeRecordsTheDefaultInputOnBothChannels(const SessionBackend& backend,
                                                             const std::filesystem::path& dir);

// A VoIP monitor with a pre-roll of 5 s, running ~3 s on a microphone tone and
// an application tone, handed over to a take: the file begins with those
// seconds of both tones and goes on across the hand-over with no gap and no
// repeat. Without a pre-roll, or for another application, nothing is handed
// over and the monitor runs on.
void checkPreRollJoinsTheTakeWithoutAGapOrARepeat(const SessionBackend& backend,
                                                  const std::filesystem::path& dir);

// A take of an application that restarted after a gap of about 1.2 s: in 50 ms
// windows, tone, then at least 0.9 s of silence, then the 440 Hz tone again.
// A player short of CPU leaves short gaps of its own: the restart's gap is the
// longest silence between tones.
void expectToneSilenceAndToneAgain(const std::vector<float>& x);

// A start that must fail, and with what.
struct FailedStart {
    const char* what;
    StereoMixer::Mode mode;
    std::optional<std::string> microphone; // the device asked for; absent: the default input
    CaptureError error;
    // Breaks the server for this case; what it returns mends it when released.
    std::function<std::shared_ptr<void>()> arrange = {};
};
// Each start fails with its error, and leaves no file and nothing running.
void checkFailedStartsLeaveNothing(const SessionBackend& backend, const std::filesystem::path& dir,
                                   const std::string& app, const std::vector<FailedStart>& cases);

} // namespace mavolin::testsupport
