#pragma once

#include "audio/SampleRing.h"
#include "capture/pulse/PulseContext.h"
#include "capture/pulse/RecordStream.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
// layout, so the server leaves a surround sink's channels untouched; its read
// callback folds it into stereo as the tap does (StereoDownmix) and sums it
// into the owner's ring, where the streams meet. Never a whole sink's
// monitor, never a microphone: with nothing selected, nothing is recorded.
//
// The streams' blocks arrive one after another on libpulse's thread: each
// stream stages its own frames past the ring's readable end, and what every
// stream has reached is made readable. A stream that falls behind the one
// furthest on by more than skewFrames holds the others back no longer: its
// missing frames are silence.
//
// Sink inputs are followed: the selection runs again on a control queue
// whenever the server's sink inputs change or one of our streams ends, so a
// sink input that appears, vanishes, restarts or moves to another sink is
// recorded (or let go) within one batch of server events.
//
// Threads: start() and stop() on the owner's thread, never the main one
// (start waits for the server); `failed` on the control queue, at most once.
// The mixing state is libpulse's thread's, changed elsewhere only under the
// mainloop's lock.
class ApplicationStreams {
public:
    using Selects = std::function<bool(const SinkInput& input, const Listing& listing)>;
    using Failed = CaptureEnded;

    static constexpr int maxStreams = 16;
    // The widest sink layout recorded as it is (7.1); a wider one, or one
    // with no downmix, the server mixes to stereo.
    static constexpr int maxChannels = 8;
    static constexpr std::uint32_t rate = 48000;
    static constexpr std::uint32_t foldFrames = 4800; // the most one fold takes at a time
    // 50 ms: how far one stream may run ahead of another before the late one is padded.
    static constexpr std::size_t skewFrames = rate / 20;
    // How often a stream the server keeps ending is made again for the same sink input.
    static constexpr int maxRetries = 3;

    // `ring` (two channels) must outlive the streams; null drops what they record.
    ApplicationStreams(std::shared_ptr<Context> context, Selects selects, SampleRing* ring, Failed failed);
    ~ApplicationStreams();

    ApplicationStreams(const ApplicationStreams&) = delete;
    ApplicationStreams& operator=(const ApplicationStreams&) = delete;

    // Records every sink input selected now and follows the rest. Throws
    // AudioServerError with the server's refusal (after undoing everything) when
    // a selected sink input cannot be recorded.
    void start();
    // Never fails; safe to call twice. Everything the server delivered
    // before is readable in the ring.
    void stop();

    // Sink inputs selected when start() ran.
    std::size_t selectedAtStart() const { return selectedAtStart_; }
    // Streams recording now.
    std::size_t connections() const { return connections_.load(); }
    std::uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    int inputPlanes() const { return inputPlanes_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        // Mixing state: libpulse's thread's, else under the mainloop's lock.
        std::array<float, maxChannels> toLeft{}, toRight{}; // per channel of the stream
        std::uint32_t channels = 0;
        bool live = false;
        bool fed = false;       // staged something since the last commit
        std::size_t cursor = 0; // where its next frame goes, past the ring's readable end
        // Control queue only.
        std::uint32_t sinkInput = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        std::shared_ptr<RecordStream> stream;
    };

    // Control queue only.
    // `listing`: one the caller has from the server; null: the kept one.
    void refresh(std::shared_ptr<const Listing> listing = nullptr);
    // Lets go of recorded sink inputs that went, moved or ended.
    void retireGone(const Listing& listing, const std::set<std::uint32_t>& wanted);
    // Records the wanted sink inputs not recorded yet.
    void recordNew(const Listing& listing, const std::set<std::uint32_t>& wanted);
    void record(Slot& slot, const SinkInput& input, const Device& sink);
    void retire(Slot& slot);
    Slot* freeSlot();
    // libpulse's thread (or under its lock).
    void take(Slot& slot, const float* samples, std::size_t frames);
    void commitReady();

    std::shared_ptr<Context> context_;
    Selects selects_;
    SampleRing* const ring_;
    Failed failed_;
    std::shared_ptr<SerialQueue> control_;
    std::array<Slot, maxStreams> slots_;
    // Control queue: streams the server ended, per sink input and the sink it plays on.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> failures_;
    std::uint64_t listener_ = 0;
    bool started_ = false; // owner's thread
    std::atomic<bool> running_{false};
    std::atomic<bool> failureReported_{false};
    std::size_t selectedAtStart_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<int> inputPlanes_{-1};
    std::vector<float> foldLeft_, foldRight_; // libpulse's thread's, allocated once
};

} // namespace mavolin::pulse
