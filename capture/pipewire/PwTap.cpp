#include "capture/pipewire/PwTap.h"

#include "audio/SampleRing.h"
#include "audio/StereoDownmix.h"
#include "capture/CaptureError.h"
#include "capture/pipewire/PwKeys.h"
#include "capture/pipewire/PwListing.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

// Teardown order of a tap, the one place it is written down:
//   1. the subscription is cancelled and the control queue drained, so no
//      refresh runs or follows;
//   2. our links are destroyed (the server removes them at once);
//   3. the stream is destroyed: no process callback runs once that returns.
// Links would die with the stream anyway (object.linger = false); dropping
// them first keeps the server from linking into a node that is going away.

namespace mavolin::pw {
namespace {

std::string freshUuid() {
    std::random_device device;
    std::mt19937_64 generator((uint64_t(device()) << 32) ^ device());
    uint64_t high = generator(), low = generator();
    high = (high & ~0xf000ull) | 0x4000ull;                      // version 4
    low = (low & 0x3fffffffffffffffull) | 0x8000000000000000ull; // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", unsigned(high >> 32),
                  unsigned(high >> 16) & 0xffff, unsigned(high) & 0xffff, unsigned(low >> 48),
                  static_cast<unsigned long long>(low & 0xffffffffffffull));
    return text;
}

enum class Side { left, right, both };

// Which of our two inputs an application's channel feeds; channels without a
// side (MONO, FC, LFE, unpositioned) feed both.
Side sideOf(std::string_view channel) {
    static constexpr std::string_view left[] = {"FL", "SL", "RL", "FLC", "TFL", "TRL"};
    static constexpr std::string_view right[] = {"FR", "SR", "RR", "FRC", "TFR", "TRR"};
    for (std::string_view name : left)
        if (channel == name)
            return Side::left;
    for (std::string_view name : right)
        if (channel == name)
            return Side::right;
    return Side::both;
}

using SteadyClock = std::chrono::steady_clock;

// How often a link the server keeps refusing is made again.
constexpr int kMaxLinkRetries = 3;

// Frames mixed at a time; a longer cycle is mixed in pieces.
constexpr uint32_t kMixFrames = 4096;

std::string auxName(int index) {
    return Tap::surroundInput(index);
}

StreamWatch::State watchState(StreamState state) {
    switch (state) {
    case StreamState::unconnected:
        return StreamWatch::State::closed;
    case StreamState::connecting:
        return StreamWatch::State::connecting;
    case StreamState::paused:
        return StreamWatch::State::ready;
    case StreamState::streaming:
        return StreamWatch::State::streaming;
    case StreamState::error:
        return StreamWatch::State::error;
    }
    return StreamWatch::State::error;
}

} // namespace

std::string Tap::surroundInput(int index) {
    // They carry whatever the streams play; each takes a speaker position of
    // its own, so that every input port is told apart by its channel.
    static constexpr std::string_view names[] = {"FC", "LFE", "SL",  "SR",  "RL",  "RR",  "FLC", "FRC",
                                                 "RC", "TC",  "TFL", "TFC", "TFR", "TRL", "TRC", "TRR"};
    static_assert(std::size(names) == surroundGroups * surroundChannels);
    return std::string(names[index]);
}

Tap::Tap(Graph& graph, ApplicationCaptureRequest request, CaptureCallbacks callbacks)
    : graph_(graph), request_(std::move(request)), callbacks_(std::move(callbacks)),
      nodeName_(appLabel(".tap.") + freshUuid()),
      controlQueue_(std::make_shared<SerialQueue>(appLabel(".tap-control"))) {
    start();
}

Tap::~Tap() {
    stop();
}

std::optional<uint32_t> Tap::nodeId() const {
    uint32_t id = nodeId_;
    return id == kNoObject ? std::nullopt : std::optional(id);
}

