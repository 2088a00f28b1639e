#include "capture/ProcessTapCapture.h"
#include "capture/ServerPlanes.h"

#include "audio/StereoMixer.h"
#include "capture/pipewire/PwKeys.h"
#include "core/AppIdentity.h"
#include "core/Clock.h"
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

} // namespace

ProcessTapCapture::ProcessTapCapture(std::optional<std::string> bundleID, std::optional<std::int32_t> pid,
                                     BufferCallback onBuffer, AudioServer& server)
    : bundleID_(std::move(bundleID)), pid_(pid), onBuffer_(std::move(onBuffer)), server_(server),
      nodeName_(appLabel(".tap.") + freshUuid()), parentOf_(AudioProcesses::procParentOf()),
      controlQueue_(std::make_shared<SerialQueue>(appLabel(".tap-control"))),
      resampler_(StereoMixer::stereoFormat(), Resampler::Downmix::firstChannels) {}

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
    };
    spec.autoconnect = Autoconnect::no;
    spec.channels = 2;
    spec.positions = {std::string(pw::kChannelFL), std::string(pw::kChannelFR)};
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
        GraphChange::streams | GraphChange::ports | GraphChange::clients,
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
        int found = 0;
        for (const GraphPort* port : graph->portsOf(nodeId_, PortDirection::input))
            if (port->channel == pw::kChannelFL || port->channel == pw::kChannelFR)
                ++found;
        if (found == 2)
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
}

std::optional<AudioServerError> ProcessTapCapture::refreshLinks() {
    if (!running_)
        return std::nullopt;
    std::optional<AudioGraph> graph = server_.snapshot();
    if (!graph)
        return std::nullopt;
    const std::uint32_t ourNode = nodeId_;
    std::uint32_t ourLeft = kNoObject, ourRight = kNoObject;
    for (const GraphPort* port : graph->portsOf(ourNode, PortDirection::input)) {
        if (port->channel == pw::kChannelFL)
            ourLeft = port->id;
        else if (port->channel == pw::kChannelFR)
            ourRight = port->id;
    }
    if (ourLeft == kNoObject || ourRight == kNoObject)
        return std::nullopt;

    std::set<LinkKey> wanted;
    for (const AudioProcesses::Process& process :
         AudioProcesses::matching(AudioProcesses::all(*graph), bundleID_, pid_, parentOf_)) {
        for (const GraphPort* port : graph->portsOf(process.objectID, PortDirection::output)) {
            if (port->monitor)
                continue;
            Side side = sideOf(port->channel);
            if (side != Side::right)
                wanted.emplace(process.objectID, port->id, ourLeft);
            if (side != Side::left)
                wanted.emplace(process.objectID, port->id, ourRight);
        }
    }

    // A stream that went took its links with it; the handles just go.
    std::erase_if(links_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::optional<AudioServerError> firstError;
    for (const LinkKey& key : wanted) {
        auto it = links_.find(key);
        if (it != links_.end() && !it->second->failed())
            continue;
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
    lastInputBufferCount_.store(int(channels), std::memory_order_relaxed);
    std::shared_ptr<PcmBuffer> input = wrapServerPlanes(inFormat_, planes, channels, frames, sampleRate);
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
    return AudioProcesses::isRunningOutput(bundleID_, pid_, server_);
}

} // namespace mavolin
