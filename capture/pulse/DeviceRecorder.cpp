#include "capture/pulse/DeviceRecorder.h"

#include <algorithm>

namespace mavolin::pulse {

namespace {
constexpr std::uint32_t kMaxChannels = 32;
}

DeviceRecorder::DeviceRecorder(std::shared_ptr<Context> context, Request request, Process process,
                               Ended ended)
    : context_(std::move(context)), request_(std::move(request)), process_(std::move(process)),
      ended_(std::move(ended)) {}

DeviceRecorder::~DeviceRecorder() {
    stop();
}

void DeviceRecorder::start() {
    std::optional<Listing> listing = context_->confirmedListing();
    if (!listing)
        throw contextError("the PulseAudio server does not answer", PA_ERR_CONNECTIONTERMINATED);
    std::string name = request_.device;
    if (name.empty() && listing->defaultSource)
        name = *listing->defaultSource;
    const Device* source = listing->sourceNamed(name);
    if (!source || name.empty())
        throw contextError("no such input device: " + name, PA_ERR_NOENTITY);
    deviceName_ = source->name;
    format_ = source->format;
    if (request_.format.channels)
        format_ = request_.format;
    if (request_.format.rate)
        format_.rate = request_.format.rate;
    if (format_.channels == 0 || format_.channels > kMaxChannels || format_.rate == 0)
        throw contextError("the input device has no usable format", PA_ERR_NOTSUPPORTED);

    // Two seconds of the device's audio between libpulse's thread and the pump.
    ring_ = std::make_unique<SampleRing>(int(format_.channels), std::size_t(format_.rate) * 2);
    const std::uint32_t period = std::max<std::uint32_t>(request_.periodFrames, 64);
    planes_.assign(format_.channels, std::vector<float>(period));

    RecordStream::Spec spec;
    spec.name = request_.name;
    spec.device = deviceName_;
    spec.format = format_;
    spec.fragmentFrames = period;
    spec.dontMove = !request_.followDefault;
    stream_ = std::make_unique<RecordStream>(context_, *ring_, spec, [this] {
        if (running_ && ended_ && !endReported_.exchange(true)) {
            const int error = stream_->error();
            ended_(error, error == PA_OK ? std::string("the server closed the stream") : errorText(error));
        }
    });
    pump_ = std::make_unique<Pump>("mavolin-pulse-mic", std::chrono::milliseconds(10),
                                   [this](bool last) { pumpOnce(last); });
    if (const int error = stream_->connect(); error != PA_OK) {
        stop();
        throw contextError("could not record the input device: " + errorText(error), error);
    }
    running_ = true;
    if (stream_->waitUntilSettled() != RecordStream::State::ready) {
        running_ = false;
        const int error = context_->lost() ? PA_ERR_CONNECTIONTERMINATED
                                           : (stream_->error() != PA_OK ? stream_->error() : PA_ERR_TIMEOUT);
        stop();
        throw contextError("could not record the input device: " + errorText(error), error);
    }
}

void DeviceRecorder::stop() {
    running_ = false;
    if (stream_)
        stream_->disconnect();
    if (pump_)
        pump_->stop();
    pump_.reset();
    stream_.reset();
}

void DeviceRecorder::pumpOnce(bool last) {
    if (!ring_)
        return;
    const std::uint32_t period = std::uint32_t(planes_.empty() ? 0 : planes_[0].size());
    const std::uint32_t channels = format_.channels;
    float* planes[kMaxChannels];
    for (std::uint32_t c = 0; c < channels; ++c)
        planes[c] = planes_[c].data();
    // Whole periods while the device runs; the rest too on the last pass.
    while (ring_->available() >= period || (last && ring_->available() > 0)) {
        std::uint32_t rate = 0;
        const std::size_t frames = ring_->read(planes, period, rate);
        if (frames == 0)
            break;
        if (process_)
            process_(planes, channels, std::uint32_t(frames), format_.rate);
    }
}

} // namespace mavolin::pulse
