#include "capture/pipewire/PipeWireAudioServer.h"

#include "audio/SampleRing.h"
#include "capture/StreamWatch.h"
#include "capture/pipewire/LiveGraph.h"
#include "capture/pipewire/PwKeys.h"
#include "capture/pipewire/PwListing.h"
#include "capture/pipewire/PwTap.h"
#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "core/NumberText.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace mavolin {

namespace {

// How long a device capture waits for the server to start delivering.
constexpr double kDeviceSetupSeconds = 3.0;

StreamWatch::State watchState(pw::StreamState state) {
    switch (state) {
    case pw::StreamState::unconnected:
        return StreamWatch::State::closed;
    case pw::StreamState::connecting:
        return StreamWatch::State::connecting;
    case pw::StreamState::paused:
        return StreamWatch::State::ready;
    case pw::StreamState::streaming:
        return StreamWatch::State::streaming;
    case pw::StreamState::error:
        return StreamWatch::State::error;
    }
    return StreamWatch::State::error;
}

// Read from the text because a stream's state event carries no status: PipeWire's
// access control words a refusal "permission denied", "not permitted" or "access denied".
bool isPermissionText(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text.find("permission") != std::string::npos || text.find("not permitted") != std::string::npos ||
           text.find("denied") != std::string::npos;
}

// One capture stream of ours on an input device.
class DeviceCapture final : public Capture {
public:
    DeviceCapture(pw::Graph& graph, const DeviceCaptureRequest& request, CaptureCallbacks callbacks)
        : callbacks_(std::move(callbacks)) {
        pw::StreamSpec spec;
        spec.name = request.label;
        spec.properties = {
            {std::string(pw::kNodeName), appLabel("." + request.role)},
            {std::string(pw::kNodeDescription), request.label},
        };
        if (!request.device.empty())
            spec.properties[std::string(pw::kTargetObject)] = request.device;
        if (!request.group.empty())
            spec.properties[std::string(pw::kNodeGroup)] = request.group;
        // A device that states no rate runs at the graph's, which is 48 kHz
        // unless configured otherwise: the latency is a fraction of that.
        if (request.periodFrames > 0)
            spec.properties[std::string(pw::kNodeLatency)] =
                std::to_string(request.periodFrames) + "/" +
                std::to_string(request.rate ? request.rate : 48000);
        // A chosen device that goes away must not be swapped for another one
        // behind the user's back: the stream ends instead and the owner hears of it.
        if (!request.followDefault && !request.device.empty())
            spec.properties[std::string(pw::kNodeDontReconnect)] = "true";
        spec.autoconnect = pw::Autoconnect::yes;
        spec.channels = request.channels;
        spec.positions = request.positions;
        spec.sampleRate = request.rate;

        pw::StreamCallbacks streamCallbacks;
        streamCallbacks.process = [ring = callbacks_.ring](const float* const* planes, uint32_t channels,
                                                           uint32_t frames, uint32_t sampleRate) {
            if (ring)
                ring->write(planes, int(channels), frames, sampleRate);
        };
        streamCallbacks.stateChanged = [this](pw::StreamState state, const std::string& error) {
            if (watch_.update(watchState(state), error) && callbacks_.failed)
                callbacks_.failed({error});
        };
        using Step = CaptureError::Step;
        try {
            stream_ = graph.createStream(spec, std::move(streamCallbacks));
        } catch (const AudioServerError& error) {
            throw pw::captureError(CaptureError::Side::microphone, Step::openInputDevice, error.status());
        }

        const StreamWatch::State reached = watch_.waitFor(
            [](StreamWatch::State state) {
                return state == StreamWatch::State::streaming || state == StreamWatch::State::error;
            },
            kDeviceSetupSeconds);
        // A stream the server ends between the wait and the arming would
        // otherwise record nothing for the whole take without a word.
        const bool diedMeanwhile = reached == StreamWatch::State::streaming && watch_.arm();
        if (reached != StreamWatch::State::streaming || diedMeanwhile) {
            const std::string error = watch_.error();
            stream_.reset();
            if (reached == StreamWatch::State::error || diedMeanwhile)
                throw pw::captureError(CaptureError::Side::microphone, Step::openInputDevice, -EIO,
                                       isPermissionText(error));
            throw pw::captureError(CaptureError::Side::microphone, Step::startInputDevice, -ETIMEDOUT);
        }
    }

    ~DeviceCapture() override {
        watch_.disarm();
        stream_.reset();
    }

    std::optional<uint32_t> clockId() const override { return stream_ ? stream_->clockId() : std::nullopt; }

private:
    const CaptureCallbacks callbacks_;
    StreamWatch watch_;
    std::unique_ptr<pw::Stream> stream_;
};

} // namespace

PipeWireAudioServer::PipeWireAudioServer(std::string remote)
    : PipeWireAudioServer(std::make_shared<pw::LiveGraph>(std::move(remote))) {}

