#pragma once

#include "capture/AudioServer.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The connection to a PulseAudio server: one pa_context on its own
// pa_threaded_mainloop, and a copy of what the server lists (sink inputs,
// sources, sinks, clients, the defaults), kept current from the server's
// subscription events.
namespace mavolin::pulse {

// libpulse's error codes in the terms the rest of the program reads.
// PA_ERR_ACCESS -> -EACCES, PA_ERR_NOENTITY -> -ENOENT, a lost connection
// (PA_ERR_CONNECTIONTERMINATED, PA_ERR_KILLED) -> -EPIPE, anything else -> -EIO.
int statusOf(int paError);
bool isConnectionLoss(int paError);
// Whether a status of statusOf is the server's refusal of a permission.
bool isPermissionStatus(int status);
// pa_strerror's text, "" for success.
std::string errorText(int paError);

// Channel positions by their short names ("FL", "FR", "MONO", "AUX0", ...).
std::string positionName(pa_channel_position_t position);
pa_channel_position_t positionFromName(std::string_view name);

struct Format {
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::string> positions;

    bool operator==(const Format&) const = default;
};

using Properties = std::map<std::string, std::string, std::less<>>;

struct SinkInput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    bool corked = false;
    std::string name; // media.name
    Format format;
    Properties properties; // the client's merged in by the server

    std::string_view property(std::string_view key) const;
    bool operator==(const SinkInput&) const = default;
};

// A source or a sink.
struct Device {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t monitorOfSink = PA_INVALID_INDEX; // sources: the sink it monitors
    std::string monitorSource;                      // sinks: the name of its monitor
    Format format;

    bool operator==(const Device&) const = default;
};

struct Client {
    std::uint32_t index = PA_INVALID_INDEX;
    Properties properties;

    std::string_view property(std::string_view key) const;
    bool operator==(const Client&) const = default;
};

struct Listing {
    std::vector<SinkInput> sinkInputs; // by index, the server's creation order
    std::vector<Device> sources;
    std::vector<Device> sinks;
    std::vector<Client> clients;
    std::optional<std::string> defaultSource;
    std::optional<std::string> defaultSink;
    std::uint32_t ownClient = PA_INVALID_INDEX; // our connection's client index

    const SinkInput* sinkInput(std::uint32_t index) const;
    const Device* sink(std::uint32_t index) const;
    const Device* sourceNamed(std::string_view name) const;
    const Client* client(std::uint32_t index) const;
};

// What changed in the listing; a bit set.
enum Change : std::uint32_t {
    devicesChanged = 1u << 0,
    defaultsChanged = 1u << 1,
    applicationsChanged = 1u << 2, // sink inputs came, went or changed what they say of their program
    streamStatesChanged = 1u << 3, // a sink input was corked or uncorked
    connectionLost = 1u << 4,
};

// The server refused or could not be reached: `what`, then libpulse's words
// for `paError`, with its status (statusOf).
AudioServerError contextError(const std::string& what, int paError);

class Context {
public:
    // Connects to `server` (empty: libpulse's own lookup: PULSE_SERVER, the
    // session's socket; never starting a daemon) and reads the whole listing.
    // Throws AudioServerError when no server answers within `timeoutSeconds`.
    static std::shared_ptr<Context> connect(const std::string& server = {}, double timeoutSeconds = 3.0);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The copy as the last batch of events left it; never waits.
    std::shared_ptr<const Listing> listing() const;
    // A copy the server has confirmed current (one round trip); absent when
    // the connection is gone or the server does not answer in time.
    std::optional<Listing> confirmedListing(double timeoutSeconds = 2.0);

    bool lost() const { return lost_.load(); }

    // Called on the mainloop thread, with its lock held, after each batch of
    // server events that changed the listing: a listener must only post.
    using Listener = std::function<void(std::uint32_t changes)>;
    std::uint64_t addListener(Listener listener);
    // No call of the listener runs once this returns (not from the mainloop thread).
    void removeListener(std::uint64_t id);

    // Holds the mainloop's lock: every libpulse call from another thread.
    class Lock {
    public:
        explicit Lock(const Context& context);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool held_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return loop_; }
    // Wakes the threads that wait on this context's state (the mainloop
    // thread calls it when a stream changes state).
    void notifyWaiters();
    // Waits until `done` holds (checked under the wait lock) or the timeout passes.
    bool waitFor(const std::function<bool()>& done, double timeoutSeconds);

private:
    Context() = default;

    static void onContextState(pa_context* context, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    // Sources (pa_source_info) and sinks (pa_sink_info): the same fields under two types.
    template <typename Info> static void onDevice(pa_context* context, const Info* info, int eol, void* self);
    static void onClient(pa_context* context, const pa_client_info* info, int eol, void* self);

    // Mainloop thread only.
    void track(pa_operation* operation);
    void finished();
    void publish();
    void requestAll();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;

    // Mainloop thread only (the lock held).
    Listing mirror_;
    std::uint32_t pending_ = 0; // queries not yet answered
    std::uint32_t changes_ = 0; // since the last publish
    bool synced_ = false;       // the first full listing arrived
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextListener_ = 1;
    std::uint64_t roundTripsAnswered_ = 0;
    std::optional<Listing> roundTripListing_;

    mutable std::mutex publishedMutex_;
    std::shared_ptr<const Listing> published_;

    std::mutex waitMutex_;
    std::condition_variable waitChanged_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> lost_{false};
    std::atomic<std::uint64_t> roundTripsRequested_{0};
};

} // namespace mavolin::pulse