ApplicationCaptureStats Tap::stats() const {
    ApplicationCaptureStats stats;
    stats.cycles = ioCycles_.load(std::memory_order_relaxed);
    stats.inputPlanes = lastInputBufferCount_.load(std::memory_order_relaxed);
    stats.connections = linkCount_.load();
    return stats;
}

std::optional<uint32_t> Tap::clockId() const {
    return stream_ ? stream_->clockId() : std::nullopt;
}

void Tap::createNode() {
    StreamSpec spec;
    spec.name = std::string(kAppName) + " Tap";
    spec.properties = {
        {std::string(kNodeName), nodeName_},
        {std::string(kNodeDescription), "MAVOLIN Tap"},
        {std::string(kNodeAutoconnect), "false"},
        // Only the application's streams drive us: a silent or paused one
        // lets the server's graph rest. The session's ticker keeps the time.
        {std::string(kNodeAlwaysProcess), "false"},
    };
    if (!request_.group.empty())
        spec.properties.emplace(std::string(kNodeGroup), request_.group);
    spec.autoconnect = Autoconnect::no;
    // Ports of our own, there as soon as the node is: no session manager
    // configures them first, and our inputs reach us as they are.
    spec.ports = StreamSpec::Ports::dsp;
    spec.positions = {std::string(kChannelFL), std::string(kChannelFR)};
    for (int i = 0; i < surroundGroups * surroundChannels; ++i)
        spec.positions.push_back(auxName(i));
    spec.channels = uint32_t(spec.positions.size());
    mixLeft_.assign(kMixFrames, 0.0f);
    mixRight_.assign(kMixFrames, 0.0f);
    StreamCallbacks callbacks;
    callbacks.process = [this](const float* const* planes, uint32_t channels, uint32_t frames,
                               uint32_t rate) { handle(planes, channels, frames, rate); };
    callbacks.stateChanged = [this](StreamState state, const std::string& error) {
        if (watch_.update(watchState(state), error) && callbacks_.failed)
            callbacks_.failed({error});
    };
    stream_ = graph_.createStream(spec, std::move(callbacks));
}

void Tap::followGraph() {
    // The weak queue pointer keeps a late notification from reaching a queue that is gone.
    std::weak_ptr<SerialQueue> weakQueue = controlQueue_;
    subscription_ = graph_.subscribe(
        Change::streams | Change::ports | Change::clients | Change::links,
        [weakQueue](std::function<void()> task) {
            if (auto queue = weakQueue.lock())
                queue->async(std::move(task));
        },
        [this](Change) {
            refreshLinks();
            heardEvent();
        });
}

void Tap::start() {
    using Step = CaptureError::Step;
    auto fail = [this](Step step, int32_t status) {
        stop();
        throw captureError(CaptureError::Side::application, step, status);
    };

    // 1. Our capture node.
    try {
        createNode();
    } catch (const AudioServerError& error) {
        fail(Step::createNode, error.status());
    }

    // 2. The server has made the node and agreed on its format.
    if (int32_t status = waitForNode())
        fail(Step::startNode, status);

    // 3. Without an output device nothing drives the application's streams.
    //    A round trip first: the connection may be older than a stream that
    //    started just now, and the mirror may not have heard of it yet; what
    //    plays at the start must be linked by the time the start returns.
    std::optional<RawGraph> graph = graph_.snapshot();
    if (!graph)
        fail(Step::reachServer, -EPIPE);
    if (!graph->defaultSinkName || !graph->nodeNamed(*graph->defaultSinkName))
        fail(Step::findOutput, -ENODEV);

    // 4. Follow the graph from now on: the applications, our ports and our links.
    followGraph();

    // 5. Our input ports appear shortly after the node.
    if (int32_t status = waitForPorts())
        fail(Step::createPorts, status);
    if (stream_->state() == StreamState::error)
        fail(Step::startNode, -EIO);

    // 6. Link what plays already; a node the server ended since step 2 fails the start.
    if (watch_.arm())
        fail(Step::startNode, -EIO);
    running_ = true;
    std::optional<AudioServerError> linkError;
    controlQueue_->sync([&] { linkError = refreshLinks(); });
    if (linkError)
        fail(Step::linkNode, linkError->status());

    // 7. The server refuses a link after its creation returned: wait until
    //    each one is made or refused, so that a refusal fails the start
    //    instead of recording silence.
    if (int32_t status = waitForLinks())
        fail(Step::linkNode, status);
}