PipeWireAudioServer::PipeWireAudioServer(std::shared_ptr<pw::Graph> graph)
    : graph_(std::move(graph)), ownPid_(int32_t(::getpid())),
      listingQueue_(std::make_shared<SerialQueue>(appLabel(".pipewire-listing"))) {
    // Connecting waits for the server: never on the caller's thread.
    listingQueue_->async([this] { watchGraph(); });
}

PipeWireAudioServer::~PipeWireAudioServer() {
    finishListings();
    listingQueue_->sync([this] {
        *alive_ = false;
        graphWatch_.cancel();
    });
    listingQueue_->drain();
}

void PipeWireAudioServer::watchGraph() {
    std::weak_ptr<SerialQueue> weakQueue = listingQueue_;
    graphWatch_ = graph_->subscribe(
        pw::Change::all,
        [weakQueue](std::function<void()> task) {
            if (auto queue = weakQueue.lock())
                queue->async(std::move(task));
        },
        [this](pw::Change change) {
            // Our own links failing change nothing of the listing.
            if (any(change & ~pw::Change::links))
                relist(any(change & pw::Change::connection));
        });
    relist(false);
}

void PipeWireAudioServer::relist(bool connectionLost) {
    {
        std::lock_guard lock(mutex_);
        relistPending_ = false;
    }
    std::optional<pw::RawGraph> raw = graph_->mirror();
    std::shared_ptr<const AudioGraph> fresh =
        raw ? std::make_shared<const AudioGraph>(pw::typedGraph(*raw, ownPid_)) : nullptr;
    std::shared_ptr<const AudioGraph> before;
    {
        std::lock_guard lock(mutex_);
        before = std::move(current_);
        current_ = fresh;
    }
    GraphChange changes = GraphChange::none;
    if (fresh)
        changes = pw::changesBetween(before.get(), *fresh);
    else if (before)
        changes = GraphChange::devices | GraphChange::defaults | GraphChange::applications;
    if (connectionLost)
        changes = changes | GraphChange::connection;
    if (before && !fresh) {
        lostAt_ = nowSeconds();
        RLog::write("audio server connection lost, reconnecting");
    } else if (fresh && lostAt_) {
        RLog::write([&] { return "audio server back after " + fixedText(nowSeconds() - *lostAt_, 2) + "s"; });
        lostAt_.reset();
    }
    if (fresh) {
        retryDelaySeconds_ = 0;
    } else {
        retryLater();
    }
    if (any(changes))
        subscribers_.notify(changes);
}

void PipeWireAudioServer::retryLater() {
    if (retryPending_)
        return;
    retryPending_ = true;
    // 50 ms, 100, 200, 400, then every 500 ms.
    retryDelaySeconds_ = std::clamp(retryDelaySeconds_ * 2, 0.05, 0.5);
    listingQueue_->asyncAfter(retryDelaySeconds_, [this, alive = alive_] {
        if (!*alive)
            return;
        retryPending_ = false;
        relist(false);
    });
}

void PipeWireAudioServer::requestRelist() {
    {
        std::lock_guard lock(mutex_);
        if (relistPending_)
            return;
        relistPending_ = true;
    }
    listingQueue_->async([this] { relist(false); });
}

void PipeWireAudioServer::settleListing() {
    listingQueue_->sync([] {});
}

std::shared_ptr<const AudioGraph> PipeWireAudioServer::graph() {
    std::shared_ptr<const AudioGraph> current;
    {
        std::lock_guard lock(mutex_);
        current = current_;
    }
    // No server answered at the last look: try again in the background, so
    // that a server that comes back is listed without a caller waiting.
    if (!current)
        requestRelist();
    return current;
}

std::optional<AudioGraph> PipeWireAudioServer::snapshot() {
    std::optional<pw::RawGraph> raw = graph_->snapshot();
    // The listing catches up too: a change seen here first (a stream that
    // came and went within one batch of events) is still reported to subscribers.
    requestRelist();
    if (!raw)
        return std::nullopt;
    return pw::typedGraph(*raw, ownPid_);
}

Subscription PipeWireAudioServer::subscribe(GraphChange mask, Executor executor,
                                            std::function<void(GraphChange)> callback) {
    return subscribers_.add(mask, std::move(executor), std::move(callback));
}

std::unique_ptr<Capture> PipeWireAudioServer::captureDevice(const DeviceCaptureRequest& request,
                                                            CaptureCallbacks callbacks) {
    return std::make_unique<DeviceCapture>(*graph_, request, std::move(callbacks));
}

std::unique_ptr<ApplicationCapture>
PipeWireAudioServer::captureApplications(const ApplicationCaptureRequest& request,
                                         CaptureCallbacks callbacks) {
    return std::make_unique<pw::Tap>(*graph_, request, std::move(callbacks));
}

} // namespace mavolin
