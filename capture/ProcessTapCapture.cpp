#include "capture/ProcessTapCapture.h"
#include "capture/ServerPlanes.h"

#include "audio/StereoDownmix.h"
#include "audio/StereoMixer.h"
#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <thread>
#include <vector>

// Teardown order of a tap, the one place it is written down:
//   1. the subscription is cancelled and the control queue drained, so no
//      refresh runs or follows;
//   2. our links are destroyed (the server removes them at once);
//   3. the stream is destroyed: no process callback runs once that returns.
// Links would die with the stream anyway (object.linger = false); dropping
// them first keeps the server from linking into a node that is going away.

namespace mavolin {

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
constexpr std::uint32_t kMixFrames = 4096;

std::string auxName(int index) {
    return ProcessTapCapture::surroundInput(index);
}

} // namespace

ProcessTapCapture::ProcessTapCapture(std::optional<std::string> appIdentity, std::optional<std::int32_t> pid,
                                     BufferCallback onBuffer, AudioServer& server)
    : appIdentity_(std::move(appIdentity)), pid_(pid), onBuffer_(std::move(onBuffer)), server_(server),
      nodeName_(appLabel(".tap.") + freshUuid()), tree_(AudioProcesses::procTree()),
      controlQueue_(std::make_shared<SerialQueue>(appLabel(".tap-control"))),
      resampler_(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels) {}

std::string ProcessTapCapture::surroundInput(int index) {
    // They carry whatever the streams play, but they take speaker positions
    // of their own: the server's converter leaves auxiliary (AUXn) channels silent.
    static constexpr std::string_view names[] = {"FC", "LFE", "SL",  "SR",  "RL",  "RR",  "FLC", "FRC",
                                                 "RC", "TC",  "TFL", "TFC", "TFR", "TRL", "TRC", "TRR"};
    static_assert(std::size(names) == surroundGroups * surroundChannels);
    return std::string(names[index]);
}

ProcessTapCapture::~ProcessTapCapture() {
    stop();
}

std::optional<std::uint32_t> ProcessTapCapture::nodeId() const {
    std::uint32_t id = nodeId_;
    return id == kNoObject ? std::nullopt : std::optional(id);
}

void ProcessTapCapture::start() {
    auto fail = [this](const char* step, std::int32_t status) {
        stop();
        throw TapError::step(step, status);
    };

    // 1. Our capture node.
    CaptureStreamSpec spec;
    spec.name = std::string(kAppName) + " Tap";
    spec.properties = {
        {std::string(pw::kNodeName), nodeName_},
        {std::string(pw::kNodeDescription), "MAVOLIN Tap"},
        {std::string(pw::kNodeAutoconnect), "false"},
        {std::string(pw::kNodeAlwaysProcess), "true"},
        // Our inputs reach us as they are: the converter would otherwise drop
        // the auxiliary channels, which no speaker position matches.
        {"channelmix.disable", "true"},
    };
    spec.autoconnect = Autoconnect::no;
    spec.positions = {std::string(pw::kChannelFL), std::string(pw::kChannelFR)};
    for (int i = 0; i < surroundGroups * surroundChannels; ++i)
        spec.positions.push_back(auxName(i));
    spec.channels = std::uint32_t(spec.positions.size());
    mixLeft_.assign(kMixFrames, 0.0f);
    mixRight_.assign(kMixFrames, 0.0f);
    CaptureCallbacks callbacks;
    callbacks.process = [this](const float* const* planes, uint32_t channels, uint32_t frames,
                               uint32_t rate) { handle(planes, channels, frames, rate); };
    callbacks.stateChanged = [this](StreamState state, const std::string& error) {
        streamStateChanged(state, error);
    };
    try {
        stream_ = server_.createCaptureStream(spec, std::move(callbacks));
    } catch (const AudioServerError& error) {
        fail(TapError::createTap, error.status());
    }

    // 2. The server has made the node and agreed on its format.
    if (std::int32_t status = waitForNode())
        fail(TapError::readFormat, status);

    // 3. Without an output device nothing drives the application's streams.
    std::optional<AudioGraph> graph = server_.snapshot();
    if (!graph)
        fail(TapError::findClock, -EPIPE);
    if (!graph->defaultSinkName || !graph->nodeNamed(*graph->defaultSinkName))
        fail(TapError::findClock, -ENODEV);

    // 4. Our input ports appear shortly after the node.
    if (std::int32_t status = waitForPorts())
        fail(TapError::createDevice, status);

    // 5. Follow the application from now on; the weak queue pointer keeps a
    //    late notification from reaching a queue that is gone.
    std::weak_ptr<SerialQueue> weakQueue = controlQueue_;
    subscription_ = server_.subscribe(
        GraphChange::streams | GraphChange::ports | GraphChange::clients | GraphChange::links,
        [weakQueue](std::function<void()> task) {
            if (auto queue = weakQueue.lock())
                queue->async(std::move(task));
        },
        [this](GraphChange) { refreshLinks(); });
    if (stream_->state() == StreamState::error)
        fail(TapError::openDevice, -EIO);

    // 6. Link what plays already.
    running_ = true;
    std::optional<AudioServerError> linkError;
    controlQueue_->sync([&] { linkError = refreshLinks(); });
    if (linkError)
        fail(TapError::startCapturing, linkError->status());

    // 7. The server refuses a link after its creation returned: wait until
    //    each one is made or refused, so that a refusal fails the start
    //    instead of recording silence.
    if (std::int32_t status = waitForLinks())
        fail(TapError::startCapturing, status);
}

