#pragma once

#include "capture/CaptureSession.h"
#include "control/RecordingSession.h"

#include <memory>

namespace mavolin {

// A capture session on the sound server as the recorder drives it: its
// completion callbacks (on the capture queue) fulfil futures that the
// recorder's coroutines await on the main thread.
class CaptureSessionAdapter final : public RecordingSession {
public:
    explicit CaptureSessionAdapter(std::shared_ptr<LevelMeter> meter, AudioServer& server = audioServer());

    void setOnFatalError(FatalErrorHandler handler) override;
    QCoro::Task<std::optional<SessionError>> start(SessionConfiguration config) override;
    void setPaused(bool paused) override;
    QCoro::Task<TeardownResult> teardown(Discard discard) override;

    bool usesProcessTap() const override;
    bool tapSawSignal() const override;
    bool tapTargetIsPlaying() const override;

    static SessionError toSessionError(const CaptureError& error);
    static SessionError toSessionError(const WriterError& error);

private:
    std::shared_ptr<CaptureSession> session_;
};

} // namespace mavolin
