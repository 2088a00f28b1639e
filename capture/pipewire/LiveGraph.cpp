/*
 * Keeps a local mirror of the PipeWire server's nodes, ports, clients and default devices, and
 * creates capture nodes and links on the same connection. LiveGraph opens a Connection on demand
 * and replaces it after a loss; registry and info events on the loop thread update the mirror and
 * mark changes, which a timer batches for the subscribers. Other threads take the loop lock to
 * read the mirror or to make and destroy library objects. snapshot() first syncs with the server,
 * while mirror() copies what is there. Streams, filters and links share ownership of the
 * Connection.
 */
#include "capture/pipewire/LiveGraph.h"
#include "capture/SubscriberList.h"

#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"
#include "core/NumberText.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

// Teardown order of the connection, the one place it is written down:
//   1. under the loop lock: metadata, client and node proxies (each hook
//      removed before its proxy is destroyed), the registry, the batching
//      timer, then the core (pw_core_disconnect);
//   2. the thread loop is stopped (outside the lock);
//   3. the context is destroyed, then the thread loop.
// Capture streams and links hold the connection through a shared_ptr, so
// they are always gone before it.

namespace mavolin::pw {
namespace pwimpl {

namespace {

// Limit for one sync round; roundtrip() runs two, so a slow server can hold its caller for almost
// 4 seconds, a silent one for 2.
constexpr int kRoundtripTimeoutMs = 2000;
// Registry events come in bursts (a client, its node, its ports): one
// notification a burst. Short, because a tap's start waits on them for its
// ports and links; lists shown to a person coalesce further on their own.
constexpr int64_t kBatchDelayNs = 1'000'000;

void ensurePipeWireInit() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Copies the strings, since the dictionary belongs to the library and is not kept beyond the
// event. A null dictionary gives an empty map, entries without a value are dropped, and of two
// equal keys the first stays because emplace() does not overwrite.
PropertyMap toMap(const spa_dict* dict) {
    PropertyMap map;
    if (!dict)
        return map;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value)
            map.emplace(item->key, item->value);
    }
    return map;
}

// Copies the key because spa_dict_lookup() needs a terminated string, which a string_view does not
// promise. The result points into the dictionary, not into the copy, so use it only while the
// dictionary lives.
const char* dictValue(const spa_dict* dict, std::string_view key) {
    return dict ? spa_dict_lookup(dict, std::string(key).c_str()) : nullptr;
}

// Missing and unparsable values both become kNoObject; 0 would not do, as it is a real id, that of
// the core object.
uint32_t idProperty(const spa_dict* dict, std::string_view key) {
    const char* value = dictValue(dict, key);
    auto id = value ? wholeNumber<uint32_t>(value) : std::nullopt;
    return id.value_or(kNoObject);
}

// 0 stands for a missing or unparsable serial; onNodeInfo() relies on that to keep an earlier
// serial.
uint64_t serialProperty(const spa_dict* dict) {
    const char* value = dictValue(dict, pw::kObjectSerial);
    return value ? wholeNumber<uint64_t>(value).value_or(0) : 0;
}

NodeState toNodeState(pw_node_state state) {
    switch (state) {
    case PW_NODE_STATE_ERROR:
        return NodeState::error;
    case PW_NODE_STATE_CREATING:
        return NodeState::creating;
    case PW_NODE_STATE_SUSPENDED:
        return NodeState::suspended;
    case PW_NODE_STATE_IDLE:
        return NodeState::idle;
    case PW_NODE_STATE_RUNNING:
        return NodeState::running;
    }
    return NodeState::error;
}

// "default.audio.source" and friends hold {"name":"<node.name>"}.
std::optional<std::string> nameFromDefaultJson(const char* json) {
    if (!json)
        return std::nullopt;
    spa_json it[2];
    spa_json_init(&it[0], json, strlen(json));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0)
        return std::nullopt;
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        const char* value;
        // Reads the value right after its key, also for keys other than name, so that the next
        // turn starts at a key again.
        int length = spa_json_next(&it[1], &value);
        if (length <= 0)
            break;
        if (strcmp(key, "name") == 0 && spa_json_is_string(value, length)) {
            // The raw token still has its quotes: "mic" is 5 characters, the buffer gets 6, and
            // after parsing the text is cut to the 3 before the terminator.
            std::string name(size_t(length) + 1, '\0');
            if (spa_json_parse_stringn(value, length, name.data(), int(name.size())) < 0)
                return std::nullopt;
            name.resize(strlen(name.c_str()));
            return name;
        }
    }
    return std::nullopt;
}

// Sorts a node by the prefix of its media class: Stream/Output/Audio gives streams, Audio/Sink
// gives devices, and an empty class or Video/Source gives none, which markChanged() ignores.
Change classChange(std::string_view mediaClass) {
    if (mediaClass.rfind("Stream/", 0) == 0)
        return Change::streams;
    if (mediaClass.rfind("Audio/", 0) == 0)
        return Change::devices;
    return Change::none;
}

// A listener hook that is removed exactly once, before its object goes.
struct Hook {
    spa_hook hook{};
    Hook() = default;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { remove(); }
    // The zeroed hook doubles as the mark for not attached, so an unused hook and a second call
    // both do nothing.
    void remove() {
        if (spa_list_is_initialized(&hook.link))
            spa_hook_remove(&hook);
        spa_zero(hook);
    }
};

struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};
using ProxyPtr = std::unique_ptr<pw_proxy, ProxyDeleter>;

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};

class LoopLock {
public:
    // The lock of a pw_thread_loop is recursive, and a timed wait gives it up while sleeping; that
    // is how roundtrip() lets the loop thread work although its caller holds this lock.
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

} // namespace

