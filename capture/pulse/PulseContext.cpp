/*
 * Keeps a copy of what a PulseAudio server lists and tells listeners when it changes. connect()
 * starts libpulse's own thread, waits until the context is ready, then subscribes and queries
 * everything. The callbacks on that thread edit mirror_ and collect change bits; once no query is
 * pending, publish() hands out an immutable copy and calls the listeners. mirror_, pending_,
 * changes_ and the listeners belong to the mainloop lock, while the published copy has a mutex of
 * its own so that readers need not stop the loop. Other threads sleep on waitChanged_ until a
 * callback wakes them.
 */
#include "capture/pulse/PulseContext.h"

#include "core/AppIdentity.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <type_traits>

namespace mavolin::pulse {

int statusOf(int paError) {
    switch (paError) {
    case PA_OK:
        return 0;
    case PA_ERR_ACCESS:
        return -EACCES;
    case PA_ERR_NOENTITY:
        return -ENOENT;
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
        return -EPIPE;
    // Timeouts and refused connections end up here too, so the status alone does not tell them
    // apart.
    default:
        return -EIO;
    }
}

// Must name the same codes that statusOf() turns into -EPIPE, since callers test for a loss in
// either form.
bool isConnectionLoss(int paError) {
    return paError == PA_ERR_CONNECTIONTERMINATED || paError == PA_ERR_KILLED;
}

bool isPermissionStatus(int status) {
    return status == -EACCES;
}

std::string errorText(int paError) {
    // Success gives an empty text instead of libpulse's wording for it.
    if (paError == PA_OK)
        return {};
    const char* text = pa_strerror(paError);
    return text ? text : "Unknown error code";
}

AudioServerError contextError(const std::string& what, int paError) {
    return AudioServerError(what, statusOf(paError));
}

namespace {

struct PositionName {
    pa_channel_position_t position;
    std::string_view name;
};

// Read in both directions, by positionName() and positionFromName(), so a position added here
// works both ways. The AUX positions are computed instead.
constexpr PositionName kPositions[] = {
    {PA_CHANNEL_POSITION_MONO, "MONO"},
    {PA_CHANNEL_POSITION_FRONT_LEFT, "FL"},
    {PA_CHANNEL_POSITION_FRONT_RIGHT, "FR"},
    {PA_CHANNEL_POSITION_FRONT_CENTER, "FC"},
    {PA_CHANNEL_POSITION_LFE, "LFE"},
    {PA_CHANNEL_POSITION_REAR_LEFT, "RL"},
    {PA_CHANNEL_POSITION_REAR_RIGHT, "RR"},
    {PA_CHANNEL_POSITION_REAR_CENTER, "RC"},
    {PA_CHANNEL_POSITION_SIDE_LEFT, "SL"},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, "SR"},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, "FLC"},
    {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, "FRC"},
    {PA_CHANNEL_POSITION_TOP_CENTER, "TC"},
    {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, "TFL"},
    {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, "TFC"},
    {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, "TFR"},
    {PA_CHANNEL_POSITION_TOP_REAR_LEFT, "TRL"},
    {PA_CHANNEL_POSITION_TOP_REAR_CENTER, "TRC"},
    {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, "TRR"},
};

Format formatOf(const pa_sample_spec& spec, const pa_channel_map& map) {
    Format format;
    format.channels = spec.channels;
    format.rate = spec.rate;
    // Either one position per channel or none: a map that disagrees with the sample spec is
    // ignored as a whole. A position without a name still adds an empty entry, which keeps the
    // list in step with the channels.
    if (map.channels == spec.channels)
        for (int c = 0; c < map.channels; ++c)
            format.positions.push_back(positionName(map.map[c]));
    return format;
}

// Copies keys and values, because the list belongs to libpulse and is gone after the callback.
Properties propertiesOf(const pa_proplist* list) {
    Properties properties;
    if (!list)
        return properties;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        if (const char* value = pa_proplist_gets(list, key))
            properties.emplace(key, value); // text values only; binary ones are of no use to us
    }
    return properties;
}

// The view points into `properties` and lives no longer than they do. A missing key and an empty
// value look the same.
std::string_view lookup(const Properties& properties, std::string_view key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string_view{} : std::string_view(it->second);
}

