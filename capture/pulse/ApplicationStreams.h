#pragma once

#include "audio/SampleRing.h"
#include "capture/pulse/PulseContext.h"
#include "capture/pulse/Pump.h"
#include "capture/pulse/RecordStream.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace mavolin {
class SerialQueue;
}

namespace mavolin::pulse {

// Records what an application plays on a PulseAudio server, without moving
// or muting anything: one record stream per selected sink input, each bound
// to that sink input alone (pa_stream_set_monitor_stream) on the monitor of
// the sink it plays to. Each is recorded at 48 kHz in its sink's own channel
// layout, so the server leaves a surround sink's channels untouched; the pump
// folds each into stereo as the tap does (StereoDownmix), sums them and
// delivers one stereo signal. Never a whole sink's monitor, never a
// microphone: with nothing selected, nothing is recorded.
//
// Sink inputs are followed: the selection runs again on a control queue
// whenever the server's sink inputs change or one of our streams ends, so a
// sink input that appears, vanishes, restarts or moves to another sink is
// recorded (or let go) within one batch of server events.
//
// Threads: start() and stop() on the owner's thread, never the main one
// (start waits for the server). `process` runs on the pump's thread with two
// planes valid during the call; `failed` on the control queue, at most once.
class ApplicationStreams {
public:
    using Selects = std::function<bool(const SinkInput& input, const Listing& listing)>;
    using Process = ProcessPlanes;
    using Failed = CaptureEnded;

    static constexpr int maxStreams = 16;
    // The widest sink layout recorded as it is (7.1); a wider one, or one
    // with no downmix, the server mixes to stereo.
    static constexpr int maxChannels = 8;
    static constexpr std::uint32_t rate = 48000;
    static constexpr std::size_t ringFrames = rate;  // one second per stream
    static constexpr std::uint32_t mixFrames = 4800; // the most one pass mixes
    // How often a stream the server keeps ending is made again for the same sink input.
    static constexpr int maxRetries = 3;

    ApplicationStreams(std::shared_ptr<Context> context, Selects selects, Process process, Failed failed);
    ~ApplicationStreams();

    ApplicationStreams(const ApplicationStreams&) = delete;
    ApplicationStreams& operator=(const ApplicationStreams&) = delete;

    // Records every sink input selected now and follows the rest. Throws
    // AudioServerError with the server's refusal (after undoing everything) when
    // a selected sink input cannot be recorded.
    void start();
    // Never fails; safe to call twice. Everything the server delivered
    // before is still handed to `process`.
    void stop();

    // Sink inputs selected when start() ran.
    std::size_t selectedAtStart() const { return selectedAtStart_; }
    // Streams recording now.
    std::size_t connections() const { return connections_.load(); }
    std::uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    int inputPlanes() const { return inputPlanes_.load(std::memory_order_relaxed); }

private:
    enum Phase : int { freeSlot, live, draining };
    struct Slot {
        // Made (or kept) by the control queue while the slot is free; the
        // pump's once the slot is live.
        std::unique_ptr<SampleRing> ring;
        std::array<float, maxChannels> toLeft{}, toRight{}; // per channel of the ring
        std::atomic<int> phase{freeSlot};
        // Control queue only.
        std::uint32_t sinkInput = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        std::shared_ptr<RecordStream> stream;
    };

    // Control queue only.
    // `listing`: one the caller has from the server; null: the kept one.
    void refresh(std::shared_ptr<const Listing> listing = nullptr);
    void retire(Slot& slot);
    Slot* freeSlotFor();
    // Pump thread only.
    void mix(bool last);

    std::shared_ptr<Context> context_;
    Selects selects_;
    Process process_;
    Failed failed_;
    std::shared_ptr<SerialQueue> control_;
    std::array<Slot, maxStreams> slots_;
    // Control queue: streams the server ended, per sink input and the sink it plays on.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> failures_;
    std::uint64_t listener_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> failureReported_{false};
    std::size_t selectedAtStart_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<int> inputPlanes_{-1};
    std::vector<float> left_, right_; // the pump's, allocated once
    std::vector<float> take_;         // likewise: one stream's frames of a pass, by channel
    std::unique_ptr<Pump> pump_;
};

} // namespace mavolin::pulse