// One session with the server, from connect to loss; it is never reconnected, LiveGraph makes a
// new one instead. open() is the way in, since the constructor is private and start() must succeed
// before use. The loop thread owns the mirror and runs the event handlers below, each of which
// gets its object through the data pointer.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    static std::shared_ptr<Connection> open(const std::string& remote,
                                            std::shared_ptr<Subscribers> dispatcher);
    ~Connection();

    pw_thread_loop* loop() const { return loop_.get(); }
    pw_core* core() const { return core_; }
    bool connected() const { return connected_; }

    // Brings the mirror up to date with the server; false when it did not answer.
    // Call with the loop locked.
    bool roundtrip();
    // Call with the loop locked.
    RawGraph copyGraph() const;
    // A link of ours was made or failed; on the loop thread.
    void linkChanged() { markChanged(Change::links); }

private:
    // Held by unique_ptr so that its address, which the node listener gets as data, stays fixed.
    // The hook is declared after the proxy and so is destroyed, and removed, before it.
    struct NodeEntry {
        Connection* owner = nullptr;
        uint32_t id = kNoObject;
        uint64_t serial = 0;
        GraphNode node;
        ProxyPtr proxy;
        Hook hook;
    };
    struct ClientEntry {
        Connection* owner = nullptr;
        GraphClient client;
        ProxyPtr proxy;
        Hook hook;
    };
    struct MetadataEntry {
        Connection* owner = nullptr;
        uint32_t id = kNoObject;
        ProxyPtr proxy;
        Hook hook;
    };

    explicit Connection(std::shared_ptr<Subscribers> dispatcher) : dispatcher_(std::move(dispatcher)) {}
    bool start(const std::string& remote);

    void markChanged(Change change);
    void flush();

    static void onCoreDone(void* data, uint32_t id, int seq);
    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onClientInfo(void* data, const pw_client_info* info);
    static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                                  const char* value);
    static void onFlushTimer(void* data, uint64_t expirations);

    void addNode(uint32_t id, const spa_dict* props);
    void addPort(uint32_t id, const spa_dict* props);
    void addClient(uint32_t id, const spa_dict* props);
    void addMetadata(uint32_t id, const spa_dict* props);

    // Shared with LiveGraph, so subscriptions outlast this connection and carry over to the next
    // one.
    std::shared_ptr<Subscribers> dispatcher_;
    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> loop_;
    std::unique_ptr<pw_context, ContextDeleter> context_;
    pw_core* core_ = nullptr;
    Hook coreHook_;
    ProxyPtr registry_;
    Hook registryHook_;
    spa_source* flushTimer_ = nullptr;
    bool loopRunning_ = false;

    // Owned by the loop thread; read by others under the loop lock.
    std::map<uint32_t, std::unique_ptr<NodeEntry>> nodes_;
    std::map<uint32_t, GraphPort> ports_;
    std::map<uint32_t, std::unique_ptr<ClientEntry>> clients_;
    std::unique_ptr<MetadataEntry> metadata_;
    std::optional<std::string> defaultSource_;
    std::optional<std::string> defaultSink_;
    // Number of the last sync the server answered, -1 before the first; roundtrip() waits for it.
    int lastDoneSeq_ = -1;
    std::atomic<bool> connected_{false};
    Change pending_ = Change::none;
    bool flushArmed_ = false;
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    return events;
}();

} // namespace

std::shared_ptr<Connection> Connection::open(const std::string& remote,
                                             std::shared_ptr<Subscribers> dispatcher) {
    std::shared_ptr<Connection> connection(new Connection(std::move(dispatcher)));
    if (!connection->start(remote))
        return nullptr; // the destructor undoes what start() built
    return connection;
}

// Builds loop, context, core, registry and timer in that order, and returns false at the first
// failure. The loop lock is a local, so it is released before open() drops the half-built object
// and the destructor takes it again.
bool Connection::start(const std::string& remote) {
    ensurePipeWireInit();
    loop_.reset(pw_thread_loop_new(appLabel(".pipewire").c_str(), nullptr));
    if (!loop_)
        return false;
    pw_properties* contextProps =
        pw_properties_new(PW_KEY_APP_NAME, std::string(kAppName).c_str(), PW_KEY_APP_ID,
                          std::string(kAppIdentifier).c_str(), nullptr);
    context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), contextProps, 0));
    if (!context_)
        return false;
    if (pw_thread_loop_start(loop_.get()) < 0)
        return false;
    loopRunning_ = true;

    // From here the loop thread runs, so the objects are set up under its lock; no event reaches
    // the handlers until the wait in roundtrip() gives it up.
    LoopLock lock(loop_.get());
    pw_properties* coreProps =
        remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
    core_ = pw_context_connect(context_.get(), coreProps, 0);
    if (!core_)
        return false;
    connected_ = true;

    // Static because the library keeps the pointer to the table rather than a copy; the other
    // event tables here are static for the same reason.
    static const pw_core_events coreEvents = [] {
        pw_core_events events = kCoreEvents;
        events.done = &Connection::onCoreDone;
        events.error = &Connection::onCoreError;
        return events;
    }();
    pw_core_add_listener(core_, &coreHook_.hook, &coreEvents, this);

    registry_.reset(reinterpret_cast<pw_proxy*>(pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0)));
    if (!registry_)
        return false;
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = &Connection::onGlobal;
        events.global_remove = &Connection::onGlobalRemove;
        return events;
    }();
    pw_registry_add_listener(reinterpret_cast<pw_registry*>(registry_.get()), &registryHook_.hook,
                             &registryEvents, this);

    // Made before the roundtrip so that the first announced objects find a timer; without one
    // markChanged() only collects bits.
    flushTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_.get()), &Connection::onFlushTimer, this);
    return roundtrip();
}

// Also undoes a start() that stopped halfway, so each step tolerates an object that was not made.
// If the loop never ran, no core or proxy exists and only context and loop are freed.
Connection::~Connection() {
    if (loop_ && loopRunning_) {
        LoopLock lock(loop_.get());
        metadata_.reset();
        clients_.clear();
        nodes_.clear();
        ports_.clear();
        registryHook_.remove();
        registry_.reset();
        if (flushTimer_)
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_.get()), flushTimer_);
        flushTimer_ = nullptr;
        coreHook_.remove();
        if (core_)
            pw_core_disconnect(core_);
        core_ = nullptr;
    }
    // Stopping joins the loop thread, which needs the lock to finish its turn; holding it here
    // would deadlock, hence the separate block.
    if (loop_ && loopRunning_)
        pw_thread_loop_stop(loop_.get());
    context_.reset();
    loop_.reset();
}