void Tap::heardEvent() {
    {
        std::lock_guard lock(eventsMutex_);
        ++events_;
    }
    eventsWake_.notify_all();
}

bool Tap::waitForEvents(const std::function<bool()>& done) {
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(setupTimeoutSeconds));
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(eventsMutex_);
            seen = events_;
        }
        if (done())
            return true;
        std::unique_lock lock(eventsMutex_);
        if (!eventsWake_.wait_until(lock, deadline, [&] { return events_ != seen; }))
            return false;
    }
}

int32_t Tap::waitForLinks() {
    int32_t refused = 0;
    // A server that is slow to confirm is no failure: the links exist.
    waitForEvents([&] {
        bool settled = true;
        // The server negotiates a link only once its application plays: a
        // link it accepted from a paused application is as far as it goes.
        const std::optional<RawGraph> graph = graph_.mirror();
        const auto playing = [&](uint32_t node) {
            const GraphNode* found = graph ? graph->node(node) : nullptr;
            return found && found->state == NodeState::running;
        };
        controlQueue_->sync([&] {
            for (const auto& [key, link] : links_) {
                if (link->failed() && refused == 0)
                    refused = link->status() ? link->status() : -EIO;
                else if (!link->established() && (!link->id() || playing(std::get<0>(key))))
                    settled = false;
            }
        });
        return refused != 0 || settled;
    });
    return refused;
}

int32_t Tap::waitForPorts() {
    bool connected = true;
    const bool complete = waitForEvents([&] {
        std::optional<RawGraph> graph = graph_.mirror();
        connected = graph.has_value();
        // All of them: a surround stream linked before its inputs exist would be folded.
        return !connected ||
               graph->portsOf(nodeId_, PortDirection::input).size() >= 2 + surroundGroups * surroundChannels;
    });
    if (!connected)
        return -EPIPE;
    return complete ? 0 : -ETIMEDOUT;
}

int32_t Tap::waitForNode() {
    const StreamWatch::State reached = watch_.waitFor(
        [this](StreamWatch::State state) {
            return state == StreamWatch::State::error ||
                   ((state == StreamWatch::State::ready || state == StreamWatch::State::streaming) &&
                    stream_->nodeId());
        },
        setupTimeoutSeconds);
    if (reached == StreamWatch::State::error)
        return -EIO;
    if (!stream_->nodeId() ||
        (reached != StreamWatch::State::ready && reached != StreamWatch::State::streaming))
        return -ETIMEDOUT;
    nodeId_ = *stream_->nodeId();
    return 0;
}

void Tap::stop() {
    running_ = false;
    watch_.disarm();
    subscription_.cancel();
    controlQueue_->drain();
    links_.clear();
    linkCount_ = 0;
    stream_.reset();
    nodeId_ = kNoObject;
    for (SurroundGroup& group : surround_) {
        group.active = false;
        group.layout.clear();
    }
}

std::optional<AudioServerError> Tap::refreshLinks() {
    if (!running_)
        return std::nullopt;
    // The mirror: every call follows the events that changed it.
    std::optional<RawGraph> graph = graph_.mirror();
    if (!graph)
        return std::nullopt;
    OurInputs inputs;
    for (const GraphPort* port : graph->portsOf(nodeId_, PortDirection::input))
        inputs.emplace(port->channel, port->id);
    if (!inputs.contains(kChannelFL) || !inputs.contains(kChannelFR))
        return std::nullopt;
    Layouts layouts; // what each surround group mixes after this refresh
    const std::set<LinkKey> wanted = wantedLinks(*graph, inputs, layouts);
    applyLayouts(layouts);
    return makeLinks(wanted);
}

