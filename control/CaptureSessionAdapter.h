#pragma once

#include "capture/CaptureSession.h"
#include "control/RecordingSession.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mavolin {

class TakeMarker;

// The one place a capture's failure becomes the words the user reads.
std::string captureErrorText(const CaptureError& error);
SessionError toSessionError(const CaptureError& error);

// A capture session on the sound server as the recorder drives it: its
// completion callbacks (on the capture queue) fulfil futures that the
// recorder's coroutines await on the main thread.
//
// A take (a session with an output file) keeps a marker in markerFolder from
// before its file exists until the file is finished, so that a take cut short
// by a crash is recovered at the next launch (TakeRecovery).
class CaptureSessionAdapter final : public RecordingSession {
public:
    // markerFolder absent: beside the event log.
    explicit CaptureSessionAdapter(std::shared_ptr<LevelMeter> meter, AudioServer& server = audioServer(),
                                   std::optional<std::filesystem::path> markerFolder = std::nullopt);
    ~CaptureSessionAdapter() override;

    void setOnFatalError(FatalErrorHandler handler) override;
    QCoro::Task<std::optional<SessionError>> start(CaptureConfiguration config) override;
    void setPaused(bool paused) override;
    QCoro::Task<TeardownResult> teardown(Discard discard) override;
    QCoro::Task<std::optional<Marker>> addMarker() override;
    void setPreRoll(int seconds) override;
    // Marks the take for recovery and keeps its file crash-safe, as a start does.
    QCoro::Task<HandOverResult> handOver(CaptureConfiguration take, FatalErrorHandler handler) override;

    bool usesProcessTap() const override;
    bool tapTargetIsPlaying() const override;
    SideActivity applicationActivity() const override;
    SideActivity microphoneActivity() const override;

private:
    // A take's recovery marker, made before its file exists.
    void markTake(const CaptureConfiguration& config);

    std::shared_ptr<CaptureSession> session_;
    std::filesystem::path markerFolder_;
    std::unique_ptr<TakeMarker> marker_;
    bool crashSafeM4a_ = false; // the take is an .m4a in fragments until it is finished
};

} // namespace mavolin
