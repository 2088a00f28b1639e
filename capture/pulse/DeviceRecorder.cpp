/*
 * Resolves the requested source against a listing confirmed by the server, opens one record stream
 * on it by name, then blocks until the server accepts or refuses. From there each block goes from
 * the stream's read callback straight into the ring. A failure at any step throws, after stop()
 * has taken down the stream if one was made.
 */
#include "capture/pulse/DeviceRecorder.h"

#include <algorithm>

namespace mavolin::pulse {

namespace {
constexpr std::uint32_t kMaxChannels = 32;
}

DeviceRecorder::DeviceRecorder(std::shared_ptr<Context> context, Request request, SampleRing* ring,
                               Ended ended)
    : context_(std::move(context)), request_(std::move(request)), ring_(ring), ended_(std::move(ended)) {}

DeviceRecorder::~DeviceRecorder() {
    stop();
}

void DeviceRecorder::choose() {
    std::optional<Listing> listing = context_->confirmedListing();
    if (!listing)
        throw contextError("the PulseAudio server does not answer", PA_ERR_CONNECTIONTERMINATED);
    std::string name = request_.device;
    if (name.empty() && listing->defaultSource)
        name = *listing->defaultSource;
    const Device* source = listing->sourceNamed(name);
    // The name is still empty when none was requested and the server has no default source; that
    // is refused like an unknown name.
    if (!source || name.empty())
        throw contextError("no such input device: " + name, PA_ERR_NOENTITY);
    deviceName_ = source->name;
    format_ = source->format;
    if (request_.format.channels)
        format_ = request_.format;
    // A rate alone keeps the source's channels: 48000 asked of a stereo 44100 Hz source gives
    // stereo at 48000.
    if (request_.format.rate)
        format_.rate = request_.format.rate;
    if (format_.channels == 0 || format_.channels > kMaxChannels || format_.rate == 0)
        throw contextError("the input device has no usable format", PA_ERR_NOTSUPPORTED);
}

void DeviceRecorder::start() {
    choose();
    RecordStream::Spec spec;
    spec.name = request_.name;
    spec.device = deviceName_;
    spec.format = format_;
    // A period of 0 or 16 frames becomes 64; 1024 stays.
    spec.fragmentFrames = std::max<std::uint32_t>(request_.periodFrames, 64);
    spec.dontMove = !request_.followDefault;
    // libpulse's thread: a copy into the ring, nothing more.
    auto read = [ring = ring_, channels = int(format_.channels), rate = format_.rate](const float* samples,
                                                                                      std::size_t frames) {
        if (!ring)
            return;
        // Null samples mark a gap, written as silence of equal length so later audio keeps its
        // place in time.
        if (samples)
            ring->writeInterleaved(samples, channels, frames, rate);
        else
            ring->writeSilence(frames, rate);
    };
    stream_ = std::make_unique<RecordStream>(context_, spec, std::move(read), [this] {
        // stop() clears running_ before disconnecting, so an end we cause ourselves is not
        // reported.
        if (running_ && ended_ && !endReported_.exchange(true)) {
            const int error = stream_->error();
            ended_(error, error == PA_OK ? std::string("the server closed the stream") : errorText(error));
        }
    });
    if (const int error = stream_->connect(); error != PA_OK) {
        stop();
        throw contextError("could not record the input device: " + errorText(error), error);
    }
    waitUntilRecording();
}

void DeviceRecorder::waitUntilRecording() {
    running_ = true;
    if (stream_->waitUntilSettled() == RecordStream::State::ready)
        return;
    running_ = false;
    // Read before stop() destroys the stream. A lost connection outranks the stream's own error;
    // with neither, the wait timed out.
    const int error = context_->lost() ? PA_ERR_CONNECTIONTERMINATED
                                       : (stream_->error() != PA_OK ? stream_->error() : PA_ERR_TIMEOUT);
    stop();
    throw contextError("could not record the input device: " + errorText(error), error);
}

void DeviceRecorder::stop() {
    running_ = false;
    if (stream_)
        stream_->disconnect();
    stream_.reset();
}

} // namespace mavolin::pulse
