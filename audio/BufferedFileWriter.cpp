#include "audio/BufferedFileWriter.h"

#include "audio/Resampler.h"
#include "audio/StereoMixer.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <cmath>

namespace mavolin {

BufferedFileWriter::BufferedFileWriter(std::shared_ptr<AudioFileSink> sink, FailureHandler onFailure,
                                       double bufferSeconds)
    : sink_(std::move(sink)), onFailure_(std::move(onFailure)),
      capacityFrames_(std::llround(bufferSeconds * StereoMixer::sampleRate)),
      queue_(std::make_unique<SerialQueue>(appLabel(".writer"))) {}

BufferedFileWriter::~BufferedFileWriter() {
    if (!finished_)
        finish([](const std::optional<WriterError>&) {});
    queue_.reset();
}

WriterError BufferedFileWriter::stalled() {
    return WriterError::failed("The disk could not keep up with the recording.");
}

void BufferedFileWriter::fail(const WriterError& error) {
    {
        std::lock_guard lock(failureMutex_);
        if (failure_)
            return;
        failure_ = error;
    }
    failed_ = true;
    RLog::write([&] { return "recording file failed: " + sink_->url().string() + ": " + error.detail(); });
    if (onFailure_)
        onFailure_(error);
}

void BufferedFileWriter::append(const PcmBuffer& block) {
    if (finished_ || failed_)
        return;
    const std::int64_t frames = block.frameLength();
    if (frames == 0)
        return;
    if (bufferedFrames_.load() + frames > capacityFrames_) {
        fail(stalled());
        return;
    }
    std::shared_ptr<PcmBuffer> copy = Resampler::copy(block);
    if (!copy)
        return; // dropped, like any block that cannot be taken
    bufferedFrames_ += frames;
    queue_->async([this, copy = std::move(copy), frames] {
        sink_->append(*copy);
        bufferedFrames_ -= frames;
        if (auto error = sink_->failure())
            fail(*error);
    });
}

void BufferedFileWriter::finish(const Completion& completion) {
    if (finished_) {
        completion(std::nullopt);
        return;
    }
    finished_ = true;
    std::optional<WriterError> result;
    queue_->sync(
        [&] { sink_->finish([&](std::optional<WriterError> error) { result = std::move(error); }); });
    completion(std::move(result));
}

std::optional<WriterError> BufferedFileWriter::failure() const {
    std::lock_guard lock(failureMutex_);
    return failure_;
}

} // namespace mavolin