// Sets the bits only on a real difference. The server also sends events for things not kept here,
// and those then cause no new listing.
template <typename T> void upsert(std::vector<T>& list, T item, std::uint32_t& changes, std::uint32_t bits) {
    auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.index == item.index; });
    if (it == list.end()) {
        // Indices only grow while the server runs: appending keeps creation order.
        list.push_back(std::move(item));
        changes |= bits;
    } else if (!(*it == item)) {
        *it = std::move(item);
        changes |= bits;
    }
}

// Tells whether the item was there, so that removing something never listed does not count as a
// change.
template <typename T> bool erase(std::vector<T>& list, std::uint32_t index) {
    return std::erase_if(list, [index](const T& x) { return x.index == index; }) > 0;
}

using Steady = std::chrono::steady_clock;

} // namespace

std::string positionName(pa_channel_position_t position) {
    for (const PositionName& p : kPositions)
        if (p.position == position)
            return std::string(p.name);
    // AUX0 to AUX31 are consecutive values, so the distance from AUX0 is the number in the name.
    if (position >= PA_CHANNEL_POSITION_AUX0 && position <= PA_CHANNEL_POSITION_AUX31)
        return "AUX" + std::to_string(int(position) - int(PA_CHANNEL_POSITION_AUX0));
    return {};
}

pa_channel_position_t positionFromName(std::string_view name) {
    for (const PositionName& p : kPositions)
        if (p.name == name)
            return p.position;
    // "AUX7" gives the position seven after AUX0. A bare "AUX", "AUX1x" and "AUX32" are invalid.
    if (name.size() > 3 && name.substr(0, 3) == "AUX") {
        int n = 0;
        for (char c : name.substr(3)) {
            if (c < '0' || c > '9')
                return PA_CHANNEL_POSITION_INVALID;
            n = n * 10 + (c - '0');
        }
        if (n <= 31)
            return pa_channel_position_t(int(PA_CHANNEL_POSITION_AUX0) + n);
    }
    return PA_CHANNEL_POSITION_INVALID;
}

std::string_view SinkInput::property(std::string_view key) const {
    return lookup(properties, key);
}

std::string_view Client::property(std::string_view key) const {
    return lookup(properties, key);
}

// The pointer leads into this listing's own vector, so the listing must outlive it and stay
// unchanged meanwhile; the three lookups below work the same way.
const SinkInput* Listing::sinkInput(std::uint32_t index) const {
    auto it = std::find_if(sinkInputs.begin(), sinkInputs.end(),
                           [index](const SinkInput& s) { return s.index == index; });
    return it == sinkInputs.end() ? nullptr : &*it;
}

const Device* Listing::sink(std::uint32_t index) const {
    auto it = std::find_if(sinks.begin(), sinks.end(), [index](const Device& d) { return d.index == index; });
    return it == sinks.end() ? nullptr : &*it;
}

const Device* Listing::sourceNamed(std::string_view name) const {
    auto it =
        std::find_if(sources.begin(), sources.end(), [name](const Device& d) { return d.name == name; });
    return it == sources.end() ? nullptr : &*it;
}

const Client* Listing::client(std::uint32_t index) const {
    auto it =
        std::find_if(clients.begin(), clients.end(), [index](const Client& c) { return c.index == index; });
    return it == clients.end() ? nullptr : &*it;
}

// ---- the lock -----------------------------------------------------------------

Context::Lock::Lock(const Context& context)
    : loop_(context.loop_), held_(!pa_threaded_mainloop_in_thread(context.loop_)) {
    // The mainloop thread already holds it while it runs our callbacks.
    if (held_)
        pa_threaded_mainloop_lock(loop_);
}

// Releases just what this object took: inside a callback the hold belongs to the mainloop, which
// still needs it.
Context::Lock::~Lock() {
    if (held_)
        pa_threaded_mainloop_unlock(loop_);
}

// ---- connecting ------------------------------------------------------------------

