#include "capture/CaptureError.h"

namespace mavolin {

TapError::TapError(std::string step, std::int32_t status, bool permissionDenied)
    : step_(std::move(step)), status_(status), permissionDenied_(permissionDenied) {
    description_ =
        "Could not " + step_ + " for the application's audio (error " + std::to_string(status_) + ").";
}

CaptureError CaptureError::appNotFound(const std::optional<std::string>& appIdentity) {
    return {Kind::appNotFound, 0,
            (appIdentity ? *appIdentity : std::string("The application")) +
                " is not running anymore. Choose another source."};
}

CaptureError CaptureError::deviceSelectFailed(std::int32_t status) {
    return {Kind::deviceSelectFailed, status,
            "Could not open the audio input device (error " + std::to_string(status) + ")."};
}

CaptureError CaptureError::noSoundServer() {
    return {Kind::noSoundServer, 0, "No sound server is available for application audio."};
}

CaptureError CaptureError::micUnavailable() {
    return {Kind::micUnavailable, 0, "The audio input device is not available."};
}

CaptureError CaptureError::serverFailed(std::string detail) {
    return {Kind::serverFailed, 0, std::move(detail)};
}

CaptureError CaptureError::fromTap(TapError error) {
    CaptureError result(Kind::tap, error.status(), error.description());
    result.tap_ = std::move(error);
    return result;
}

CaptureError CaptureError::fromWriter(WriterError error) {
    CaptureError result(Kind::writer, 0, error.description());
    result.writer_ = std::move(error);
    return result;
}

} // namespace mavolin
