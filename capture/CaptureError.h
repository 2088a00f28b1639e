#pragma once

#include "audio/WriterError.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace mavolin {

// The process tap's failures; description() is the text shown to the user.
class TapError : public std::exception {
public:
    // The steps of ProcessTapCapture::start, in the order it can fail at them.
    static constexpr const char* createTap = "create the audio tap";
    static constexpr const char* readFormat = "read the tap format";
    static constexpr const char* findClock = "find an output device to clock";
    static constexpr const char* createDevice = "create the capture device";
    static constexpr const char* openDevice = "open the capture device";
    static constexpr const char* startCapturing = "start capturing";

    // `status`: the sound server's error code (a negative errno value);
    // `permissionDenied`: the backend, which knows its server's words for a
    // refusal, read it as one.
    static TapError step(std::string stepText, std::int32_t status, bool permissionDenied = false) {
        return {std::move(stepText), status, permissionDenied};
    }

    const std::string& stepText() const { return step_; }
    std::int32_t status() const { return status_; }
    bool permissionDenied() const { return permissionDenied_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const TapError& other) const {
        return step_ == other.step_ && status_ == other.status_ &&
               permissionDenied_ == other.permissionDenied_;
    }

private:
    TapError(std::string step, std::int32_t status, bool permissionDenied);

    std::string step_;
    std::int32_t status_;
    bool permissionDenied_;
    std::string description_;
};

// Everything a capture session can fail with: its own cases, and the tap's and
// the file writer's errors passed through unchanged. description() is the text
// shown to the user.
class CaptureError : public std::exception {
public:
    enum class Kind {
        appNotFound,        // the application plays nothing the capture could follow it by
        deviceSelectFailed, // payload: the server's status
        noSoundServer,      // no sound server answers for application audio
        micUnavailable,
        serverFailed, // the sound server refused a request or dropped a stream or the connection
        tap,          // tapError()
        writer,       // writerError()
    };

    static CaptureError appNotFound(const std::optional<std::string>& appIdentity);
    static CaptureError deviceSelectFailed(std::int32_t status);
    static CaptureError noSoundServer();
    static CaptureError micUnavailable();
    // `detail`: a short sentence of what went wrong, shown as it stands.
    static CaptureError serverFailed(std::string detail);
    static CaptureError fromTap(TapError error);
    static CaptureError fromWriter(WriterError error);

    Kind kind() const { return kind_; }
    // deviceSelectFailed's status; the tap's for tap errors.
    std::int32_t status() const { return status_; }
    // The sound server refused us the applications' audio: a permission the
    // user can grant, not a fault.
    bool permissionDenied() const { return tap_ && tap_->permissionDenied(); }
    const std::optional<TapError>& tapError() const { return tap_; }
    const std::optional<WriterError>& writerError() const { return writer_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CaptureError(Kind kind, std::int32_t status, std::string description)
        : kind_(kind), status_(status), description_(std::move(description)) {}

    Kind kind_;
    std::int32_t status_ = 0;
    std::optional<TapError> tap_;
    std::optional<WriterError> writer_;
    std::string description_;
};

} // namespace mavolin
