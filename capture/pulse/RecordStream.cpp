/*
 * Asks PulseAudio for a recording stream, passes incoming float samples to the owner and tracks
 * the stream until it ends. connect() sets up the stream under the mainloop lock, then onState and
 * onRead carry on from libpulse's callbacks. The atomic state_ links the two sides: onState moves
 * it and wakes the waiters, and waitUntilSettled() watches it. Both refused() and disconnect()
 * detach the callbacks before releasing the stream.
 */
#include "capture/pulse/RecordStream.h"

namespace mavolin::pulse {

RecordStream::RecordStream(std::shared_ptr<Context> context, Spec spec, Read read,
                           std::function<void()> onEnded)
    : context_(std::move(context)), spec_(std::move(spec)), read_(std::move(read)),
      onEnded_(std::move(onEnded)) {}

RecordStream::~RecordStream() {
    disconnect();
}

int RecordStream::connect() {
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, spec_.format.rate, std::uint8_t(spec_.format.channels)};
    if (!pa_sample_spec_valid(&sampleSpec) || !read_)
        return PA_ERR_INVALID;
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    // Requested positions replace the default map only if there is exactly one per channel, every
    // name is known and the map is valid. With 2 channels, FL and FR are used, while FL alone
    // keeps the default.
    if (spec_.format.positions.size() == spec_.format.channels) {
        pa_channel_map named;
        named.channels = sampleSpec.channels;
        bool known = true;
        for (std::uint32_t c = 0; c < spec_.format.channels; ++c) {
            named.map[c] = positionFromName(spec_.format.positions[c]);
            known = known && named.map[c] != PA_CHANNEL_POSITION_INVALID;
        }
        if (known && pa_channel_map_valid(&named))
            map = named;
    }

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");

    Context::Lock lock(*context_);
    if (context_->lost())
        return PA_ERR_CONNECTIONTERMINATED;
    stream_ = pa_stream_new_with_proplist(context_->context(), spec_.name.c_str(), &sampleSpec, &map, props);
    pa_proplist_free(props);
    if (!stream_)
        return pa_context_errno(context_->context());
    pa_stream_set_state_callback(stream_, onState, this);
    pa_stream_set_read_callback(stream_, onRead, this);
    // The restriction to one sink input has to be set before the stream connects.
    if (spec_.monitorSinkInput != PA_INVALID_INDEX &&
        pa_stream_set_monitor_stream(stream_, spec_.monitorSinkInput) < 0) {
        return refused();
    }
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    // fragsize is in bytes: stereo floats take 8 bytes a frame, so 480 frames give 3840. The
    // fields set to -1 leave the choice to the server.
    attr.fragsize = std::uint32_t(pa_frame_size(&sampleSpec) * spec_.fragmentFrames);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (spec_.dontMove ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(stream_, spec_.device.empty() ? nullptr : spec_.device.c_str(), &attr,
                                 flags) < 0) {
        return refused();
    }
    return PA_OK;
}

// Leaves state_ at connecting, so only connect()'s return value tells the caller of the refusal.
// The error is read first, before further libpulse calls on the stream.
int RecordStream::refused() {
    const int error = pa_context_errno(context_->context());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    return error;
}

// A timeout is not reported separately: the result is then still connecting.
RecordStream::State RecordStream::waitUntilSettled(double timeoutSeconds) {
    context_->waitFor([this] { return state_.load() != State::connecting || context_->lost(); },
                      timeoutSeconds);
    return state_.load();
}

void RecordStream::disconnect() {
    Context::Lock lock(*context_);
    if (!stream_)
        return;
    // With the callbacks gone first, our own disconnect does not reach onState and so does not run
    // onEnded_.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    if (state_ != State::ended)
        state_ = State::ended;
}

void RecordStream::onState(pa_stream* stream, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        self->state_ = State::ready;
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
        const int error = pa_context_errno(pa_stream_get_context(stream));
        // Stored before state_ becomes ended, so a thread that sees ended also finds the matching
        // error.
        self->error_ =
            pa_stream_get_state(stream) == PA_STREAM_FAILED ? (error ? error : PA_ERR_UNKNOWN) : PA_OK;
        // The exchange yields the previous state, so onEnded_ runs at most once.
        const bool wasConnected = self->state_.exchange(State::ended) != State::ended;
        if (wasConnected && self->onEnded_)
            self->onEnded_();
        break;
    }
    default:
        break;
    }
    self->context_->notifyWaiters();
}

void RecordStream::onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    const std::size_t frameBytes = sizeof(float) * self->spec_.format.channels;
    for (;;) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        // Size 0 means the buffer is empty and there is nothing to drop. A hole has null bytes but
        // a nonzero size, so it is passed on and dropped like data.
        if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0)
            return;
        self->read_(static_cast<const float*>(bytes), size / frameBytes);
        pa_stream_drop(stream);
    }
}

} // namespace mavolin::pulse