namespace {
// Sync numbers grow per connection and wrap within SPA_ASYNC_SEQ_MASK.
bool syncDone(int lastDone, int seq) {
    if (lastDone < 0)
        return false;
    // The masked difference survives the wrap: with last answer 7 and number 5 it is 2, which is
    // done; with last answer 4 and number 5 it is -1, masked to the largest value, which is above
    // half the range and still pending.
    uint32_t ahead =
        uint32_t(SPA_RESULT_ASYNC_SEQ(lastDone) - SPA_RESULT_ASYNC_SEQ(seq)) & SPA_ASYNC_SEQ_MASK;
    return ahead < SPA_ASYNC_SEQ_MASK / 2;
}
} // namespace

bool Connection::roundtrip() {
    if (!connected_ || !core_)
        return false;
    // Waiting here would block the thread that has to deliver the answer.
    if (pw_thread_loop_in_thread(loop_.get()))
        return true; // from our own thread the mirror is as current as it gets
    // Two rounds: objects announced in the first are bound while it runs, and
    // their full properties arrive before the second one's answer.
    for (int round = 0; round < 2; ++round) {
        int seq = pw_core_sync(core_, PW_ID_CORE, 0);
        if (seq < 0)
            return false;
        timespec deadline{};
        // An absolute deadline, so repeated wakeups within a round cannot stretch it.
        pw_thread_loop_get_time(loop_.get(), &deadline, int64_t(kRoundtripTimeoutMs) * SPA_NSEC_PER_MSEC);
        // Waiters on other threads sync too, and the loop may answer a later
        // sync before this thread wakes: wait until our number is passed.
        while (connected_ && !syncDone(lastDoneSeq_, seq)) {
            // Releases the loop lock while asleep; onCoreDone() and onCoreError() signal it. A
            // wakeup for another reason just repeats the test above.
            if (pw_thread_loop_timed_wait_full(loop_.get(), &deadline) == -ETIMEDOUT)
                return false;
        }
        // onCoreError() also ends the wait, and a lost connection must not pass for an answer.
        if (!connected_)
            return false;
    }
    return true;
}

// Copies values, so the result stays usable without the lock. Nodes and ports are sorted by
// serial: id 40 with serial 900 comes after id 70 with serial 300. Entries without a serial have 0
// and come first, in id order, as the maps iterate by id and the sort is stable. Clients stay in
// id order.
RawGraph Connection::copyGraph() const {
    RawGraph graph;
    graph.nodes.reserve(nodes_.size());
    for (const auto& [id, entry] : nodes_)
        graph.nodes.push_back(entry->node);
    // Serials grow with every object the server creates, ids are recycled.
    std::stable_sort(graph.nodes.begin(), graph.nodes.end(),
                     [](const GraphNode& a, const GraphNode& b) { return a.serial < b.serial; });
    for (const auto& [id, port] : ports_)
        graph.ports.push_back(port);
    std::stable_sort(graph.ports.begin(), graph.ports.end(),
                     [](const GraphPort& a, const GraphPort& b) { return a.serial < b.serial; });
    for (const auto& [id, entry] : clients_)
        graph.clients.push_back(entry->client);
    graph.defaultSourceName = defaultSource_;
    graph.defaultSinkName = defaultSink_;
    return graph;
}

// Adds the bits and arms the timer only if it is not armed yet. Later changes join the batch
// without moving the timer, so a steady run of events cannot hold a notification back.
void Connection::markChanged(Change change) {
    if (!any(change))
        return;
    pending_ = pending_ | change;
    if (flushArmed_ || !flushTimer_)
        return;
    // Relative and without an interval: 1000000 ns, that is 1 ms, then one shot.
    timespec delay{0, long(kBatchDelayNs)};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), flushTimer_, &delay, nullptr, false);
    flushArmed_ = true;
}

// Clears the state before notifying, so a change marked during notify() starts a batch of its own.
// After onCoreError() has flushed early, an armed timer still fires and finds no bits, which ends
// here.
void Connection::flush() {
    flushArmed_ = false;
    Change changes = pending_;
    pending_ = Change::none;
    if (any(changes))
        dispatcher_->notify(changes);
}

void Connection::onFlushTimer(void* data, uint64_t) {
    static_cast<Connection*>(data)->flush();
}

// Matches only syncs sent to the core, the kind roundtrip() sends, and wakes the waiters, each of
// which compares its own number.
void Connection::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Connection*>(data);
    if (id == PW_ID_CORE) {
        self->lastDoneSeq_ = seq;
        pw_thread_loop_signal(self->loop_.get(), false);
    }
}

void Connection::onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Connection*>(data);
    // Only a broken pipe on the core means the connection is gone; other errors leave it in use.
    if (id == PW_ID_CORE && res == -EPIPE) {
        // Set before the flush, so a subscriber that reacts by asking LiveGraph gets a new
        // connection rather than this one. The mirror is left as it was.
        self->connected_ = false;
        self->pending_ =
            self->pending_ | Change::connection | Change::devices | Change::defaults | Change::streams;
        // Sends at once instead of waiting for the timer; the signal below then wakes roundtrip(),
        // which would otherwise sleep until its deadline.
        self->flush();
        pw_thread_loop_signal(self->loop_.get(), false);
    }
}

void Connection::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                          const spa_dict* props) {
    auto* self = static_cast<Connection*>(data);
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
        self->addNode(id, props);
    else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0)
        self->addPort(id, props);
    else if (strcmp(type, PW_TYPE_INTERFACE_Client) == 0)
        self->addClient(id, props);
    else if (strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0)
        self->addMetadata(id, props);
}

