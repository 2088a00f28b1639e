/*
 * Builds the error values a capture reports, each with the one-line text that what() returns. A
 * factory picks the kind through the private constructor, fills the fields that kind uses and
 * calls summarize() last, because the text is composed from those fields and not refreshed later.
 * Fields a kind does not set keep their defaults from the class, so side() or status() says
 * something only for the kinds that fill it.
 */
#include "capture/CaptureError.h"

namespace mavolin {

// Returns string literals, so the pointer stays valid for the whole run. The phrases have to read
// on after "could not ", which is where summarize() puts them.
const char* stepText(CaptureError::Step step) {
    using Step = CaptureError::Step;
    switch (step) {
    case Step::reachServer:
        return "reach the sound server";
    case Step::createNode:
        return "create the capture node";
    case Step::startNode:
        return "start the capture node";
    case Step::findOutput:
        return "find an output device";
    case Step::createPorts:
        return "create the capture node's ports";
    case Step::linkNode:
        return "link the capture node";
    case Step::openRecordStream:
        return "open a record stream";
    case Step::openInputDevice:
        return "open the audio input device";
    case Step::startInputDevice:
        return "start the audio input device";
    }
    // Each named step returns above; this serves only a value outside the enumerators.
    return "start the capture";
}

CaptureError CaptureError::appNotFound(std::optional<std::string> appIdentity) {
    CaptureError error(Kind::appNotFound);
    error.appIdentity_ = std::move(appIdentity);
    error.summarize();
    return error;
}

CaptureError CaptureError::noSoundServer() {
    CaptureError error(Kind::noSoundServer);
    error.summarize();
    return error;
}

CaptureError CaptureError::micUnavailable() {
    CaptureError error(Kind::micUnavailable);
    error.summarize();
    return error;
}

// For example, microphone, openInputDevice, -13 and true give "microphone capture: could not open
// the audio input device (error -13, refused)".
CaptureError CaptureError::failedAt(Side side, Step step, std::int32_t status, bool permissionDenied) {
    CaptureError error(Kind::step);
    error.side_ = side;
    error.step_ = step;
    error.status_ = status;
    error.permissionDenied_ = permissionDenied;
    error.summarize();
    return error;
}

CaptureError CaptureError::alreadyStarted() {
    CaptureError error(Kind::alreadyStarted);
    error.summarize();
    return error;
}

CaptureError CaptureError::startFailed(std::string detail) {
    CaptureError error(Kind::startFailed);
    error.detail_ = std::move(detail);
    error.summarize();
    return error;
}

CaptureError CaptureError::connectionLost() {
    CaptureError error(Kind::connectionLost);
    error.summarize();
    return error;
}

CaptureError CaptureError::streamEnded(Side side, std::string serverWords) {
    CaptureError error(Kind::streamEnded);
    error.side_ = side;
    error.detail_ = std::move(serverWords);
    error.summarize();
    return error;
}

CaptureError CaptureError::fromWriter(WriterError writerError) {
    CaptureError error(Kind::writer);
    // Must be set before summarize(), which dereferences writer_ unchecked for this kind.
    error.writer_ = std::move(writerError);
    error.summarize();
    return error;
}

bool CaptureError::operator==(const CaptureError& other) const {
    // Compares all fields whatever the kind, which works because unused ones hold equal defaults.
    // summary_ is left out: it follows entirely from the others.
    return kind_ == other.kind_ && side_ == other.side_ && step_ == other.step_ && status_ == other.status_ &&
           permissionDenied_ == other.permissionDenied_ && appIdentity_ == other.appIdentity_ &&
           detail_ == other.detail_ && writer_ == other.writer_;
}

void CaptureError::summarize() {
    const std::string side = side_ == Side::application ? "application capture" : "microphone capture";
    switch (kind_) {
    case Kind::appNotFound:
        summary_ = "application not found: " + appIdentity_.value_or("(none)");
        break;
    case Kind::noSoundServer:
        summary_ = "no sound server";
        break;
    case Kind::micUnavailable:
        summary_ = "no usable input device";
        break;
    case Kind::step:
        summary_ = side + ": could not " + stepText(step_) + " (error " + std::to_string(status_) +
                   (permissionDenied_ ? ", refused)" : ")");
        break;
    case Kind::alreadyStarted:
        summary_ = "capture already started";
        break;
    case Kind::startFailed:
        summary_ = "capture start failed: " + detail_;
        break;
    case Kind::connectionLost:
        summary_ = "sound server connection lost";
        break;
    case Kind::streamEnded:
        // An empty reason is replaced in the text alone; detail() still returns "".
        summary_ = side + " ended by the server: " + (detail_.empty() ? "(no reason given)" : detail_);
        break;
    case Kind::writer:
        summary_ = writer_->description();
        break;
    }
}

} // namespace mavolin