std::set<Tap::LinkKey> Tap::wantedLinks(const RawGraph& graph, const OurInputs& inputs,
                                        Layouts& layouts) const {
    auto ourPort = [&](std::string_view channel) {
        auto it = inputs.find(channel);
        return it == inputs.end() ? kNoObject : it->second;
    };
    const uint32_t ourLeft = ourPort(kChannelFL), ourRight = ourPort(kChannelFR);
    std::set<LinkKey> wanted;
    for (const GraphNode& stream : graph.nodes) {
        if (kindOf(stream.mediaClass()) != NodeKind::applicationStream)
            continue;
        if (!request_.selects || !request_.selects(typedGraphNode(graph, stream)))
            continue;
        std::vector<const GraphPort*> ports;
        for (const GraphPort* port : graph.portsOf(stream.id, PortDirection::output))
            if (!port->monitor)
                ports.push_back(port);
        if (linkSurround(stream.id, ports, ourPort, layouts, wanted))
            continue;
        for (const GraphPort* port : ports) {
            Side side = sideOf(port->channel);
            if (side != Side::right)
                wanted.emplace(stream.id, port->id, ourLeft);
            if (side != Side::left)
                wanted.emplace(stream.id, port->id, ourRight);
        }
    }
    return wanted;
}

bool Tap::linkSurround(uint32_t streamId, const std::vector<const GraphPort*>& ports,
                       const std::function<uint32_t(std::string_view)>& ourPort, Layouts& layouts,
                       std::set<LinkKey>& wanted) const {
    if (ports.size() <= 2 || ports.size() > std::size_t(surroundChannels))
        return false;
    std::vector<std::string> layout;
    layout.reserve(ports.size());
    for (const GraphPort* port : ports)
        layout.push_back(port->channel);
    // The group for the layout: the one that mixes it already, else a free one.
    int g = -1;
    for (int i = 0; i < surroundGroups && g < 0; ++i)
        if (layouts[i] == layout)
            g = i;
    for (int pass = 0; pass < 2 && g < 0; ++pass)
        for (int i = 0; i < surroundGroups && g < 0; ++i)
            if (layouts[i].empty() &&
                (pass == 1 || surround_[i].layout == layout || surround_[i].layout.empty()))
                g = i;
    if (g < 0 || !StereoDownmix::forPositions(layout))
        return false;
    for (std::size_t k = 0; k < ports.size(); ++k)
        if (ourPort(auxName(g * surroundChannels + int(k))) == kNoObject)
            return false;
    layouts[g] = layout;
    for (std::size_t k = 0; k < ports.size(); ++k)
        wanted.emplace(streamId, ports[k]->id, ourPort(auxName(g * surroundChannels + int(k))));
    return true;
}

void Tap::applyLayouts(const Layouts& layouts) {
    // A group whose layout changes falls silent before its links change.
    for (int g = 0; g < surroundGroups; ++g) {
        SurroundGroup& group = surround_[g];
        if (group.layout == layouts[g])
            continue;
        group.active = false;
        for (auto& coefficient : group.coefficients)
            coefficient.store(0.0f, std::memory_order_relaxed);
        group.layout = layouts[g];
        if (std::optional<StereoDownmix> mix = StereoDownmix::forPositions(group.layout)) {
            for (std::size_t k = 0; k < mix->left.size(); ++k) {
                group.coefficients[k].store(mix->left[k], std::memory_order_relaxed);
                group.coefficients[surroundChannels + k].store(mix->right[k], std::memory_order_relaxed);
            }
            group.active.store(true, std::memory_order_release);
        }
    }
}

