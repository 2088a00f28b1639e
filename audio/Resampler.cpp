/*
 * Turns PCM blocks into one output format through a libswresample context. prepare builds that
 * context for the input's format, outputCapacity sizes the result and convertInto runs the
 * conversion, into a new buffer or, for convertReusing, into reused_. The context carries filter
 * history from call to call, so the blocks of a stream must come in order. drain flushes that
 * history and ends the stream.
 */
#include "audio/Resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace mavolin {

namespace {

AVSampleFormat sampleFormat(const PcmFormat& format) {
    const bool planar = !format.isInterleaved();
    switch (format.sampleType()) {
    case SampleType::int16:
        return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case SampleType::int32:
        return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case SampleType::float32:
        break;
    }
    return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
}

// The caller releases the result with av_channel_layout_uninit. A mask that is zero or that FFmpeg
// rejects falls back to the default layout for the channel count.
AVChannelLayout channelLayout(const PcmFormat& format) {
    AVChannelLayout layout{};
    if (format.channelMask() == 0 || av_channel_layout_from_mask(&layout, format.channelMask()) < 0)
        av_channel_layout_default(&layout, format.channelCount());
    return layout;
}

// Row-major out × in gain matrix for the channel-count changes that FFmpeg's
// defaults get wrong for us; empty where its own matrix is right.
std::vector<double> mixMatrix(int in, int out, Resampler::Downmix downmix) {
    std::vector<double> matrix;
    if (in == out)
        return matrix;
    if (in == 1) {
        // A mono source belongs on every channel at full level, not at -3 dB.
        matrix.assign(static_cast<std::size_t>(out), 1.0);
    } else if (downmix == Resampler::Downmix::firstChannels) {
        const auto inputs = static_cast<std::size_t>(in);
        matrix.assign(static_cast<std::size_t>(out) * inputs, 0.0);
        // Output c takes input c alone. For 6 inputs and 2 outputs the 12 gains are zero but for
        // indexes 0 and 7. Outputs beyond the last input stay silent.
        for (std::size_t c = 0; c < static_cast<std::size_t>(std::min(in, out)); ++c)
            matrix[c * inputs + c] = 1.0;
    } else if (out == 1) {
        // Every channel counts, whatever its speaker position (LFE included).
        matrix.assign(static_cast<std::size_t>(in), 1.0 / in);
    }
    return matrix;
}

} // namespace

void Resampler::SwrDeleter::operator()(SwrContext* context) const {
    swr_free(&context);
}

Resampler::Resampler(PcmFormat outFormat, Downmix downmix) : outFormat_(outFormat), downmix_(downmix) {}

Resampler::~Resampler() = default;

bool Resampler::prepare(const PcmFormat& inFormat) {
    // Keeping the context for an unchanged format is what keeps the filter continuous between
    // blocks.
    if (converter_ && inFormat_ == inFormat)
        return true;
    // Dropped before the new one is built: if a step below fails, converter_ stays null and the
    // next call tries again, although inFormat_ already matches.
    converter_.reset();
    inFormat_ = inFormat;

    AVChannelLayout inLayout = channelLayout(inFormat);
    AVChannelLayout outLayout = channelLayout(outFormat_);
    SwrContext* raw = nullptr;
    const int status =
        swr_alloc_set_opts2(&raw, &outLayout, sampleFormat(outFormat_), outFormat_.sampleRate(), &inLayout,
                            sampleFormat(inFormat), inFormat.sampleRate(), 0, nullptr);
    // The context has its own copies of the layouts by now, so they are released whether or not
    // the call succeeded.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, SwrDeleter> context(raw);
    if (status < 0 || !context)
        return false;

    const auto matrix = mixMatrix(inFormat.channelCount(), outFormat_.channelCount(), downmix_);
    // The gains, or the limit set in the other branch, must be in place before swr_init, which
    // builds the mixing from them. The stride is the input count because each matrix row holds one
    // gain per input.
    if (!matrix.empty()) {
        if (swr_set_matrix(context.get(), matrix.data(), inFormat.channelCount()) < 0)
            return false;
    } else if (inFormat.channelCount() != outFormat_.channelCount()) {
        // FFmpeg's surround downmix, normalised so that full-scale input cannot clip.
        av_opt_set_double(context.get(), "rematrix_maxval", 1.0, 0);
    }
    if (swr_init(context.get()) < 0)
        return false;
    converter_ = std::move(context);
    // A new context runs unstretched, so zero is what it has; applyStretch then hands over
    // stretch_ if that differs.
    appliedStretch_ = 0;
    return applyStretch();
}

// Only records the ratio; the converter gets it from applyStretch in a later call. stretching_
// stays set even when the ratio returns to zero.
void Resampler::setStretch(double ratio) {
    stretch_ = ratio;
    stretching_ = stretching_ || ratio != 0;
}

bool Resampler::applyStretch() {
    if (!stretching_ || !converter_ || stretch_ == appliedStretch_)
        return true;
    // A distance far beyond any call's frames: the step holds until the next change.
    constexpr int distance = 1 << 24;
    // The ratio becomes a count of extra output frames over the distance: 200e-6 × 16777216 is
    // 3355.4, so 3355. A negative ratio gives a negative count, hence fewer frames.
    const auto delta = static_cast<int>(std::lround(stretch_ * distance));
    if (swr_set_compensation(converter_.get(), delta, distance) < 0)
        return false;
    // Noted only after success, so a refused ratio is offered again by the next applyStretch.
    appliedStretch_ = stretch_;
    return true;
}