std::shared_ptr<Context> Context::connect(const std::string& server, double timeoutSeconds) {
    // Owned from the start, so each throw below runs the destructor, which copes with a loop or
    // context not yet made.
    std::shared_ptr<Context> self(new Context());
    self->loop_ = pa_threaded_mainloop_new();
    if (!self->loop_)
        throw contextError("cannot create the PulseAudio main loop", PA_ERR_INTERNAL);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(kAppName).c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, std::string(kAppIdentifier).c_str());
    self->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_),
                                                  std::string(kAppName).c_str(), props);
    // The context has made its own copy of the properties.
    pa_proplist_free(props);
    if (!self->context_)
        throw contextError("cannot create a PulseAudio context", PA_ERR_INTERNAL);
    // Set before connecting, so that no change of state is missed. The raw pointer holds because
    // the destructor stops the loop before anything else.
    pa_context_set_state_callback(self->context_, onContextState, self.get());
    pa_context_set_subscribe_callback(self->context_, onEvent, self.get());

    // A desktop without a server must not get one started behind its back.
    if (pa_context_connect(self->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        // The loop's thread is not running yet, so reading the error needs no lock here.
        const int error = pa_context_errno(self->context_);
        throw contextError("cannot connect to the PulseAudio server: " + errorText(error), error);
    }
    if (pa_threaded_mainloop_start(self->loop_) < 0)
        throw contextError("cannot start the PulseAudio main loop", PA_ERR_INTERNAL);

    // The wait ends on failure as well as success, hence the second look at ready_.
    if (!self->waitFor([&] { return self->ready_.load() || self->failed_.load(); }, timeoutSeconds) ||
        !self->ready_) {
        // Stands when neither flag was set in time; a failed context supplies its own error
        // instead.
        int error = PA_ERR_TIMEOUT;
        if (self->failed_) {
            Lock lock(*self);
            error = pa_context_errno(self->context_);
        }
        throw contextError("cannot connect to the PulseAudio server: " + errorText(error), error);
    }
    {
        // The loop is running now: the lock keeps answers from being handled until every query has
        // been counted.
        Lock lock(*self);
        self->requestAll();
    }
    // A wait with the full timeout again, so connect() can take twice timeoutSeconds. A loss ends
    // it early.
    if (!self->waitFor([&] { return self->lost_.load() || self->listing() != nullptr; }, timeoutSeconds) ||
        !self->listing())
        throw contextError("the PulseAudio server did not list its devices", PA_ERR_TIMEOUT);
    return self;
}

// Stopping the loop first joins its thread, after which no callback runs and the rest needs no
// lock. For the same reason the last reference must not be dropped on that thread, which cannot
// wait for itself.
Context::~Context() {
    if (loop_)
        pa_threaded_mainloop_stop(loop_);
    if (context_) {
        // Disconnecting changes the state once more; with the callbacks gone, that is not reported
        // to listeners as a loss.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_)
        pa_threaded_mainloop_free(loop_);
}

// The empty locked block matters: the flags are set without waitMutex_, and a waiter may have just
// found its condition false without sleeping yet. Passing through the mutex puts the wake-up after
// it sleeps. The caller must not hold waitMutex_.
void Context::notifyWaiters() {
    { std::lock_guard lock(waitMutex_); }
    waitChanged_.notify_all();
}

// Returns false on timeout. `done` runs with waitMutex_ held and must not take it, and the loop's
// thread must not wait here, as it is the one that brings the answers.
bool Context::waitFor(const std::function<bool()>& done, double timeoutSeconds) {
    std::unique_lock lock(waitMutex_);
    return waitChanged_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), done);
}

void Context::onContextState(pa_context* context, void* data) {
    auto* self = static_cast<Context*>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        self->ready_ = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->failed_ = true;
        // A failure before the context was ready is no loss, as connect() throws for it. The
        // exchange lets a loss be reported once.
        if (self->ready_ && !self->lost_.exchange(true)) {
            // Whoever follows the server hears of it at once; a batch of
            // queries in flight will never be answered.
            for (auto& [id, listener] : self->listeners_)
                listener(connectionLost);
        }
        break;
    default:
        break;
    }
    self->notifyWaiters();
}

// ---- the listing ------------------------------------------------------------------

void Context::track(pa_operation* operation) {
    if (!operation)
        return; // the connection is going; its state callback says so
    // Counted under the mainloop lock, so the answer cannot arrive before the count. Releasing the
    // operation does not cancel it.
    ++pending_;
    pa_operation_unref(operation);
}

// Called once per answered query, not per item. The five queries of requestAll() take pending_
// from 5 to 0, and the fifth answer publishes; an event arriving in between raises the count and
// puts publishing off.
void Context::finished() {
    if (pending_ > 0)
        --pending_;
    if (pending_ == 0)
        publish();
}

