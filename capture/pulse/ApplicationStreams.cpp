#include "capture/pulse/ApplicationStreams.h"

#include "audio/StereoDownmix.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <algorithm>

// Stop order, the one place it is written down:
//   1. no more follow-ups: the listener goes and the control queue drains;
//   2. every stream is disconnected (no read callback runs after that), and
//      with the last one what the streams staged is made readable.

namespace mavolin::pulse {

namespace {

// What a sink input's monitor is recorded in, and how each channel folds into stereo.
struct Layout {
    Format format;
    std::vector<float> left, right;
};

Layout layoutOf(const Device& sink, std::uint32_t rate, int maxChannels) {
    const std::vector<std::string>& positions = sink.format.positions;
    const bool named =
        positions.size() == sink.format.channels &&
        std::none_of(positions.begin(), positions.end(), [](const auto& p) { return p.empty(); });
    if (named && sink.format.channels > 2 && sink.format.channels <= std::uint32_t(maxChannels))
        if (std::optional<StereoDownmix> mix = StereoDownmix::forPositions(positions))
            return {Format{sink.format.channels, rate, positions}, std::move(mix->left),
                    std::move(mix->right)};
    // Mono and stereo sinks fold the same either way; the server's mix is exact for them.
    return {Format{2, rate, {"FL", "FR"}}, {1.0f, 0.0f}, {0.0f, 1.0f}};
}

} // namespace

ApplicationStreams::ApplicationStreams(std::shared_ptr<Context> context, Selects selects, SampleRing* ring,
                                       Failed failed)
    : context_(std::move(context)), selects_(std::move(selects)), ring_(ring), failed_(std::move(failed)),
      control_(std::make_shared<SerialQueue>(appLabel(".pulse-control"))), foldLeft_(foldFrames),
      foldRight_(foldFrames) {}

ApplicationStreams::~ApplicationStreams() {
    stop();
}

void ApplicationStreams::start() {
    started_ = true;
    running_ = true;
    std::weak_ptr<SerialQueue> weakControl = control_;
    listener_ = context_->addListener([this, weakControl](std::uint32_t changes) {
        auto control = weakControl.lock();
        if (!control)
            return;
        if (changes & connectionLost) {
            control->async([this] {
                if (running_ && failed_ && !failureReported_.exchange(true))
                    failed_(PA_ERR_CONNECTIONTERMINATED, errorText(PA_ERR_CONNECTIONTERMINATED));
            });
        } else if (changes & applicationsChanged) {
            control->async([this] { refresh(); });
        }
    });

    // A round trip first: the kept listing may not show yet a stream that
    // started just now, and what plays at the start is what the start records.
    std::optional<Listing> confirmed = context_->confirmedListing();
    std::shared_ptr<const Listing> current =
        confirmed ? std::make_shared<const Listing>(std::move(*confirmed)) : nullptr;
    std::vector<std::shared_ptr<RecordStream>> started; // a refresh may retire one meanwhile
    control_->sync([&] {
        refresh(current);
        for (Slot& slot : slots_)
            if (slot.stream)
                started.push_back(slot.stream);
        selectedAtStart_ = started.size();
    });
    // The server says yes or no to each stream after connect() returned.
    int refusal = PA_OK;
    for (const auto& stream : started) {
        if (stream->waitUntilSettled() == RecordStream::State::ready || refusal != PA_OK)
            continue;
        const int error = context_->lost() ? PA_ERR_CONNECTIONTERMINATED
                                           : (stream->error() != PA_OK ? stream->error() : PA_ERR_TIMEOUT);
        // A sink input that ended just now is no refusal: the application stopped playing.
        if (error != PA_ERR_NOENTITY)
            refusal = error;
    }
    if (refusal != PA_OK) {
        stop();
        throw contextError("could not record the application's stream: " + errorText(refusal), refusal);
    }
}

void ApplicationStreams::stop() {
    if (!started_)
        return;
    started_ = false;
    running_ = false;
    context_->removeListener(listener_);
    control_->drain();
    control_->sync([this] {
        for (Slot& slot : slots_)
            if (slot.stream)
                retire(slot);
        failures_.clear();
    });
    control_->drain(); // follow-ups the streams posted as they ended find running_ false
}

ApplicationStreams::Slot* ApplicationStreams::freeSlot() {
    for (Slot& slot : slots_)
        if (!slot.stream)
            return &slot;
    return nullptr;
}

void ApplicationStreams::retire(Slot& slot) {
    slot.stream->disconnect(); // no read callback of it runs after this
    slot.stream.reset();
    slot.sinkInput = PA_INVALID_INDEX;
    slot.sink = PA_INVALID_INDEX;
    Context::Lock lock(*context_);
    slot.live = false;
    // What it staged counts as reached now: it is made readable as far as the others have come.
    commitReady();
}

void ApplicationStreams::refresh(std::shared_ptr<const Listing> listing) {
    if (!running_)
        return;
    if (!listing)
        listing = context_->listing();
    if (!listing || context_->lost())
        return;
    std::set<std::uint32_t> wanted;
    for (const SinkInput& input : listing->sinkInputs)
        if (input.client != listing->ownClient && selects_(input, *listing))
            wanted.insert(input.index);
    retireGone(*listing, wanted);
    recordNew(*listing, wanted);
    std::size_t count = 0;
    for (const Slot& slot : slots_)
        count += slot.stream ? 1 : 0;
    connections_ = count;
}

void ApplicationStreams::retireGone(const Listing& listing, const std::set<std::uint32_t>& wanted) {
    // Let go of what went, and of streams the server ended (the sink input
    // moved to another sink, or its sink went): they are made again after.
    for (Slot& slot : slots_) {
        if (!slot.stream)
            continue;
        const SinkInput* input = listing.sinkInput(slot.sinkInput);
        const bool gone = !wanted.contains(slot.sinkInput) || !input;
        const bool moved = input && input->sink != slot.sink;
        const bool ended = slot.stream->state() == RecordStream::State::ended;
        if (ended && !gone && !moved)
            ++failures_[{slot.sinkInput, slot.sink}]; // the server ended it for a reason of its own
        if (gone || moved || ended)
            retire(slot);
    }
    // A move ends the stream too, maybe before the listing shows it: what
    // failed on the sink a sink input left counts no more.
    std::erase_if(failures_, [&](const auto& entry) {
        const SinkInput* input = listing.sinkInput(entry.first.first);
        return !input || input->sink != entry.first.second;
    });
}

void ApplicationStreams::recordNew(const Listing& listing, const std::set<std::uint32_t>& wanted) {
    for (std::uint32_t index : wanted) {
        const bool recorded = std::any_of(slots_.begin(), slots_.end(),
                                          [&](const Slot& s) { return s.stream && s.sinkInput == index; });
        const SinkInput* input = listing.sinkInput(index);
        if (recorded || failures_[{index, input->sink}] > maxRetries)
            continue;
        const Device* sink = listing.sink(input->sink);
        if (!sink || sink->monitorSource.empty())
            continue; // between two sinks: its move event follows
        Slot* slot = freeSlot();
        if (!slot) {
            RLog::write("pulse: more application streams than " + std::to_string(maxStreams) +
                        "; sink input " + std::to_string(index) + " is not recorded");
            continue;
        }
        record(*slot, *input, *sink);
    }
}

void ApplicationStreams::record(Slot& slot, const SinkInput& input, const Device& sink) {
    const Layout layout = layoutOf(sink, rate, maxChannels);
    {
        Context::Lock lock(*context_);
        slot.toLeft.fill(0.0f);
        slot.toRight.fill(0.0f);
        std::copy(layout.left.begin(), layout.left.end(), slot.toLeft.begin());
        std::copy(layout.right.begin(), layout.right.end(), slot.toRight.begin());
        slot.channels = layout.format.channels;
        slot.cursor = 0; // its first frame follows what is readable now
        slot.fed = false;
        slot.live = true;
    }
    RecordStream::Spec spec;
    spec.name = std::string(kAppName) + " Application Audio";
    spec.device = sink.monitorSource;
    spec.monitorSinkInput = input.index;
    spec.format = layout.format;
    std::weak_ptr<SerialQueue> weakControl = control_;
    slot.sinkInput = input.index;
    slot.sink = input.sink;
    slot.stream = std::make_shared<RecordStream>(
        context_, spec,
        [this, &slot](const float* samples, std::size_t frames) { take(slot, samples, frames); },
        [this, weakControl] {
            if (auto control = weakControl.lock())
                control->async([this] { refresh(); });
        });
    if (const int error = slot.stream->connect(); error != PA_OK) {
        RLog::write("pulse: could not record sink input " + std::to_string(input.index) + ": " +
                    errorText(error));
        ++failures_[{input.index, input.sink}];
        retire(slot);
    }
}

void ApplicationStreams::take(Slot& slot, const float* samples, std::size_t frames) {
    if (!ring_)
        return;
    const std::size_t channels = slot.channels;
    const float* planes[2] = {foldLeft_.data(), foldRight_.data()};
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, foldFrames);
        std::fill_n(foldLeft_.begin(), n, 0.0f);
        std::fill_n(foldRight_.begin(), n, 0.0f);
        for (std::size_t c = 0; samples && c < channels; ++c) {
            const float toLeft = slot.toLeft[c], toRight = slot.toRight[c];
            for (std::size_t i = 0; i < n; ++i) {
                foldLeft_[i] += toLeft * samples[i * channels + c];
                foldRight_[i] += toRight * samples[i * channels + c];
            }
        }
        // A block the ring has no room for is lost (the ring counts it); the stream goes on where it was.
        if (ring_->stage(slot.cursor, planes, 2, n) == n) {
            slot.cursor += n;
            slot.fed = true;
        }
        if (samples)
            samples += n * channels;
        frames -= n;
    }
    commitReady();
}

void ApplicationStreams::commitReady() {
    if (!ring_)
        return;
    std::size_t lead = 0, lag = ring_->staged();
    bool anyLive = false;
    for (const Slot& slot : slots_)
        if (slot.live) {
            lead = std::max(lead, slot.cursor);
            lag = anyLive ? std::min(lag, slot.cursor) : slot.cursor;
            anyLive = true;
        }
    // With none recording, everything staged is as far as it will come.
    const std::size_t reached = anyLive ? std::max(lag, lead > skewFrames ? lead - skewFrames : 0) : lag;
    if (reached == 0 || ring_->commitStaged(reached, rate) == 0)
        return; // nothing to hand on, or no room yet: the next block tries again
    int planes = 0;
    for (Slot& slot : slots_) {
        slot.cursor -= std::min(slot.cursor, reached);
        planes += slot.fed ? int(slot.channels) : 0;
        slot.fed = false;
    }
    cycles_.fetch_add(1, std::memory_order_relaxed);
    inputPlanes_.store(planes, std::memory_order_relaxed);
}

} // namespace mavolin::pulse
