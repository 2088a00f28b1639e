#pragma once

#include "audio/WriterError.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace mavolin {

// Everything a capture can fail with, as it leaves capture/. It says what
// went wrong, not how the user is told: control/ words it, in one place.
class CaptureError : public std::exception {
public:
    enum class Kind {
        appNotFound,    // the application plays nothing the capture could follow it by
        noSoundServer,  // no sound server answers for application audio
        micUnavailable, // no input device to record, or none with a usable format
        step,           // a step of starting a capture failed: step(), status(), permissionDenied()
        alreadyStarted, // a second start of one session
        startFailed,    // the start broke off for a reason of our own: detail()
        connectionLost, // the connection to the sound server went during the capture
        streamEnded,    // the server ended one side of a running capture: side(), detail()
        writer,         // writerError()
    };

    // Which capture a step or an ended stream belongs to.
    enum class Side { application, microphone };

    // What the backends do to start a capture, each a step that can fail.
    enum class Step {
        reachServer,      // talk to the sound server at all
        createNode,       // make our capture node (PipeWire)
        startNode,        // have the server set the node up and keep it running
        findOutput,       // find the output device that drives the application's streams
        createPorts,      // wait for the node's input ports (PipeWire)
        linkNode,         // link the application's streams into our node (PipeWire)
        openRecordStream, // record one of the application's streams (PulseAudio)
        openInputDevice,  // open a stream on the input device
        startInputDevice, // have the input device's stream deliver
    };

    static CaptureError appNotFound(std::optional<std::string> appIdentity);
    static CaptureError noSoundServer();
    static CaptureError micUnavailable();
    // `status`: the server's error code (a negative errno value);
    // `permissionDenied`: the backend, which knows its server's words for a
    // refusal, read it as one.
    static CaptureError failedAt(Side side, Step step, std::int32_t status, bool permissionDenied = false);
    static CaptureError alreadyStarted();
    // `detail`: what broke off the start, in the words of whatever threw.
    static CaptureError startFailed(std::string detail);
    static CaptureError connectionLost();
    // `serverWords`: why the server ended the stream; "" when it gave no reason.
    static CaptureError streamEnded(Side side, std::string serverWords);
    static CaptureError fromWriter(WriterError error);

    Kind kind() const { return kind_; }
    Side side() const { return side_; }
    Step step() const { return step_; }
    std::int32_t status() const { return status_; }
    // The sound server refused us: a permission the user can grant, not a fault.
    bool permissionDenied() const { return permissionDenied_; }
    // appNotFound's application; startFailed's and streamEnded's words.
    const std::optional<std::string>& appIdentity() const { return appIdentity_; }
    const std::string& detail() const { return detail_; }
    const std::optional<WriterError>& writerError() const { return writer_; }

    // For logs and test output only: the user's text is made in control/.
    const char* what() const noexcept override { return summary_.c_str(); }

    bool operator==(const CaptureError& other) const;

private:
    explicit CaptureError(Kind kind) : kind_(kind) {}
    void summarize();

    Kind kind_;
    Side side_ = Side::application;
    Step step_ = Step::reachServer;
    std::int32_t status_ = 0;
    bool permissionDenied_ = false;
    std::optional<std::string> appIdentity_;
    std::string detail_;
    std::optional<WriterError> writer_;
    std::string summary_;
};

// The verb phrase of a step, as the user's text and the logs put it.
const char* stepText(CaptureError::Step step);

} // namespace mavolin