void Context::requestAll() {
    // Nothing waits for the subscription's answer, but its operation is ours to release.
    if (pa_operation* subscribed = pa_context_subscribe(
            context_,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE |
                                   PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_CLIENT |
                                   PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr))
        pa_operation_unref(subscribed);
    // Stored in the listing, so that our own client can be recognised there.
    mirror_.ownClient = pa_context_get_index(context_);
    // The queries follow the subscription, so a change made after an answer was written still
    // arrives as an event.
    track(pa_context_get_server_info(context_, onServerInfo, this));
    track(pa_context_get_sink_input_info_list(context_, onSinkInput, this));
    track(pa_context_get_source_info_list(context_, onDevice<pa_source_info>, this));
    track(pa_context_get_sink_info_list(context_, onDevice<pa_sink_info>, this));
    track(pa_context_get_client_info_list(context_, onClient, this));
}

// Runs on the loop's thread, when no query is pending.
void Context::publish() {
    const bool first = !synced_;
    synced_ = true;
    // Events that changed nothing we report end here, without a copy and without waking listeners.
    if (!first && changes_ == 0)
        return;
    // A full copy, so readers can keep it while the callbacks go on editing mirror_.
    auto copy = std::make_shared<const Listing>(mirror_);
    {
        std::lock_guard lock(publishedMutex_);
        published_ = std::move(copy);
    }
    const std::uint32_t changes = changes_;
    changes_ = 0;
    // The first listing is not announced: connect() is waiting for it, and whoever adds a listener
    // afterwards reads it for themselves. Listeners run on the loop's thread, so they must not
    // wait for the server, and one that removed itself here would break the loop.
    if (!first)
        for (auto& [id, listener] : listeners_)
            listener(changes);
    notifyWaiters();
}

// New and changed objects are treated alike: their details are queried, and the answer decides
// whether anything differs. A new stream takes pending_ from 0 to 1, its item sets the change bit,
// and the end of the list brings it back to 0 and publishes.
void Context::onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                      void* data) {
    auto* self = static_cast<Context*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    Listing& m = self->mirror_;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed) {
            // The bit waits in changes_ if queries are in flight, and goes out with their batch.
            if (erase(m.sinkInputs, index))
                self->changes_ |= applicationsChanged;
        } else {
            self->track(pa_context_get_sink_input_info(context, index, onSinkInput, self));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
            if (erase(m.sources, index))
                self->changes_ |= devicesChanged;
        } else {
            self->track(pa_context_get_source_info_by_index(context, index, onDevice<pa_source_info>, self));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) {
            if (erase(m.sinks, index))
                self->changes_ |= devicesChanged;
        } else {
            self->track(pa_context_get_sink_info_by_index(context, index, onDevice<pa_sink_info>, self));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed) {
            // Sets no change bit, so a client leaving does not cause a new listing by itself.
            erase(m.clients, index); // its sink inputs go with their own events
        } else {
            self->track(pa_context_get_client_info(context, index, onClient, self));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        self->track(pa_context_get_server_info(context, onServerInfo, self));
        break;
    default:
        break;
    }
    // A removal asks nothing: with no query in flight it is a batch of its own.
    if (self->pending_ == 0)
        self->publish();
}

void Context::onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Context*>(data);
    // Null when the query failed; the answer is still counted below, or pending_ would never reach
    // 0.
    if (info) {
        // The server may send a null or an empty name; both mean there is no default.
        auto text = [](const char* s) { return s && *s ? std::optional<std::string>(s) : std::nullopt; };
        std::optional<std::string> source = text(info->default_source_name);
        std::optional<std::string> sink = text(info->default_sink_name);
        if (source != self->mirror_.defaultSource || sink != self->mirror_.defaultSink) {
            self->mirror_.defaultSource = std::move(source);
            self->mirror_.defaultSink = std::move(sink);
            self->changes_ |= defaultsChanged;
        }
    }
    // A round trip asks for the server's info last: every query made before
    // it has been answered once it is.
    const std::uint64_t requested = self->roundTripsRequested_.load();
    if (requested > self->roundTripsAnswered_) {
        {
            // The copy and the count change together under the mutex that confirmedListing() reads
            // them with, so a waiter whose ticket is covered finds the matching listing.
            std::lock_guard lock(self->waitMutex_);
            self->roundTripListing_ = self->mirror_;
            self->roundTripsAnswered_ = requested;
        }
        // Outside the block above, because notifyWaiters() takes the same mutex.
        self->notifyWaiters();
    }
    self->finished();
}