// The event carries the id alone, so the tables are searched in turn. Changes are marked before
// the erase because the media class comes from the entry about to go.
void Connection::onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Connection*>(data);
    if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
        self->markChanged(classChange(it->second->node.mediaClass()));
        self->nodes_.erase(it);
    } else if (auto port = self->ports_.find(id); port != self->ports_.end()) {
        Change change = Change::ports;
        if (auto node = self->nodes_.find(port->second.nodeId); node != self->nodes_.end())
            change = change | classChange(node->second->node.mediaClass());
        self->markChanged(change);
        self->ports_.erase(port);
    } else if (auto client = self->clients_.find(id); client != self->clients_.end()) {
        self->markChanged(Change::clients);
        self->clients_.erase(client);
    } else if (self->metadata_ && self->metadata_->id == id) {
        // Without this object the defaults are unknown; clearing metadata_ also lets addMetadata()
        // take the next one.
        self->metadata_.reset();
        self->defaultSource_.reset();
        self->defaultSink_.reset();
        self->markChanged(Change::defaults);
    }
}

void Connection::addNode(uint32_t id, const spa_dict* props) {
    auto entry = std::make_unique<NodeEntry>();
    entry->owner = this;
    entry->id = id;
    entry->node.id = id;
    entry->node.serial = serialProperty(props);
    // The registry's properties are a subset; the bound node's info brings the rest.
    entry->node.properties = toMap(props);
    entry->node.clientId = idProperty(props, pw::kClientId);
    entry->proxy.reset(static_cast<pw_proxy*>(pw_registry_bind(
        reinterpret_cast<pw_registry*>(registry_.get()), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
    // If binding fails the node stays in the mirror with the registry's properties and simply gets
    // no updates.
    if (entry->proxy) {
        static const pw_node_events nodeEvents = [] {
            pw_node_events events{};
            events.version = PW_VERSION_NODE_EVENTS;
            events.info = &Connection::onNodeInfo;
            return events;
        }();
        pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy.get()), &entry->hook.hook, &nodeEvents,
                             entry.get());
    }
    markChanged(classChange(entry->node.mediaClass()));
    // Moving the pointer leaves the entry where it is, so the listener's data stays valid. An
    // older entry under a reused id is destroyed here.
    nodes_[id] = std::move(entry);
}

// Only fields flagged in change_mask are read. Properties are replaced as a whole, so a key the
// server dropped disappears here too, and the class is taken from the new set.
void Connection::onNodeInfo(void* data, const pw_node_info* info) {
    auto* entry = static_cast<NodeEntry*>(data);
    Connection* self = entry->owner;
    Change change = Change::none;
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
        entry->node.properties = toMap(info->props);
        entry->node.clientId = idProperty(info->props, pw::kClientId);
        // Keeps the registry's serial when the info has none, as 0 would break the order in
        // copyGraph().
        if (uint64_t serial = serialProperty(info->props))
            entry->node.serial = serial;
        change = classChange(entry->node.mediaClass());
    }
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
        NodeState state = toNodeState(info->state);
        if (state != entry->node.state) {
            entry->node.state = state;
            // A device going from idle to running updates the mirror but tells nobody; the same
            // step on a stream marks streams.
            if (classChange(entry->node.mediaClass()) == Change::streams)
                change = change | Change::streams;
        }
    }
    self->markChanged(change);
}

// Ports are not bound: what the registry announces is all that is kept. If the node is not known
// yet, the change is ports alone.
void Connection::addPort(uint32_t id, const spa_dict* props) {
    GraphPort port;
    port.id = id;
    port.serial = serialProperty(props);
    port.nodeId = idProperty(props, pw::kNodeId);
    const char* direction = dictValue(props, pw::kPortDirection);
    port.direction = direction && strcmp(direction, "in") == 0 ? PortDirection::input : PortDirection::output;
    if (const char* name = dictValue(props, pw::kPortName))
        port.name = name;
    if (const char* channel = dictValue(props, pw::kAudioChannel))
        port.channel = channel;
    const char* monitor = dictValue(props, pw::kPortMonitor);
    port.monitor = monitor && strcmp(monitor, "true") == 0;
    Change change = Change::ports;
    if (auto node = nodes_.find(port.nodeId); node != nodes_.end())
        change = change | classChange(node->second->node.mediaClass());
    ports_[id] = std::move(port);
    markChanged(change);
}

void Connection::addClient(uint32_t id, const spa_dict* props) {
    auto entry = std::make_unique<ClientEntry>();
    entry->owner = this;
    entry->client.id = id;
    entry->client.serial = serialProperty(props);
    entry->client.properties = toMap(props);
    entry->proxy.reset(
        static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                                PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
    if (entry->proxy) {
        static const pw_client_events clientEvents = [] {
            pw_client_events events{};
            events.version = PW_VERSION_CLIENT_EVENTS;
            events.info = &Connection::onClientInfo;
            return events;
        }();
        pw_client_add_listener(reinterpret_cast<pw_client*>(entry->proxy.get()), &entry->hook.hook,
                               &clientEvents, entry.get());
    }
    clients_[id] = std::move(entry);
    markChanged(Change::clients);
}

void Connection::onClientInfo(void* data, const pw_client_info* info) {
    auto* entry = static_cast<ClientEntry*>(data);
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
        entry->client.properties = toMap(info->props);
        // A stream's identity may live on its client only.
        entry->owner->markChanged(Change::clients | Change::streams);
    }
}

// Takes the first metadata object with the name of the default one and ignores others until
// onGlobalRemove() clears it. A failed bind leaves metadata_ empty, so a later object can still be
// used.
void Connection::addMetadata(uint32_t id, const spa_dict* props) {
    const char* name = dictValue(props, pw::kMetadataName);
    if (!name || std::string_view(name) != pw::kDefaultMetadata || metadata_)
        return;
    auto entry = std::make_unique<MetadataEntry>();
    entry->owner = this;
    entry->id = id;
    entry->proxy.reset(
        static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                                PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (!entry->proxy)
        return;
    static const pw_metadata_events metadataEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = &Connection::onMetadataProperty;
        return events;
    }();
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(entry->proxy.get()), &entry->hook.hook,
                             &metadataEvents, entry.get());
    metadata_ = std::move(entry);
}