std::uint32_t Resampler::outputCapacity(const PcmBuffer* input) const {
    // A flush has no input to measure, so the converter is asked for its upper bound. A negative
    // error code counts as 0, as the unsigned cast would turn it into a huge size. converter_ must
    // be set here; drain checks that first.
    if (!input)
        return static_cast<std::uint32_t>(std::max(0, swr_get_out_samples(converter_.get(), 0))) + 64;
    const double ratio =
        static_cast<double>(outFormat_.sampleRate()) / static_cast<double>(input->format().sampleRate());
    // For 1024 frames from 44100 to 48000 Hz this is 1114.6 + 64, cut to 1178.
    return static_cast<std::uint32_t>(static_cast<double>(input->frameLength()) * ratio + 64.0);
}

bool Resampler::convertInto(const PcmBuffer* input, std::uint32_t capacity, PcmBuffer& output) {
    std::array<std::uint8_t*, PcmFormat::maxChannels> outPlanes{};
    for (int p = 0; p < output.planeCount(); ++p)
        outPlanes[static_cast<std::size_t>(p)] = reinterpret_cast<std::uint8_t*>(output.planeData(p));
    std::array<const std::uint8_t*, PcmFormat::maxChannels> inPlanes{};
    int inFrames = 0;
    if (input) {
        for (int p = 0; p < input->planeCount(); ++p)
            inPlanes[static_cast<std::size_t>(p)] =
                reinterpret_cast<const std::uint8_t*>(input->planeData(p));
        inFrames = static_cast<int>(input->frameLength());
    }
    // Whatever does not fit stays inside the converter for the next call.
    const int produced = swr_convert(converter_.get(), outPlanes.data(), static_cast<int>(capacity),
                                     input ? inPlanes.data() : nullptr, inFrames);
    if (produced < 0)
        return false;
    // The length is what was really produced, which can be 0 and is usually below the capacity; in
    // a reused buffer it replaces the last call's length.
    output.setFrameLength(static_cast<std::uint32_t>(produced));
    return true;
}

std::shared_ptr<PcmBuffer> Resampler::run(const PcmBuffer* input) {
    const std::uint32_t capacity = outputCapacity(input);
    auto output = PcmBuffer::make(outFormat_, capacity);
    if (!output || !convertInto(input, capacity, *output))
        return nullptr;
    return output;
}

const PcmBuffer* Resampler::convertReusing(const PcmBuffer& buffer) {
    if (buffer.format() == outFormat_ && !stretching_)
        return &buffer;
    // prepare returns early for an unchanged format, so a ratio changed in mid-stream reaches the
    // converter through the second call.
    if (!prepare(buffer.format()) || !applyStretch())
        return nullptr;
    const std::uint32_t capacity = outputCapacity(&buffer);
    if (!reused_ || reused_->frameCapacity() < capacity) {
        reused_.reset();
        // Some room to spare, so that a slightly longer block does not grow it again.
        reused_ = PcmBuffer::make(outFormat_, capacity + capacity / 2);
        if (!reused_)
            return nullptr;
    }
    if (!convertInto(&buffer, capacity, *reused_))
        return nullptr;
    return reused_.get();
}

std::shared_ptr<PcmBuffer> Resampler::process(const std::shared_ptr<PcmBuffer>& buffer, Copy copy) {
    if (!buffer)
        return nullptr;
    // The format alone decides here: unlike in convertReusing, a stretch does not send a matching
    // buffer through the converter.
    if (buffer->format() == outFormat_)
        return copy == Copy::always ? Resampler::copy(*buffer) : buffer;
    return convert(*buffer);
}

std::shared_ptr<PcmBuffer> Resampler::convert(const PcmBuffer& buffer) {
    if (buffer.format() == outFormat_)
        return copy(buffer);
    if (!prepare(buffer.format()))
        return nullptr;
    return run(&buffer);
}

std::shared_ptr<PcmBuffer> Resampler::drain() {
    // No converter means that nothing was converted since the last drain, as when the blocks
    // already had the output format.
    if (!converter_)
        return nullptr;
    auto tail = run(nullptr);
    // A flushed converter has padded its filter; it cannot continue the stream.
    converter_.reset();
    inFormat_.reset();
    if (tail && tail->frameLength() == 0)
        return nullptr;
    return tail;
}

std::shared_ptr<PcmBuffer> Resampler::copy(const PcmBuffer& buffer) {
    auto duplicate = PcmBuffer::make(buffer.format(), buffer.frameLength());
    if (!duplicate)
        return nullptr;
    duplicate->setFrameLength(buffer.frameLength());
    const std::size_t bytes = buffer.frameLength() * buffer.format().bytesPerPlaneFrame();
    // Planes without memory are skipped, and the size is capped at what the new plane holds.
    for (int p = 0; p < buffer.planeCount(); ++p)
        if (buffer.planeData(p) && duplicate->planeData(p) && bytes > 0)
            std::memcpy(duplicate->planeData(p), buffer.planeData(p),
                        std::min(bytes, duplicate->planeByteSize()));
    return duplicate;
}

} // namespace mavolin
