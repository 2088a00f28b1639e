/*
 * Records the sound of one application by handing the audio server a stream filter and a ring that
 * the server's thread fills and the owner drains. start() builds the filter and publishes the
 * capture, and stop() saves the final figures before it takes the capture down. The diagnostics
 * read either the live capture or those saved figures, so statsLock_ covers every swap of
 * capture_.
 */
#include "capture/ProcessTapCapture.h"

#include "identity/ApplicationIdentity.h"

namespace mavolin {

ProcessTapCapture::ProcessTapCapture(std::optional<std::string> appIdentity, std::optional<std::int32_t> pid,
                                     AudioServer& server)
    : appIdentity_(std::move(appIdentity)), pid_(pid), server_(server), tree_(AudioProcesses::procTree()) {}

ProcessTapCapture::~ProcessTapCapture() {
    stop();
}

void ProcessTapCapture::start() {
    ApplicationCaptureRequest request;
    // Captures copies, not this, so the filter holds its own identity, pid and tree wherever the
    // server keeps it.
    request.selects = [appIdentity = appIdentity_, pid = pid_, tree = tree_](const AudioNode& stream) {
        return AudioProcesses::belongsTo(AudioProcesses::process(stream), appIdentity, pid, tree);
    };
    request.group = group_;
    CaptureCallbacks callbacks;
    callbacks.ring = &feed_.ring(); // the server's thread writes into it, nothing more
    callbacks.failed = [this](const CaptureFailure& failure) {
        if (onStreamFailed_)
            onStreamFailed_(CaptureError::streamEnded(CaptureError::Side::application, failure.message));
    };
    // Waits for the server without statsLock_, so readers on other threads get lastStats_
    // meanwhile instead of blocking.
    std::unique_ptr<ApplicationCapture> capture = server_.captureApplications(request, std::move(callbacks));
    std::lock_guard lock(statsLock_);
    capture_ = std::move(capture);
}

void ProcessTapCapture::stop() {
    if (!capture_)
        return;
    ApplicationCaptureStats last = capture_->stats();
    // A stopped capture has no connections, so linkCount() answers 0 while the cycle count
    // survives.
    last.connections = 0;
    std::unique_ptr<ApplicationCapture> capture;
    {
        std::lock_guard lock(statsLock_);
        lastStats_ = last;
        capture = std::move(capture_);
    }
    capture.reset(); // outside the lock: it waits for the server
}

ApplicationCaptureStats ProcessTapCapture::stats() const {
    std::lock_guard lock(statsLock_);
    return capture_ ? capture_->stats() : lastStats_;
}

std::optional<std::uint32_t> ProcessTapCapture::clockId() const {
    std::lock_guard lock(statsLock_);
    return capture_ ? capture_->clockId() : std::nullopt;
}

std::uint64_t ProcessTapCapture::ioCycles() const {
    return stats().cycles;
}

int ProcessTapCapture::lastInputBufferCount() const {
    return stats().inputPlanes;
}

std::size_t ProcessTapCapture::linkCount() const {
    return stats().connections;
}

bool ProcessTapCapture::targetIsPlaying() const {
    return AudioProcesses::isRunningOutput(appIdentity_, pid_, server_);
}

} // namespace mavolin
