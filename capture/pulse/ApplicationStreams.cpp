#include "capture/pulse/ApplicationStreams.h"

#include "audio/StereoDownmix.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <set>

// Stop order, the one place it is written down:
//   1. no more follow-ups: the listener goes and the control queue drains;
//   2. every stream is disconnected (no read callback runs after that);
//   3. the pump runs a last pass that hands on what the rings still hold.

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

ApplicationStreams::ApplicationStreams(std::shared_ptr<Context> context, Selects selects, Process process,
                                       Failed failed)
    : context_(std::move(context)), selects_(std::move(selects)), process_(std::move(process)),
      failed_(std::move(failed)), control_(std::make_shared<SerialQueue>(appLabel(".pulse-control"))),
      left_(mixFrames), right_(mixFrames), take_(std::size_t(maxChannels) * mixFrames) {}

ApplicationStreams::~ApplicationStreams() {
    stop();
}

void ApplicationStreams::start() {
    running_ = true;
    pump_ = std::make_unique<Pump>("mavolin-pulse-app", std::chrono::milliseconds(10),
                                   [this](bool last) { mix(last); });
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
    if (!pump_)
        return;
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
    pump_->stop();
    pump_.reset();
}

ApplicationStreams::Slot* ApplicationStreams::freeSlotFor() {
    for (Slot& slot : slots_)
        if (!slot.stream && slot.phase.load(std::memory_order_acquire) == freeSlot)
            return &slot;
    return nullptr;
}

void ApplicationStreams::retire(Slot& slot) {
    slot.stream->disconnect();
    slot.stream.reset();
    slot.sinkInput = PA_INVALID_INDEX;
    slot.sink = PA_INVALID_INDEX;
    // The pump hands on what the ring still holds, then frees the slot.
    slot.phase.store(draining, std::memory_order_release);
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

    // Let go of what went, and of streams the server ended (the sink input
    // moved to another sink, or its sink went): they are made again below.
    for (Slot& slot : slots_) {
        if (!slot.stream)
            continue;
        const SinkInput* input = listing->sinkInput(slot.sinkInput);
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
        const SinkInput* input = listing->sinkInput(entry.first.first);
        return !input || input->sink != entry.first.second;
    });

    for (std::uint32_t index : wanted) {
        const bool recorded = std::any_of(slots_.begin(), slots_.end(),
                                          [&](const Slot& s) { return s.stream && s.sinkInput == index; });
        const SinkInput* input = listing->sinkInput(index);
        if (recorded || failures_[{index, input->sink}] > maxRetries)
            continue;
        const Device* sink = listing->sink(input->sink);
        if (!sink || sink->monitorSource.empty())
            continue; // between two sinks: its move event follows
        Slot* slot = freeSlotFor();
        if (!slot) {
            RLog::write("pulse: more application streams than " + std::to_string(maxStreams) +
                        "; sink input " + std::to_string(index) + " is not recorded");
            continue;
        }
        Layout layout = layoutOf(*sink, rate, maxChannels);
        RecordStream::Spec spec;
        spec.name = std::string(kAppName) + " Application Audio";
        spec.device = sink->monitorSource;
        spec.monitorSinkInput = index;
        spec.format = layout.format;
        const int channels = int(layout.format.channels);
        if (!slot->ring || slot->ring->channels() != channels)
            slot->ring = std::make_unique<SampleRing>(channels, ringFrames);
        std::fill(slot->toLeft.begin(), slot->toLeft.end(), 0.0f);
        std::fill(slot->toRight.begin(), slot->toRight.end(), 0.0f);
        std::copy(layout.left.begin(), layout.left.end(), slot->toLeft.begin());
        std::copy(layout.right.begin(), layout.right.end(), slot->toRight.begin());
        std::weak_ptr<SerialQueue> weakControl = control_;
        slot->sinkInput = index;
        slot->sink = input->sink;
        slot->phase.store(live, std::memory_order_release);
        slot->stream = std::make_shared<RecordStream>(context_, *slot->ring, spec, [this, weakControl] {
            if (auto control = weakControl.lock())
                control->async([this] { refresh(); });
        });
        if (const int error = slot->stream->connect(); error != PA_OK) {
            RLog::write("pulse: could not record sink input " + std::to_string(index) + ": " +
                        errorText(error));
            ++failures_[{index, input->sink}];
            retire(*slot);
        }
    }
    std::size_t count = 0;
    for (const Slot& slot : slots_)
        count += slot.stream ? 1 : 0;
    connections_ = count;
}

void ApplicationStreams::mix(bool last) {
    // Passes until the rings are empty, so a late pump catches up at once.
    for (int pass = 0; pass < 8; ++pass) {
        std::size_t frames = 0;
        int mixed = 0;
        for (Slot& slot : slots_) {
            const int phase = slot.phase.load(std::memory_order_acquire);
            if (phase == freeSlot)
                continue;
            const std::size_t available = slot.ring->available();
            if (phase == draining && available == 0) {
                slot.ring->clear();
                slot.phase.store(freeSlot, std::memory_order_release);
                continue;
            }
            frames = std::max(frames, std::min<std::size_t>(available, mixFrames));
        }
        if (frames == 0)
            return;
        std::fill_n(left_.begin(), frames, 0.0f);
        std::fill_n(right_.begin(), frames, 0.0f);
        for (Slot& slot : slots_) {
            if (slot.phase.load(std::memory_order_acquire) == freeSlot)
                continue;
            // A stream that has less this time adds what it has: all of them
            // follow the same clock, so they stay within a pass of each other.
            const int channels = slot.ring->channels();
            std::array<float*, maxChannels> take{};
            for (int c = 0; c < channels; ++c)
                take[std::size_t(c)] = take_.data() + std::size_t(c) * mixFrames;
            std::uint32_t takenRate = 0;
            const std::size_t taken = slot.ring->read(take.data(), frames, takenRate);
            for (int c = 0; c < channels; ++c) {
                const float* x = take[std::size_t(c)];
                const float toLeft = slot.toLeft[std::size_t(c)], toRight = slot.toRight[std::size_t(c)];
                for (std::size_t i = 0; i < taken; ++i) {
                    left_[i] += toLeft * x[i];
                    right_[i] += toRight * x[i];
                }
            }
            mixed += taken > 0 ? channels : 0;
        }
        cycles_.fetch_add(1, std::memory_order_relaxed);
        inputPlanes_.store(mixed, std::memory_order_relaxed);
        const float* planes[2] = {left_.data(), right_.data()};
        if (process_)
            process_(planes, 2, std::uint32_t(frames), rate);
        if (!last && frames < mixFrames)
            return;
    }
}

} // namespace mavolin::pulse