int Connection::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                   const char* value) {
    Connection* self = static_cast<MetadataEntry*>(data)->owner;
    if (subject != PW_ID_CORE)
        return 0;
    // Compared afterwards, so that writing the same default again causes no notification.
    auto before = std::make_pair(self->defaultSource_, self->defaultSink_);
    if (!key) { // everything removed
        self->defaultSource_.reset();
        self->defaultSink_.reset();
    } else if (pw::kDefaultAudioSource == key) {
        // A removed property has a null value, which the parser turns into an empty default.
        self->defaultSource_ = nameFromDefaultJson(value);
    } else if (pw::kDefaultAudioSink == key) {
        self->defaultSink_ = nameFromDefaultJson(value);
    }
    if (before != std::make_pair(self->defaultSource_, self->defaultSink_))
        self->markChanged(Change::defaults);
    return 0;
}

// ---- capture streams -------------------------------------------------------

namespace {

// Looks the name up in the table, then tries the AUX form: AUX5 becomes AUX0 plus 5, while AUX64
// and a bare AUX end up as unknown.
spa_audio_channel channelFromName(std::string_view name) {
    static const std::pair<std::string_view, spa_audio_channel> table[] = {
        {"MONO", SPA_AUDIO_CHANNEL_MONO}, {"FL", SPA_AUDIO_CHANNEL_FL},   {"FR", SPA_AUDIO_CHANNEL_FR},
        {"FC", SPA_AUDIO_CHANNEL_FC},     {"LFE", SPA_AUDIO_CHANNEL_LFE}, {"SL", SPA_AUDIO_CHANNEL_SL},
        {"SR", SPA_AUDIO_CHANNEL_SR},     {"RL", SPA_AUDIO_CHANNEL_RL},   {"RR", SPA_AUDIO_CHANNEL_RR},
        {"FLC", SPA_AUDIO_CHANNEL_FLC},   {"FRC", SPA_AUDIO_CHANNEL_FRC}, {"RC", SPA_AUDIO_CHANNEL_RC},
        {"TC", SPA_AUDIO_CHANNEL_TC},     {"TFL", SPA_AUDIO_CHANNEL_TFL}, {"TFC", SPA_AUDIO_CHANNEL_TFC},
        {"TFR", SPA_AUDIO_CHANNEL_TFR},   {"TRL", SPA_AUDIO_CHANNEL_TRL}, {"TRC", SPA_AUDIO_CHANNEL_TRC},
        {"TRR", SPA_AUDIO_CHANNEL_TRR},
    };
    for (const auto& [text, channel] : table)
        if (text == name)
            return channel;
    // Auxiliary channels: AUX0 ... AUX63.
    if (name.size() > 3 && name.substr(0, 3) == "AUX") {
        const std::optional<unsigned> index = wholeNumber<unsigned>(name.substr(3));
        if (index && *index < 64)
            return spa_audio_channel(SPA_AUDIO_CHANNEL_AUX0 + *index);
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

StreamState toStreamState(pw_stream_state state) {
    switch (state) {
    case PW_STREAM_STATE_ERROR:
        return StreamState::error;
    case PW_STREAM_STATE_UNCONNECTED:
        return StreamState::unconnected;
    case PW_STREAM_STATE_CONNECTING:
        return StreamState::connecting;
    case PW_STREAM_STATE_PAUSED:
        return StreamState::paused;
    case PW_STREAM_STATE_STREAMING:
        return StreamState::streaming;
    }
    return StreamState::error;
}

StreamState toStreamState(pw_filter_state state) {
    switch (state) {
    case PW_FILTER_STATE_ERROR:
        return StreamState::error;
    case PW_FILTER_STATE_UNCONNECTED:
        return StreamState::unconnected;
    case PW_FILTER_STATE_CONNECTING:
        return StreamState::connecting;
    case PW_FILTER_STATE_PAUSED:
        return StreamState::paused;
    case PW_FILTER_STATE_STREAMING:
        return StreamState::streaming;
    }
    return StreamState::error;
}

constexpr uint32_t kMaxChannels = 64;

// What our two kinds of capture node share: the connection, the owner's
// callbacks, the node id and state as the server last told them.
class LiveCaptureNode : public Stream {
public:
    std::optional<uint32_t> nodeId() const override {
        uint32_t id = nodeId_;
        return id == kNoObject ? std::nullopt : std::optional(id);
    }
    StreamState state() const override { return state_; }
    std::optional<uint32_t> clockId() const override {
        uint32_t id = clockId_.load(std::memory_order_relaxed);
        return id == kNoObject ? std::nullopt : std::optional(id);
    }

protected:
    LiveCaptureNode(std::shared_ptr<Connection> connection, StreamCallbacks callbacks)
        : connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}

    // With the loop locked, before anything of the node is made.
    void requireConnection() const {
        // Checked again under the lock, as the connection may drop between LiveGraph::connection()
        // and here.
        if (!connection_->connected())
            throw AudioServerError("the audio server is gone", -EPIPE);
    }

    // The node's properties: what every capture node says, then the caller's own.
    static pw_properties* properties(const StreamSpec& spec) {
        // pw_properties_set() replaces an existing key, so the caller can override these three.
        // Ownership of the result goes to pw_stream_new() or pw_filter_new().
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_NAME, spec.name.c_str(), nullptr);
        for (const auto& [key, value] : spec.properties)
            pw_properties_set(props, key.c_str(), value.c_str());
        return props;
    }

    // On the loop thread, from the node's state event.
    void stateChanged(uint32_t id, StreamState state, const char* error) {
        // Id and state are stored before the callback, so that it can already read them through
        // nodeId() and state().
        nodeId_ = id == SPA_ID_INVALID ? kNoObject : id;
        state_ = state;
        if (callbacks_.stateChanged)
            callbacks_.stateChanged(state, error ? error : "");
    }

    // On the data thread, once per cycle.
    void noteClock(const spa_io_position* position) {
        if (position)
            clockId_.store(position->clock.id, std::memory_order_relaxed);
    }

    std::shared_ptr<Connection> connection_;
    const StreamCallbacks callbacks_;
    Hook hook_;

private:
    std::atomic<uint32_t> clockId_{kNoObject};
    std::atomic<uint32_t> nodeId_{kNoObject};
    std::atomic<StreamState> state_{StreamState::unconnected};
};

// A capture node built on pw_stream. The constructor only sends the request; node id, format and
// state arrive later as events, and onProcess() drops blocks until the format is known.
class LiveStream final : public LiveCaptureNode {
public:
    LiveStream(std::shared_ptr<Connection> connection, const StreamSpec& spec, StreamCallbacks callbacks)
        : LiveCaptureNode(std::move(connection), std::move(callbacks)) {
        LoopLock lock(connection_->loop());
        requireConnection();
        stream_ = pw_stream_new(connection_->core(), spec.name.c_str(), properties(spec));
        if (!stream_)
            throw AudioServerError("could not create the capture stream", -errno);
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &LiveStream::onStateChanged;
            events.param_changed = &LiveStream::onParamChanged;
            events.io_changed = &LiveStream::onIoChanged;
            events.process = &LiveStream::onProcess;
            return events;
        }();
        pw_stream_add_listener(stream_, &hook_.hook, &streamEvents, this);

        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32P;
        // A rate or channel count of 0 is left out of the offered format, so the server chooses.
        info.rate = spec.sampleRate;
        info.channels = std::min<uint32_t>(spec.channels, SPA_AUDIO_MAX_CHANNELS);
        // Positions count only if there is one for each channel: 2 channels with FL and FR are
        // positioned, 2 channels with FL alone are not.
        if (!spec.positions.empty() && spec.positions.size() == info.channels) {
            for (size_t i = 0; i < spec.positions.size(); ++i)
                info.position[i] = channelFromName(spec.positions[i]);
        } else {
            info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        // Holds the format that params points into, so it must live until pw_stream_connect()
        // returns.
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // The process callback runs on the real-time data thread: it only
        // copies into a ring, and the loop thread stays free for the registry.
        auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                     (spec.autoconnect == Autoconnect::yes ? PW_STREAM_FLAG_AUTOCONNECT : 0));
        int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
        if (res < 0) {
            // A throwing constructor gets no destructor call, so the stream is taken down by hand,
            // with the lock still held.
            destroyLocked();
            throw AudioServerError("could not connect the capture stream", res);
        }
    }