std::int32_t ProcessTapCapture::waitForLinks() {
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(setupTimeoutSeconds));
    for (;;) {
        bool settled = true;
        std::int32_t refused = 0;
        controlQueue_->sync([&] {
            for (const auto& [key, link] : links_) {
                if (link->failed() && refused == 0)
                    refused = link->status() ? link->status() : -EIO;
                else if (!link->established())
                    settled = false;
            }
        });
        if (refused)
            return refused;
        // A server that is slow to confirm is no failure: the links exist.
        if (settled || SteadyClock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::int32_t ProcessTapCapture::waitForNode() {
    std::unique_lock lock(stateMutex_);
    bool ready = stateChanged_.wait_for(lock, std::chrono::duration<double>(setupTimeoutSeconds), [this] {
        return streamState_ == StreamState::error ||
               ((streamState_ == StreamState::paused || streamState_ == StreamState::streaming) &&
                stream_->nodeId());
    });
    if (!ready)
        return -ETIMEDOUT;
    if (streamState_ == StreamState::error)
        return -EIO;
    nodeId_ = *stream_->nodeId();
    return 0;
}

std::int32_t ProcessTapCapture::waitForPorts() {
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(setupTimeoutSeconds));
    for (;;) {
        std::optional<AudioGraph> graph = server_.snapshot();
        if (!graph)
            return -EPIPE;
        // All of them: a surround stream linked before its inputs exist would be folded.
        if (graph->portsOf(nodeId_, PortDirection::input).size() >= 2 + surroundGroups * surroundChannels)
            return 0;
        if (SteadyClock::now() >= deadline)
            return -ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ProcessTapCapture::stop() {
    running_ = false;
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

std::optional<AudioServerError> ProcessTapCapture::refreshLinks() {
    if (!running_)
        return std::nullopt;
    std::optional<AudioGraph> graph = server_.snapshot();
    if (!graph)
        return std::nullopt;
    const std::uint32_t ourNode = nodeId_;
    std::map<std::string, std::uint32_t, std::less<>> ours; // our input ports by channel
    for (const GraphPort* port : graph->portsOf(ourNode, PortDirection::input))
        ours.emplace(port->channel, port->id);
    auto ourPort = [&](std::string_view channel) {
        auto it = ours.find(channel);
        return it == ours.end() ? kNoObject : it->second;
    };
    const std::uint32_t ourLeft = ourPort(pw::kChannelFL), ourRight = ourPort(pw::kChannelFR);
    if (ourLeft == kNoObject || ourRight == kNoObject)
        return std::nullopt;

    std::set<LinkKey> wanted;
    std::array<std::vector<std::string>, surroundGroups> layouts; // what each group mixes after this refresh
    // The group for a surround layout: the one that mixes it already, else a free one.
    auto groupFor = [&](const std::vector<std::string>& layout) -> int {
        for (int g = 0; g < surroundGroups; ++g)
            if (layouts[g] == layout)
                return g;
        for (int pass = 0; pass < 2; ++pass)
            for (int g = 0; g < surroundGroups; ++g)
                if (layouts[g].empty() &&
                    (pass == 1 || surround_[g].layout == layout || surround_[g].layout.empty()))
                    return g;
        return -1;
    };
    for (const AudioProcesses::Process& process :
         AudioProcesses::matching(AudioProcesses::all(*graph), appIdentity_, pid_, tree_)) {
        std::vector<const GraphPort*> ports;
        for (const GraphPort* port : graph->portsOf(process.objectID, PortDirection::output))
            if (!port->monitor)
                ports.push_back(port);
        if (ports.size() > 2 && ports.size() <= std::size_t(surroundChannels)) {
            std::vector<std::string> layout;
            for (const GraphPort* port : ports)
                layout.push_back(port->channel);
            const int g = groupFor(layout);
            bool linked = g >= 0;
            for (std::size_t k = 0; linked && k < ports.size(); ++k)
                linked = ourPort(auxName(g * surroundChannels + int(k))) != kNoObject;
            if (linked && StereoDownmix::forPositions(layout)) {
                layouts[g] = layout;
                for (std::size_t k = 0; k < ports.size(); ++k)
                    wanted.emplace(process.objectID, ports[k]->id,
                                   ourPort(auxName(g * surroundChannels + int(k))));
                continue;
            }
        }
        for (const GraphPort* port : ports) {
            Side side = sideOf(port->channel);
            if (side != Side::right)
                wanted.emplace(process.objectID, port->id, ourLeft);
            if (side != Side::left)
                wanted.emplace(process.objectID, port->id, ourRight);
        }
    }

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

    // A stream that went took its links with it; the handles just go.
    std::erase_if(links_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::erase_if(refusals_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::optional<AudioServerError> firstError;
    for (const LinkKey& key : wanted) {
        auto it = links_.find(key);
        if (it != links_.end() && !it->second->failed())
            continue;
        if (it != links_.end()) {
            // Refused or dropped while we run: link again a few times, then
            // leave it until the stream changes.
            int& refusals = refusals_[key];
            if (refusals > kMaxLinkRetries)
                continue;
            ++refusals;
            const int status = it->second->status();
            const auto [outNode, outPort, inPort] = key;
            RLog::write([=] {
                return "tap: the server dropped the link " + std::to_string(outNode) + ":" +
                       std::to_string(outPort) + " -> " + std::to_string(inPort) + " (error " +
                       std::to_string(status) + "); " +
                       (refusals > kMaxLinkRetries ? std::string("giving up") : std::string("linking again"));
            });
            if (refusals > kMaxLinkRetries)
                continue;
        }
        try {
            auto [outNode, outPort, inPort] = key;
            links_[key] = server_.createLink(outNode, outPort, ourNode, inPort);
        } catch (const AudioServerError& error) {
            links_.erase(key);
            if (!firstError)
                firstError = error;
        }
    }
    linkCount_ = links_.size();
    return firstError;
}

void ProcessTapCapture::streamStateChanged(StreamState state, const std::string& error) {
    StreamState previous;
    {
        std::lock_guard lock(stateMutex_);
        previous = streamState_;
        streamState_ = state;
        streamError_ = error;
    }
    stateChanged_.notify_all();
    bool died = state == StreamState::error || (state == StreamState::unconnected && previous != state);
    if (died && running_ && onStreamFailed_ && !failureReported_.exchange(true))
        onStreamFailed_(error.empty() ? "the sound server closed the application audio stream" : error);
}

void ProcessTapCapture::handle(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
                               std::uint32_t sampleRate) {
    ioCycles_.fetch_add(1, std::memory_order_relaxed);
    if (channels == 0 || frames == 0)
        return;
    const float* stereo[2] = {planes[0], planes[channels > 1 ? 1 : 0]};
    int active[surroundGroups];
    int activeCount = 0;
    for (int g = 0; g < surroundGroups; ++g)
        if (channels >= std::uint32_t(2 + (g + 1) * surroundChannels) &&
            surround_[g].active.load(std::memory_order_acquire))
            active[activeCount++] = g;
    lastInputBufferCount_.store(2 + activeCount * surroundChannels, std::memory_order_relaxed);
    if (activeCount == 0 || mixLeft_.size() < kMixFrames) {
        deliver(stereo, frames, sampleRate);
        return;
    }
    // Our two inputs carry the stereo and mono streams; each surround group
    // adds its channels through its matrix.
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(kMixFrames, frames - done);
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
                for (std::uint32_t i = 0; i < n; ++i) {
                    mixLeft_[i] += l * in[i];
                    mixRight_[i] += r * in[i];
                }
            }
        }
        const float* mixed[2] = {mixLeft_.data(), mixRight_.data()};
        deliver(mixed, n, sampleRate);
        done += n;
    }
}

void ProcessTapCapture::deliver(const float* const* stereo, std::uint32_t frames, std::uint32_t sampleRate) {
    std::shared_ptr<PcmBuffer> input = wrapServerPlanes(inFormat_, stereo, 2, frames, sampleRate);
    if (!input)
        return;
    // The server reuses its buffers after this call: keep a copy.
    std::shared_ptr<PcmBuffer> converted = resampler_.process(input, Resampler::Copy::always);
    if (!converted || converted->frameLength() == 0)
        return;

    bool seen;
    {
        std::lock_guard lock(signalLock_);
        seen = sawSignal_;
    }
    if (!seen) {
        const int planesOut = converted->planeCount();
        const std::size_t samplesPerPlane =
            std::size_t(converted->frameLength()) *
            (converted->format().isInterleaved() ? converted->format().channelCount() : 1);
        bool nonZero = false;
        for (int p = 0; p < planesOut && !nonZero; ++p) {
            const float* data = converted->floatChannelData(p);
            if (!data)
                break;
            for (std::size_t i = 0; i < samplesPerPlane; ++i) {
                if (!(data[i] == 0.0f)) { // a NaN counts as signal too
                    nonZero = true;
                    break;
                }
            }
        }
        if (nonZero) {
            std::lock_guard lock(signalLock_);
            sawSignal_ = true;
        }
    }
    if (onBuffer_)
        onBuffer_(std::move(converted));
}

bool ProcessTapCapture::sawSignal() const {
    std::lock_guard lock(signalLock_);
    return sawSignal_;
}

bool ProcessTapCapture::targetIsPlaying() const {
    return AudioProcesses::isRunningOutput(appIdentity_, pid_, server_);
}

} // namespace mavolin
