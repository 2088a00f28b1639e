#pragma once

#include "capture/pulse/PulseContext.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mavolin::pulse {

// libpulse's error code and the server's words for why a capture ended.
using CaptureEnded = std::function<void(int paError, const std::string& message)>;

// One PulseAudio record stream of ours, 32-bit float, whose read callback
// hands what arrives to its owner's Read, on libpulse's thread: the owner
// writes it into a ring there and neither locks nor allocates.
class RecordStream {
public:
    // `frames` interleaved frames of the stream's channels, valid during the
    // call; null samples are a hole (the stream went on without us).
    using Read = std::function<void(const float* samples, std::size_t frames)>;

    struct Spec {
        std::string name;                                  // media.name, as mixers show it
        std::string device;                                // the source's name; "": the server's default
        std::uint32_t monitorSinkInput = PA_INVALID_INDEX; // record only this sink input
        Format format;                                     // channels, rate and positions we ask for
        std::uint32_t fragmentFrames = 480;                // how much the server sends at a time
        bool dontMove = true;                              // end with the device instead of moving on
    };
    enum class State { connecting, ready, ended };
    // How long the server may take to set a stream up.
    static constexpr double setupTimeoutSeconds = 3.0;

    // `onEnded` runs on the mainloop thread when the stream fails or the
    // server ends it after it was connected; it must only post.
    RecordStream(std::shared_ptr<Context> context, Spec spec, Read read, std::function<void()> onEnded = {});
    ~RecordStream();

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Asks the server for the stream. libpulse's error code when it refuses
    // at once, else PA_OK: whether the server made it shows in state().
    int connect();
    // Waits until the stream records or ended; the final state.
    State waitUntilSettled(double timeoutSeconds = setupTimeoutSeconds);
    // Disconnects; no callback of the stream runs once this returns. Not on
    // the mainloop thread.
    void disconnect();

    State state() const { return state_.load(); }
    // libpulse's error once the stream ended (PA_OK when it ended cleanly).
    int error() const { return error_.load(); }
    const Spec& spec() const { return spec_; }

private:
    // Under the mainloop lock: lets go of a stream the server would not set up
    // (nothing connected yet); libpulse's error code for why.
    int refused();
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);

    std::shared_ptr<Context> context_;
    const Spec spec_;
    const Read read_;
    std::function<void()> onEnded_;
    pa_stream* stream_ = nullptr; // under the mainloop lock
    std::atomic<State> state_{State::connecting};
    std::atomic<int> error_{PA_OK};
};

} // namespace mavolin::pulse