    ~LiveStream() override {
        LoopLock lock(connection_->loop());
        destroyLocked();
    }

private:
    void destroyLocked() {
        // Disconnecting waits for the data thread to leave the process
        // callback; only then may the listener go.
        if (stream_)
            pw_stream_disconnect(stream_);
        hook_.remove();
        if (stream_)
            pw_stream_destroy(stream_);
        stream_ = nullptr;
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<LiveStream*>(data);
        self->stateChanged(pw_stream_get_node_id(self->stream_), toStreamState(state), error);
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<LiveStream*>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_audio_info_raw info{};
        if (spa_format_audio_raw_parse(param, &info) < 0)
            return;
        self->sampleRate_.store(info.rate, std::memory_order_relaxed);
        self->channels_.store(std::min(info.channels, kMaxChannels), std::memory_order_relaxed);
    }

    // The position area is shared with the driver: its clock says which one runs us.
    static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
        auto* self = static_cast<LiveStream*>(data);
        // Too small a size, 0 for a withdrawn area included, clears the pointer, so noteClock()
        // skips it.
        if (id == SPA_IO_Position)
            self->position_.store(size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area)
                                                                  : nullptr);
    }

    // Hands one block to the owner without copying; the planes are valid only until the buffer is
    // queued again at the end. Each path after a successful dequeue must reach that call, or the
    // stream runs out of buffers.
    static void onProcess(void* data) {
        auto* self = static_cast<LiveStream*>(data);
        self->noteClock(self->position_.load(std::memory_order_relaxed));
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer)
            return;
        spa_buffer* spaBuffer = buffer->buffer;
        uint32_t channels = std::min(self->channels_.load(std::memory_order_relaxed), spaBuffer->n_datas);
        // Start value for the minimum; it is still there if no plane was looked at, which also
        // means there is nothing to deliver.
        uint32_t frames = UINT32_MAX;
        const float* planes[kMaxChannels];
        for (uint32_t c = 0; c < channels; ++c) {
            const spa_data& d = spaBuffer->datas[c];
            if (!d.data || !d.chunk) {
                frames = 0;
                break;
            }
            // Offset first, then size against what is left, so the subtraction cannot wrap. With
            // maxsize 4096, offset 1024 and size 4096, 3072 bytes remain, that is 768 frames.
            uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            planes[c] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
            frames = std::min<uint32_t>(frames, size / sizeof(float));
        }
        // A block that cannot be framed is dropped.
        if (channels > 0 && frames > 0 && frames != UINT32_MAX && self->callbacks_.process)
            self->callbacks_.process(planes, channels, frames,
                                     self->sampleRate_.load(std::memory_order_relaxed));
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_stream* stream_ = nullptr;
    // Written on the loop thread, read on the data thread.
    std::atomic<spa_io_position*> position_{nullptr};
    std::atomic<uint32_t> sampleRate_{0};
    std::atomic<uint32_t> channels_{0};
};