// Called once per sink input with eol 0, then once more with eol set and no info to read, so eol
// has to be tested first.
void Context::onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Context*>(data);
    if (eol != 0) { // the end of the list, or the sink input went before we asked
        self->finished();
        return;
    }
    SinkInput input;
    input.index = info->index;
    input.client = info->client;
    input.sink = info->sink;
    input.corked = info->corked != 0;
    input.name = info->name ? info->name : "";
    input.format = formatOf(info->sample_spec, info->channel_map);
    input.properties = propertiesOf(info->proplist);
    std::vector<SinkInput>& list = self->mirror_.sinkInputs;
    auto it =
        std::find_if(list.begin(), list.end(), [&](const SinkInput& s) { return s.index == input.index; });
    if (it == list.end()) {
        list.push_back(std::move(input));
        self->changes_ |= applicationsChanged;
    } else if (!(*it == input)) {
        // A stream that is paused sets streamStatesChanged alone; one that is also renamed sets
        // applicationsChanged as well.
        if (it->corked != input.corked)
            self->changes_ |= streamStatesChanged;
        // With the old corked flag put back, any difference left lies in the other fields.
        SinkInput withOldState = input;
        withOldState.corked = it->corked;
        if (!(*it == withOldState))
            self->changes_ |= applicationsChanged;
        *it = std::move(input);
    }
}

// Serves sources and sinks alike, for full lists and for single objects asked for by an event.
template <typename Info> void Context::onDevice(pa_context*, const Info* info, int eol, void* data) {
    auto* self = static_cast<Context*>(data);
    if (eol != 0) {
        self->finished();
        return;
    }
    Device device;
    device.index = info->index;
    device.name = info->name ? info->name : "";
    device.description = info->description ? info->description : "";
    device.format = formatOf(info->sample_spec, info->channel_map);
    // The two info structs have different monitor fields, so each branch compiles for its own type
    // alone. A source that monitors no sink carries PA_INVALID_INDEX here.
    if constexpr (std::is_same_v<Info, pa_source_info>) {
        device.monitorOfSink = info->monitor_of_sink;
        upsert(self->mirror_.sources, std::move(device), self->changes_, devicesChanged);
    } else {
        device.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
        upsert(self->mirror_.sinks, std::move(device), self->changes_, devicesChanged);
    }
}

void Context::onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* self = static_cast<Context*>(data);
    if (eol != 0) {
        self->finished();
        return;
    }
    Client client;
    client.index = info->index;
    client.properties = propertiesOf(info->proplist);
    // What a client says of its program reaches us through its sink inputs,
    // which carry the client's properties too.
    std::uint32_t ignored = 0;
    // With no bits to set, a changed client is stored but waits for the next listing published for
    // another reason.
    upsert(self->mirror_.clients, std::move(client), ignored, 0);
}

// Null until the first batch is complete. The listing returned never changes, and a later
// publish() leaves it valid for whoever holds it.
std::shared_ptr<const Listing> Context::listing() const {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

// Gives the mirror as it stood when a server query was answered, even if nothing was published for
// it. It waits for the loop's thread, so it must not be called there. Empty on a loss or a
// timeout.
std::optional<Listing> Context::confirmedListing(double timeoutSeconds) {
    if (lost_)
        return std::nullopt;
    std::uint64_t ticket;
    {
        // Held just for the request: keeping it during the wait would block the callback that
        // answers.
        Lock lock(*this);
        ticket = ++roundTripsRequested_;
        track(pa_context_get_server_info(context_, onServerInfo, this));
    }
    std::unique_lock lock(waitMutex_);
    // The loss is tested again after the wait, since it also ends it.
    if (!waitChanged_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                               [&] { return lost_.load() || roundTripsAnswered_ >= ticket; }) ||
        lost_)
        return std::nullopt;
    return roundTripListing_;
}

// The listener hears of later batches but not of the listing already published; adopt() queues
// that one itself.
std::uint64_t Context::addListener(Listener listener) {
    Lock lock(*this);
    const std::uint64_t id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

// The lock waits for a running callback to end, so once this returns on another thread the
// listener is not called again. Work it has already queued elsewhere may still be to come.
void Context::removeListener(std::uint64_t id) {
    Lock lock(*this);
    listeners_.erase(id);
}

} // namespace mavolin::pulse
