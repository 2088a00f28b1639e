/*
 * Turns a PulseAudio server's listing into the program's audio graph, tells subscribers what
 * changed in it, and starts recordings of devices and applications. A connection enters through
 * adopt(), whether context() made it while the caller waited or the connector queue made it in the
 * background. From then on libpulse's thread just posts to the events queue, where
 * listingChanged() translates the new listing, compares it with graph_ and notifies. A lost
 * connection empties graph_ and starts a chain of timed attempts that leads back to adopt().
 * mutex_ guards the state these threads share and is released before subscribers are notified.
 */
#include "capture/pulse/PulseAudioServer.h"

#include "capture/CaptureError.h"
#include "capture/pulse/ApplicationStreams.h"
#include "capture/pulse/DeviceRecorder.h"
#include "capture/pulse/PulseContext.h"
#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"
#include "identity/ProcFs.h"

#include <charconv>
#include <unistd.h>

namespace mavolin {

namespace {

// PulseAudio numbers sources, sinks and sink inputs each on their own; the
// listing needs one id space. Sink inputs keep their own index.
constexpr std::uint32_t kSourceIds = 0x40000000u;
constexpr std::uint32_t kSinkIds = 0x80000000u;

// libpulse's keys for what a client says of its program.
constexpr std::string_view kAppName = PA_PROP_APPLICATION_NAME;
constexpr std::string_view kAppId = PA_PROP_APPLICATION_ID;
constexpr std::string_view kProcessId = PA_PROP_APPLICATION_PROCESS_ID;
constexpr std::string_view kProcessBinary = PA_PROP_APPLICATION_PROCESS_BINARY;
constexpr std::string_view kProcessHost = PA_PROP_APPLICATION_PROCESS_HOST;

// The whole text has to be one positive number: "1234" gives 1234, while "", "12a", "0", "-5" and
// a number too large for 32 bits give -1.
std::int32_t parsePid(std::string_view text) {
    std::int32_t pid = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : -1;
}

std::string hostName() {
    // The size passed below leaves out the last byte, which stays zero, so a name cut to fit still
    // ends there.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// The program a process runs: the base name of its executable, and its
// command name (the kernel cuts that to 15 characters); empty when unknown.
struct RunningProgram {
    std::string binary;
    std::string command;
};

RunningProgram runningProgram(std::int32_t pid) {
    const ProcFs proc;
    const std::string path = proc.executable(pid);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: an empty path stays empty instead
    // of throwing.
    return {path.substr(path.rfind('/') + 1), proc.command(pid)};
}

// The pid a PulseAudio client declares is its own word, counted in its own
// pid namespace: a sandboxed client's means another process here, or none.
// It counts when that process runs on this machine under the binary the
// client names.
bool declaredPidHolds(std::int32_t pid, std::string_view binary, std::string_view host) {
    // Turns away the -1 of parsePid, and pid 1 as well.
    if (pid <= 1)
        return false;
    // Read once per process; a host name changed later is not noticed. The hosts are compared when
    // both are known, so a client that names none is still checked by its process.
    static const std::string ourHost = hostName();
    if (!host.empty() && !ourHost.empty() && host != ourHost)
        return false;
    const RunningProgram program = runningProgram(pid);
    if (program.binary.empty() && program.command.empty())
        return false;
    if (binary.empty())
        return true;
    // The command name is compared with the same 15 characters the kernel keeps: a client naming
    // "long-player-name" matches the command "long-player-nam".
    return program.binary == binary || program.command == binary.substr(0, 15);
}

// Also used by captureApplications() for its selector, so a stream is judged there by the same
// facts the graph shows. A usable declared pid costs a look into /proc on each call.
AudioNode sinkInputNode(const pulse::SinkInput& input) {
    AudioNode node;
    node.id = input.index;
    node.serial = input.index; // never reused while the server runs
    node.kind = NodeKind::applicationStream;
    node.state = input.corked ? NodeState::idle : NodeState::running;
    node.name = input.name;
    node.description = std::string(input.property(kAppName));
    // property() gives an empty view for a missing key, so a client without an application name is
    // shown by its stream's name.
    if (node.description.empty())
        node.description = input.name;
    node.channels = input.format.channels;
    node.positions = input.format.positions;
    node.rate = input.format.rate;
    ProcessIdentityFacts& facts = node.application;
    facts.applicationId = std::string(input.property(kAppId));
    facts.processBinary = std::string(input.property(kProcessBinary));
    facts.applicationName = std::string(input.property(kAppName));
    const std::int32_t declared = parsePid(input.property(kProcessId));
    // A pid that does not hold is dropped, leaving facts.pid at its default; the names the client
    // gave are kept either way.
    if (declaredPidHolds(declared, facts.processBinary, input.property(kProcessHost)))
        facts.pid = declared;
    return node;
}

AudioNode deviceNode(const pulse::Device& device, NodeKind kind, std::uint32_t idBase) {
    AudioNode node;
    // Source 3 becomes 0x40000003 and sink 3 becomes 0x80000003. This keeps them apart, from sink
    // inputs too, as long as the indices stay below 0x40000000.
    node.id = idBase | device.index;
    node.serial = node.id;
    node.kind = kind;
    node.state = NodeState::idle;
    node.name = device.name;
    node.description = device.description.empty() ? device.name : device.description;
    node.channels = device.format.channels;
    node.positions = device.format.positions;
    node.rate = device.format.rate;
    return node;
}

// A step of a capture the server failed: a lost connection fails reaching
// it, whatever the step.
CaptureError captureError(CaptureError::Side side, CaptureError::Step step, int status) {
    // statusOf() folds both loss codes into -EPIPE, so this one comparison covers a killed
    // connection too. A -EACCES keeps its step and is marked as a permission failure.
    const bool lost = status == pulse::statusOf(PA_ERR_CONNECTIONTERMINATED);
    return CaptureError::failedAt(side, lost ? CaptureError::Step::reachServer : step, status,
                                  pulse::isPermissionStatus(status));
}

// Holds a recorder that is already running; destroying the capture is what ends the recording.
class PulseDeviceCapture final : public Capture {
public:
    explicit PulseDeviceCapture(std::unique_ptr<pulse::DeviceRecorder> recorder)
        : recorder_(std::move(recorder)) {}
    ~PulseDeviceCapture() override { recorder_->stop(); }

private:
    std::unique_ptr<pulse::DeviceRecorder> recorder_;
};

class PulseApplicationCapture final : public ApplicationCapture {
public:
    explicit PulseApplicationCapture(std::unique_ptr<pulse::ApplicationStreams> streams)
        : streams_(std::move(streams)) {}
    ~PulseApplicationCapture() override { streams_->stop(); }

    // Each figure is read from the running streams by a call of its own, so the three need not
    // belong to the same instant.
    ApplicationCaptureStats stats() const override {
        ApplicationCaptureStats stats;
        stats.cycles = streams_->cycles();
        stats.inputPlanes = streams_->inputPlanes();
        stats.connections = streams_->connections();
        return stats;
    }

private:
    std::unique_ptr<pulse::ApplicationStreams> streams_;
};

} // namespace

// Needs no connection and touches no server state, so listingChanged() and snapshot() share it and
// give a node the same id.
AudioGraph PulseAudioServer::translate(const pulse::Listing& listing) {
    AudioGraph graph;
    for (const pulse::Device& source : listing.sources)
        if (source.monitorOfSink == PA_INVALID_INDEX) // a sink's monitor is not an input
            graph.nodes.push_back(deviceNode(source, NodeKind::inputDevice, kSourceIds));
    for (const pulse::Device& sink : listing.sinks)
        graph.nodes.push_back(deviceNode(sink, NodeKind::sink, kSinkIds));
    for (const pulse::SinkInput& input : listing.sinkInputs)
        graph.nodes.push_back(sinkInputNode(input));
    graph.defaultInputName = listing.defaultSource;
    graph.defaultOutputName = listing.defaultSink;
    // An ordinary client of PulseAudio may record whatever it likes.
    graph.access = ServerAccess::unrestricted;
    return graph;
}

// Connects to nothing yet: the first graph(), or the first call that needs context(), does that.
PulseAudioServer::PulseAudioServer(std::string server)
    : address_(std::move(server)), events_(std::make_shared<SerialQueue>(appLabel(".pulse-events"))),
      connector_(std::make_unique<SerialQueue>(appLabel(".pulse-connect"))) {}

PulseAudioServer::~PulseAudioServer() {
    finishListings();
    {
        // From here adopt() refuses new contexts and planReconnect() and graph() schedule nothing
        // more, which lets the connector queue run out.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A connection being made in the background holds `this`: it ends first,
    // and the attempts still to come never run.
    connector_.reset();
    // Copied out because removeListener() waits for the mainloop lock, which should not happen
    // while mutex_ is held.
    std::shared_ptr<pulse::Context> context;
    {
        std::lock_guard lock(mutex_);
        context = context_;
    }
    if (context)
        context->removeListener(listener_);
    // Tasks the listener queued earlier capture `this`, so they must be through before the fields
    // are destroyed.
    events_->drain();
}

bool PulseAudioServer::isConnected() {
    return context() != nullptr;
}

// Connects with mutex_ released, since that can take as long as the timeout allows. Two callers
// may therefore connect at once; adopt() keeps the first live context.
std::shared_ptr<pulse::Context> PulseAudioServer::context() {
    {
        std::lock_guard lock(mutex_);
        if (context_ && !context_->lost())
            return context_;
    }
    try {
        adopt(pulse::Context::connect(address_));
    } catch (const AudioServerError&) {
        return nullptr;
    }
    // Read again instead of returning our own connection: adopt() may have dropped it for another
    // caller's, or because the server object is stopping.
    std::lock_guard lock(mutex_);
    return context_ && !context_->lost() ? context_ : nullptr;
}

// The one place where context_ is replaced. It swaps the pointer under mutex_, then moves the
// listener from the old context to the new one, then queues the first comparison.
void PulseAudioServer::adopt(const std::shared_ptr<pulse::Context>& context) {
    std::shared_ptr<pulse::Context> previous;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || (context_ && !context_->lost()))
            return; // another caller connected meanwhile
        // Moved out so that the old context is detached, and perhaps destroyed, after mutex_ is
        // released.
        previous = std::move(context_);
        context_ = context;
    }
    if (previous)
        previous->removeListener(listener_);
    // The context stores the listener, so a strong pointer to the context in it would be a cycle
    // that keeps the connection alive for good.
    std::weak_ptr<SerialQueue> weakEvents = events_;
    std::weak_ptr<pulse::Context> weakContext = context;
    // The listener runs on libpulse's thread with the mainloop lock held. It hands the change bits
    // on and leaves the comparing and notifying to the events queue.
    const std::uint64_t listener =
        context->addListener([this, weakEvents, weakContext](std::uint32_t changes) {
            if (auto events = weakEvents.lock())
                events->async([this, weakContext, changes] {
                    if (auto context = weakContext.lock())
                        listingChanged(context, changes);
                });
        });
    {
        std::lock_guard lock(mutex_);
        listener_ = listener;
    }
    // The first listing counts as a change from none.
    events_->async([this, context] { listingChanged(context, 0); });
    events_->drain();
}

// Takes the newest listing, not the one of the batch that queued this call. If two batches arrive
// together, the first call may cover both, and the second then finds no difference and notifies
// nobody.
void PulseAudioServer::listingChanged(const std::shared_ptr<pulse::Context>& context, std::uint32_t changes) {
    std::shared_ptr<const AudioGraph> before;
    {
        std::lock_guard lock(mutex_);
        // Batches queued before adopt() swapped contexts still arrive here and must not overwrite
        // the newer graph.
        if (context != context_)
            return; // a batch of a connection we have left
        before = graph_;
    }
    if (context->lost() || (changes & pulse::connectionLost)) {
        bool firstLoss = false;
        {
            std::lock_guard lock(mutex_);
            graph_.reset();
            // A loss reported again keeps the time of the first one, so it is logged once and the
            // outage is measured from its start.
            firstLoss = !lostAt_;
            if (firstLoss)
                lostAt_ = nowSeconds();
        }
        if (firstLoss)
            RLog::write("audio server connection lost, reconnecting");
        // mutex_ is not held here, as a subscriber may well answer by calling graph(), which locks
        // it.
        subscribers_.notify(GraphChange::connection);
        reconnectLater();
        return;
    }
    std::shared_ptr<const pulse::Listing> listing = context->listing();
    if (!listing)
        return;
    auto after = std::make_shared<const AudioGraph>(translate(*listing));
    GraphChange changed = GraphChange::none;
    // Passes keep() a copy of each node, so a filter may alter it before the comparison without
    // touching the graph. No graph gives an empty list.
    auto nodesOf = [](const AudioGraph* graph, auto&& keep) {
        std::vector<AudioNode> nodes;
        if (graph)
            for (AudioNode node : graph->nodes)
                if (keep(node))
                    nodes.push_back(std::move(node));
        return nodes;
    };
    auto isDevice = [](AudioNode& n) { return n.kind == NodeKind::inputDevice || n.kind == NodeKind::sink; };
    // Levels the state so that a stream pausing or resuming does not count as a change of
    // applications.
    auto stateless = [](AudioNode& n) {
        n.state = NodeState::idle;
        return n.kind == NodeKind::applicationStream;
    };
    auto states = [](AudioNode& n) { return n.kind == NodeKind::applicationStream; };
    if (nodesOf(before.get(), isDevice) != nodesOf(after.get(), isDevice))
        changed = changed | GraphChange::devices;
    // With no earlier graph the defaults count as changed, so even an empty server announces its
    // first listing.
    if (!before || before->defaultInputName != after->defaultInputName ||
        before->defaultOutputName != after->defaultOutputName)
        changed = changed | GraphChange::defaults;
    if (nodesOf(before.get(), stateless) != nodesOf(after.get(), stateless))
        changed = changed | GraphChange::applications;
    // Whole nodes are compared: a stream that pauses sets streamStates alone, while a new stream
    // sets both applications and streamStates.
    if (nodesOf(before.get(), states) != nodesOf(after.get(), states))
        changed = changed | GraphChange::streamStates;
    std::optional<double> lostAt;
    {
        std::lock_guard lock(mutex_);
        // Stored before the notification below, so a subscriber that asks for graph() finds the
        // listing it was told of.
        graph_ = after;
        // Takes the time of the loss and clears it in one step; it is empty when nothing was lost.
        std::swap(lostAt, lostAt_);
    }
    if (lostAt)
        RLog::write([&] { return "audio server back after " + fixedText(nowSeconds() - *lostAt, 2) + "s"; });
    if (any(changed))
        subscribers_.notify(changed);
}

// reconnecting_ admits one chain of attempts at a time, and a background connection started by
// graph() counts as one.
void PulseAudioServer::reconnectLater() {
    {
        std::lock_guard lock(mutex_);
        if (reconnecting_ || stopping_)
            return;
        reconnecting_ = true;
    }
    planReconnect();
}

bool PulseAudioServer::reconnectOver() const {
    return stopping_ || (context_ && !context_->lost()); // stopping, or connected (by us or another caller)
}

void PulseAudioServer::planReconnect() {
    // Under the lock: once the destructor has begun, nothing more is planned.
    std::lock_guard lock(mutex_);
    // Clearing the flag under the same lock as the check lets the next loss start a new chain.
    if (reconnectOver()) {
        reconnecting_ = false;
        return;
    }
    // On a queue of its own: a server that takes its time to come back must
    // not hold up the events queue.
    connector_->asyncAfter(reconnectSeconds, [this] {
        // Asked again after the delay, since a caller of context() may have connected in the
        // meantime.
        bool over = false;
        {
            std::lock_guard lock(mutex_);
            over = reconnectOver();
        }
        if (!over) {
            try {
                // The timeout applies to each of the two waits in connect(), so one attempt can
                // hold this queue for about two seconds.
                adopt(pulse::Context::connect(address_, 1.0));
            } catch (const AudioServerError&) {
            }
        }
        // Runs after success as well: the check at its top then ends the chain.
        planReconnect();
    });
}

std::shared_ptr<const AudioGraph> PulseAudioServer::graph() {
    std::lock_guard lock(mutex_);
    // After a loss graph_ is empty too, but reconnecting_ is then set, so no second attempt is
    // started beside the chain.
    if (!graph_ && !reconnecting_ && !stopping_) {
        // Never waits: the connection is made in the background and the
        // subscribers hear of the listing once it is there.
        reconnecting_ = true;
        connector_->async([this] {
            try {
                adopt(pulse::Context::connect(address_));
            } catch (const AudioServerError&) {
            }
            // Cleared after a failure as well, so that a later call of graph() tries again.
            std::lock_guard lock(mutex_);
            reconnecting_ = false;
        });
    }
    // mutex_ is held up to here, so the call that starts the connection returns null.
    return graph_;
}

// Waits for the server to answer instead of using graph_, and changes neither graph_ nor what
// subscribers are told.
std::optional<AudioGraph> PulseAudioServer::snapshot() {
    std::shared_ptr<pulse::Context> live = context();
    if (!live)
        return std::nullopt;
    std::optional<pulse::Listing> listing = live->confirmedListing();
    if (!listing)
        return std::nullopt;
    return translate(*listing);
}

// Makes no connection by itself; changes are reported once another call has made one.
Subscription PulseAudioServer::subscribe(GraphChange mask, Executor executor,
                                         std::function<void(GraphChange)> callback) {
    return subscribers_.add(mask, std::move(executor), std::move(callback));
}

std::unique_ptr<Capture> PulseAudioServer::captureDevice(const DeviceCaptureRequest& request,
                                                         CaptureCallbacks callbacks) {
    std::shared_ptr<pulse::Context> live = context();
    // context() has swallowed the real error, so a refused connection stands in for it; statusOf()
    // makes that -EIO.
    if (!live)
        throw captureError(CaptureError::Side::microphone, CaptureError::Step::reachServer,
                           pulse::statusOf(PA_ERR_CONNECTIONREFUSED));
    pulse::DeviceRecorder::Request r;
    r.name = request.label;
    r.device = request.device;
    r.followDefault = request.followDefault;
    r.format = pulse::Format{request.channels, request.rate, request.positions};
    // Zero means no wish: the recorder's own default stays.
    if (request.periodFrames)
        r.periodFrames = request.periodFrames;
    // A copy, because the recorder calls it long after `callbacks` has gone.
    auto failed = callbacks.failed;
    auto recorder = std::make_unique<pulse::DeviceRecorder>(
        live, r, callbacks.ring, [failed](int paError, const std::string& message) {
            // A lost connection reaches every subscriber as GraphChange::connection.
            if (failed && !pulse::isConnectionLoss(paError))
                failed(CaptureFailure{message});
        });
    // A failure to start leaves as an exception; later ones go through `failed`.
    try {
        recorder->start();
    } catch (const AudioServerError& error) {
        throw captureError(CaptureError::Side::microphone, CaptureError::Step::openInputDevice,
                           error.status());
    }
    return std::make_unique<PulseDeviceCapture>(std::move(recorder));
}

std::unique_ptr<ApplicationCapture>
PulseAudioServer::captureApplications(const ApplicationCaptureRequest& request, CaptureCallbacks callbacks) {
    std::shared_ptr<pulse::Context> live = context();
    if (!live)
        throw captureError(CaptureError::Side::application, CaptureError::Step::reachServer,
                           pulse::statusOf(PA_ERR_CONNECTIONREFUSED));
    // An empty selector picks no stream at all.
    auto selects = request.selects;
    auto failed = callbacks.failed;
    auto streams = std::make_unique<pulse::ApplicationStreams>(
        live,
        [selects](const pulse::SinkInput& input, const pulse::Listing&) {
            return selects && selects(sinkInputNode(input));
        },
        callbacks.ring,
        [failed](int paError, const std::string& message) {
            // A lost connection reaches every subscriber as GraphChange::connection.
            if (failed && !pulse::isConnectionLoss(paError))
                failed(CaptureFailure{message});
        });
    try {
        streams->start();
    } catch (const AudioServerError& error) {
        throw captureError(CaptureError::Side::application, CaptureError::Step::openRecordStream,
                           error.status());
    }
    return std::make_unique<PulseApplicationCapture>(std::move(streams));
}

} // namespace mavolin