// A capture node with one 32-bit float port per position, as a filter: the
// ports exist as soon as the node does, nothing converts, and the session
// manager leaves it alone (it has no media class to manage).
class LiveFilter final : public LiveCaptureNode {
public:
    // Adds the ports first and connects last, so the node appears with its full set of inputs. The
    // channel count comes from spec.positions alone; names past the first 64 are dropped.
    LiveFilter(std::shared_ptr<Connection> connection, const StreamSpec& spec, StreamCallbacks callbacks)
        : LiveCaptureNode(std::move(connection), std::move(callbacks)) {
        LoopLock lock(connection_->loop());
        requireConnection();
        filter_ = pw_filter_new(connection_->core(), spec.name.c_str(), properties(spec));
        if (!filter_)
            throw AudioServerError("could not create the capture node", -errno);
        static const pw_filter_events filterEvents = [] {
            pw_filter_events events{};
            events.version = PW_VERSION_FILTER_EVENTS;
            events.state_changed = &LiveFilter::onStateChanged;
            events.process = &LiveFilter::onProcess;
            return events;
        }();
        pw_filter_add_listener(filter_, &hook_.hook, &filterEvents, this);

        const std::size_t count = std::min<std::size_t>(spec.positions.size(), kMaxChannels);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& channel = spec.positions[i];
            pw_properties* portProps = pw_properties_new(nullptr, nullptr);
            pw_properties_set(portProps, std::string(pw::kFormatDsp).c_str(),
                              std::string(pw::kFormatDspAudio).c_str());
            pw_properties_setf(portProps, std::string(pw::kPortName).c_str(), "input_%s", channel.c_str());
            pw_properties_set(portProps, std::string(pw::kAudioChannel).c_str(), channel.c_str());
            // Takes over portProps. The returned pointer is the handle for queueing buffers and,
            // with 0 bytes asked for, holds no data of ours.
            void* port = pw_filter_add_port(filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                            portProps, nullptr, 0);
            if (!port) {
                const int error = errno;
                destroyLocked();
                throw AudioServerError("could not add an input to the capture node", -error);
            }
            ports_[i] = port;
        }
        // Set before connecting, since onProcess() reads it on the data thread afterwards.
        portCount_ = uint32_t(count);
        int res = pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
        if (res < 0) {
            destroyLocked();
            throw AudioServerError("could not connect the capture node", res);
        }
    }

    ~LiveFilter() override {
        LoopLock lock(connection_->loop());
        destroyLocked();
    }

private:
    // What an input without a link reads: more than a cycle ever holds (the
    // graph's quantum limit is 8192), shared by every filter.
    static constexpr uint32_t kMaxSilentFrames = 16384;
    static inline const std::array<float, kMaxSilentFrames> kSilence{};

    void destroyLocked() {
        // Disconnecting waits for the data thread to leave the process
        // callback; only then may the listener go. The ports go with the node.
        if (filter_)
            pw_filter_disconnect(filter_);
        hook_.remove();
        if (filter_)
            pw_filter_destroy(filter_);
        filter_ = nullptr;
    }

    static void onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char* error) {
        auto* self = static_cast<LiveFilter*>(data);
        self->stateChanged(pw_filter_get_node_id(self->filter_), toStreamState(state), error);
    }

    // One cycle: each linked input's buffer as it came, silence for the rest.
    static void onProcess(void* data, spa_io_position* position) {
        auto* self = static_cast<LiveFilter*>(data);
        self->noteClock(position);
        if (!position || !self->callbacks_.process)
            return;
        // The clamp keeps a plane that points at kSilence inside its 16384 samples.
        const auto frames = uint32_t(std::min<uint64_t>(position->clock.duration, kMaxSilentFrames));
        // The clock's rate is a fraction of a second, 1/48000 for example, so the denominator is
        // the sample rate.
        const uint32_t rate = position->clock.rate.denom;
        if (frames == 0 || rate == 0)
            return;
        const float* planes[kMaxChannels];
        pw_buffer* held[kMaxChannels];
        // Starts at the whole cycle and shrinks to the shortest linked buffer; unlinked inputs do
        // not shrink it. With 1024 frames, one buffer of 4096 bytes and one of 2048, 512 frames
        // are delivered, and with no link at all 1024 frames of silence.
        uint32_t usable = frames;
        for (uint32_t c = 0; c < self->portCount_; ++c) {
            planes[c] = kSilence.data();
            // Kept in held even if the data turns out unusable, since the last loop must give back
            // what was taken.
            held[c] = pw_filter_dequeue_buffer(self->ports_[c]);
            if (!held[c])
                continue;
            const spa_data& d = held[c]->buffer->datas[0];
            if (!d.data || !d.chunk)
                continue;
            const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            planes[c] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
            usable = std::min<uint32_t>(usable, size / sizeof(float));
        }
        if (usable > 0)
            self->callbacks_.process(planes, self->portCount_, usable, rate);
        for (uint32_t c = 0; c < self->portCount_; ++c)
            if (held[c])
                pw_filter_queue_buffer(self->ports_[c], held[c]);
    }

    pw_filter* filter_ = nullptr;
    void* ports_[kMaxChannels] = {};
    uint32_t portCount_ = 0;
};

// A link whose creation is asynchronous: the constructor only sends the request, and onBound(),
// onInfo(), onError() and onRemoved() record the outcome on the loop thread. Both hooks sit on the
// same proxy, one for its life, one for the link's own state.
class LiveLink final : public Link {
public:
    LiveLink(std::shared_ptr<Connection> connection, uint32_t outputNode, uint32_t outputPort,
             uint32_t inputNode, uint32_t inputPort)
        : connection_(std::move(connection)) {
        LoopLock lock(connection_->loop());
        if (!connection_->connected())
            throw AudioServerError("the audio server is gone", -EPIPE);
        pw_properties* props = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(props, std::string(pw::kLinkOutputNode).c_str(), "%u", outputNode);
        pw_properties_setf(props, std::string(pw::kLinkOutputPort).c_str(), "%u", outputPort);
        pw_properties_setf(props, std::string(pw::kLinkInputNode).c_str(), "%u", inputNode);
        pw_properties_setf(props, std::string(pw::kLinkInputPort).c_str(), "%u", inputPort);
        // The link must go with us, also when we crash.
        pw_properties_set(props, std::string(pw::kObjectLinger).c_str(), "false");
        proxy_.reset(static_cast<pw_proxy*>(
            pw_core_create_object(connection_->core(), std::string(pw::kLinkFactory).c_str(),
                                  PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0)));
        // Read before pw_properties_free(), which could change it; it matters only without a
        // proxy.
        int error = errno;
        pw_properties_free(props);
        if (!proxy_)
            throw AudioServerError("could not create the link", -error);
        static const pw_proxy_events proxyEvents = [] {
            pw_proxy_events events{};
            events.version = PW_VERSION_PROXY_EVENTS;
            events.bound = &LiveLink::onBound;
            events.removed = &LiveLink::onRemoved;
            events.error = &LiveLink::onError;
            return events;
        }();
        pw_proxy_add_listener(proxy_.get(), &hook_.hook, &proxyEvents, this);
        // The link's state says whether its ports agreed on a format.
        static const pw_link_events linkEvents = [] {
            pw_link_events events{};
            events.version = PW_VERSION_LINK_EVENTS;
            events.info = &LiveLink::onInfo;
            return events;
        }();
        pw_link_add_listener(reinterpret_cast<pw_link*>(proxy_.get()), &linkHook_.hook, &linkEvents, this);
    }