bool Tap::mayRelink(const LinkKey& key, int status) {
    // Refused or dropped while we run: link again a few times, then leave it
    // until the stream changes.
    int& refusals = refusals_[key];
    if (refusals > kMaxLinkRetries)
        return false;
    ++refusals;
    const auto [outNode, outPort, inPort] = key;
    // Init-captures: clang before 16 cannot capture a structured binding.
    RLog::write([=, outNode = outNode, outPort = outPort, inPort = inPort] {
        return "tap: the server dropped the link " + std::to_string(outNode) + ":" + std::to_string(outPort) +
               " -> " + std::to_string(inPort) + " (error " + std::to_string(status) + "); " +
               (refusals > kMaxLinkRetries ? std::string("giving up") : std::string("linking again"));
    });
    return refusals <= kMaxLinkRetries;
}

std::optional<AudioServerError> Tap::makeLinks(const std::set<LinkKey>& wanted) {
    // A stream that went took its links with it; the handles just go.
    std::erase_if(links_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::erase_if(refusals_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    const uint32_t ourNode = nodeId_;
    std::optional<AudioServerError> firstError;
    for (const LinkKey& key : wanted) {
        auto it = links_.find(key);
        if (it != links_.end() && (!it->second->failed() || !mayRelink(key, it->second->status())))
            continue;
        try {
            auto [outNode, outPort, inPort] = key;
            links_[key] = graph_.createLink(outNode, outPort, ourNode, inPort);
        } catch (const AudioServerError& error) {
            links_.erase(key);
            if (!firstError)
                firstError = error;
        }
    }
    linkCount_ = links_.size();
    return firstError;
}

void Tap::deliverStereo(const float* const* stereo, uint32_t frames, uint32_t sampleRate) {
    if (callbacks_.ring)
        callbacks_.ring->write(stereo, 2, frames, sampleRate);
}

void Tap::handle(const float* const* planes, uint32_t channels, uint32_t frames, uint32_t sampleRate) {
    ioCycles_.fetch_add(1, std::memory_order_relaxed);
    if (channels == 0 || frames == 0)
        return;
    const float* stereo[2] = {planes[0], planes[channels > 1 ? 1 : 0]};
    int active[surroundGroups];
    int activeCount = 0;
    for (int g = 0; g < surroundGroups; ++g)
        if (channels >= uint32_t(2 + (g + 1) * surroundChannels) &&
            surround_[g].active.load(std::memory_order_acquire))
            active[activeCount++] = g;
    lastInputBufferCount_.store(2 + activeCount * surroundChannels, std::memory_order_relaxed);
    if (activeCount == 0 || mixLeft_.size() < kMixFrames) {
        deliverStereo(stereo, frames, sampleRate);
        return;
    }
    // Our two inputs carry the stereo and mono streams; each surround group
    // adds its channels through its matrix.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kMixFrames, frames - done);
        std::copy_n(stereo[0] + done, n, mixLeft_.data());
        std::copy_n(stereo[1] + done, n, mixRight_.data());
        for (int a = 0; a < activeCount; ++a) {
            const SurroundGroup& group = surround_[active[a]];
            for (int k = 0; k < surroundChannels; ++k) {
                const float l = group.coefficients[k].load(std::memory_order_relaxed);
                const float r = group.coefficients[surroundChannels + k].load(std::memory_order_relaxed);
                if (l == 0.0f && r == 0.0f)
                    continue;
                const float* in = planes[2 + active[a] * surroundChannels + k] + done;
                for (uint32_t i = 0; i < n; ++i) {
                    mixLeft_[i] += l * in[i];
                    mixRight_[i] += r * in[i];
                }
            }
        }
        const float* mixed[2] = {mixLeft_.data(), mixRight_.data()};
        deliverStereo(mixed, n, sampleRate);
        done += n;
    }
}

} // namespace mavolin::pw
