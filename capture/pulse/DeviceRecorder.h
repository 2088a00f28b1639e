#pragma once

#include "audio/SampleRing.h"
#include "capture/pulse/PulseContext.h"
#include "capture/pulse/RecordStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mavolin::pulse {

// Records one PulseAudio source (a microphone, a line input, a virtual
// source) in its own rate and channels, as 32-bit float, straight into the
// owner's ring: libpulse's thread writes each block there.
//
// Threads: start() and stop() on the owner's thread, never the main one.
// `ended` runs on libpulse's thread, at most once, when the source or the
// connection goes after start() returned, and must only post.
class DeviceRecorder {
public:
    using Ended = CaptureEnded;

    struct Request {
        std::string name;           // our stream's name, as mixers show it
        std::string device;         // the source's name; "": the default source
        bool followDefault = false; // the server may move us when the device goes
        Format format;              // 0 channels / rate: the device's own
        std::uint32_t periodFrames = 1024;
    };

    // `ring` must outlive the recorder; null drops what it records.
    DeviceRecorder(std::shared_ptr<Context> context, Request request, SampleRing* ring, Ended ended);
    ~DeviceRecorder();

    DeviceRecorder(const DeviceRecorder&) = delete;
    DeviceRecorder& operator=(const DeviceRecorder&) = delete;

    // Throws AudioServerError: PA_ERR_NOENTITY when the source is not there,
    // the server's refusal otherwise. Nothing is left running after a failure.
    void start();
    // Never fails; safe to call twice. What the server delivered before is
    // in the ring.
    void stop();

    // The source being recorded and its format, once started.
    const std::string& deviceName() const { return deviceName_; }
    const Format& format() const { return format_; }

private:
    // The source to record and its format, from a listing the server confirms.
    void choose();
    // Waits for the server's answer; throws AudioServerError when it says no.
    void waitUntilRecording();

    std::shared_ptr<Context> context_;
    Request request_;
    SampleRing* const ring_;
    Ended ended_;
    std::string deviceName_;
    Format format_;
    std::unique_ptr<RecordStream> stream_;
    std::atomic<bool> running_{false};
    std::atomic<bool> endReported_{false};
};

} // namespace mavolin::pulse