    ~LiveLink() override {
        LoopLock lock(connection_->loop());
        // With the hooks gone first, destroying the proxy cannot call back into an object that is
        // going away.
        linkHook_.remove();
        hook_.remove();
        proxy_.reset();
    }

    std::optional<uint32_t> id() const override {
        uint32_t id = id_;
        return id == kNoObject ? std::nullopt : std::optional(id);
    }
    bool failed() const override { return failed_; }
    int status() const override { return failed_ ? status_.load() : 0; }
    bool established() const override { return established_; }

private:
    // Keeps the first cause: after onError() with -EINVAL, a following onRemoved() does not
    // replace it by -EPIPE. A code that is not negative becomes -EIO. The status is stored before
    // failed_ is raised, so whoever sees the failure finds its status, and the exchange makes the
    // notification happen once.
    void fail(int status) {
        if (status_ == 0)
            status_ = status < 0 ? status : -EIO;
        if (!failed_.exchange(true))
            connection_->linkChanged();
    }
    static void onBound(void* data, uint32_t id) {
        auto* self = static_cast<LiveLink*>(data);
        self->id_ = id;
        self->connection_->linkChanged(); // a start waits for it
    }
    static void onRemoved(void* data) { static_cast<LiveLink*>(data)->fail(-EPIPE); }
    static void onError(void* data, int, int res, const char*) { static_cast<LiveLink*>(data)->fail(res); }
    static void onInfo(void* data, const pw_link_info* info) {
        auto* self = static_cast<LiveLink*>(data);
        if (!info || !(info->change_mask & PW_LINK_CHANGE_MASK_STATE))
            return;
        // The link states are ordered, with error below zero and paused and active at the top, so
        // the comparison covers both; reaching paused means format and buffers are settled. The
        // exchange keeps a later step from paused to active quiet.
        if (info->state == PW_LINK_STATE_ERROR)
            self->fail(-EINVAL);
        else if (info->state >= PW_LINK_STATE_PAUSED && !self->established_.exchange(true))
            self->connection_->linkChanged(); // a start waits for it
    }

    std::shared_ptr<Connection> connection_;
    ProxyPtr proxy_;
    Hook hook_;
    Hook linkHook_;
    std::atomic<uint32_t> id_{kNoObject};
    std::atomic<bool> failed_{false};
    std::atomic<int> status_{0};
    // Stays true after a later failure, so failed() has to be asked as well.
    std::atomic<bool> established_{false};
};

} // namespace

} // namespace pwimpl

LiveGraph::LiveGraph(std::string remote)
    : remote_(std::move(remote)), dispatcher_(std::make_shared<Subscribers>()) {}

// Gives up this object's share only; a stream or link still alive keeps its connection.
LiveGraph::~LiveGraph() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

// Returns the live connection, opening one if there is none. The mutex is held during the attempt,
// so parallel callers wait and share the result instead of opening two. A failed attempt leaves it
// null and the next call tries again; streams on a dropped connection keep it until they are
// destroyed.
std::shared_ptr<pwimpl::Connection> LiveGraph::connection() {
    std::lock_guard lock(mutex_);
    if (connection_ && !connection_->connected())
        connection_.reset(); // the server went away; try a fresh one
    if (!connection_)
        connection_ = pwimpl::Connection::open(remote_, dispatcher_);
    return connection_;
}

// Not a passive query: it opens a connection if needed and may wait for the server.
bool LiveGraph::isConnected() {
    return connection() != nullptr;
}

std::optional<RawGraph> LiveGraph::snapshot() {
    auto connection = this->connection();
    if (!connection)
        return std::nullopt;
    // Declared after the shared pointer, so the lock is released before what may be the last
    // reference goes; the destructor stops the loop and must not run under it.
    pwimpl::LoopLock lock(connection->loop());
    if (!connection->roundtrip())
        return std::nullopt;
    // Same lock as the roundtrip, so no event can alter the mirror between answer and copy.
    return connection->copyGraph();
}

// Skips the sync, so it does not wait for the server once connected, but may miss changes still on
// their way.
std::optional<RawGraph> LiveGraph::mirror() {
    auto connection = this->connection();
    if (!connection)
        return std::nullopt;
    pwimpl::LoopLock lock(connection->loop());
    return connection->copyGraph();
}

Subscription LiveGraph::subscribe(Change mask, Executor executor, std::function<void(Change)> callback) {
    // Connect now so that changes are watched from this moment on.
    connection();
    // Works without a server too: the list is shared with each connection this object opens, so a
    // later one notifies through it.
    return dispatcher_->add(mask, std::move(executor), std::move(callback));
}

std::unique_ptr<Stream> LiveGraph::createStream(const StreamSpec& spec, StreamCallbacks callbacks) {
    auto connection = this->connection();
    if (!connection)
        throw AudioServerError("no audio server is running", -ECONNREFUSED);
    // The choice of node: dsp gives a filter with one port per position, anything else a stream in
    // the format asked for.
    if (spec.ports == StreamSpec::Ports::dsp)
        return std::make_unique<pwimpl::LiveFilter>(std::move(connection), spec, std::move(callbacks));
    return std::make_unique<pwimpl::LiveStream>(std::move(connection), spec, std::move(callbacks));
}

std::unique_ptr<Link> LiveGraph::createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                                            uint32_t inputPort) {
    auto connection = this->connection();
    if (!connection)
        throw AudioServerError("no audio server is running", -ECONNREFUSED);
    return std::make_unique<pwimpl::LiveLink>(std::move(connection), outputNode, outputPort, inputNode,
                                              inputPort);
}

} // namespace mavolin::pw
