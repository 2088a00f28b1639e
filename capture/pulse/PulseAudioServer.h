#pragma once

#include "capture/AudioServer.h"
#include "capture/SubscriberList.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mavolin {

class SerialQueue;

namespace pulse {
class Context;
struct Listing;
} // namespace pulse

// The AudioServer on a PulseAudio server, for desktops that run PulseAudio
// instead of PipeWire.
//
// Listing: input devices are the sources that monitor no sink (a sink's
// monitor is not something to record from), outputs are the sinks, and
// application streams are the sink inputs with what their clients say of
// their program. Change events come from the server's subscription and are
// compared against the last listing, so only real changes are reported.
//
// Capture: an input device is one record stream; an application is one
// record stream per selected sink input, each bound to that sink input alone
// (pa_stream_set_monitor_stream), so nothing is moved or muted, and never a
// whole sink's monitor or a microphone.
//
// The connection is made on first use, in the background for the calls that
// must not wait, and made again after the server went away.
class PulseAudioServer final : public AudioServer {
public:
    // `server`: the address to connect to; empty for libpulse's own lookup
    // (PULSE_SERVER, the session's socket). A daemon is never started.
    explicit PulseAudioServer(std::string server = {});
    ~PulseAudioServer() override;

    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    std::shared_ptr<const AudioGraph> graph() override;
    std::optional<AudioGraph> snapshot() override;
    Subscription subscribe(GraphChange mask, Executor executor,
                           std::function<void(GraphChange)> callback) override;
    std::unique_ptr<Capture> captureDevice(const DeviceCaptureRequest& request,
                                           CaptureCallbacks callbacks) override;
    std::unique_ptr<ApplicationCapture> captureApplications(const ApplicationCaptureRequest& request,
                                                            CaptureCallbacks callbacks) override;
    bool capturesByProcessTap() const override { return false; }

    // Whether a PulseAudio server answers now; connects if need be (waits).
    bool isConnected();

    // The listing of a PulseAudio server in the program's terms.
    static AudioGraph translate(const pulse::Listing& listing);

private:
    // The live context, connecting first if there is none; null when no
    // server answers. Waits: never on the main thread.
    std::shared_ptr<pulse::Context> context();
    // Events queue: takes a new listing, reports what changed.
    void listingChanged(const std::shared_ptr<pulse::Context>& context, std::uint32_t changes);
    // Connects in the background, twice a second until connected, after a
    // loss (once at a time).
    void reconnectLater();
    // The next attempt, half a second from now, unless reconnecting is over.
    void planReconnect();
    // Under mutex_: stopping, or connected.
    bool reconnectOver() const;
    void adopt(const std::shared_ptr<pulse::Context>& context);

    const std::string address_;
    SubscriberList subscribers_;
    std::shared_ptr<SerialQueue> events_;
    // Makes connections in the background; joined by the destructor.
    std::unique_ptr<SerialQueue> connector_;
    static constexpr double reconnectSeconds = 0.5;

    std::mutex mutex_; // guards the fields below
    std::shared_ptr<pulse::Context> context_;
    std::uint64_t listener_ = 0;
    std::shared_ptr<const AudioGraph> graph_;
    bool reconnecting_ = false;
    bool stopping_ = false;
    std::optional<double> lostAt_; // monotonic seconds; set while the connection is lost
};

} // namespace mavolin
