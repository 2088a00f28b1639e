/*
 * Gathers incoming audio blocks into larger batches and hands them to a sink on a serial queue, so
 * a slow disk does not hold up the caller of append. A shared count covers frames from the moment
 * they are accepted until the sink has taken them, and a block that would push it past capacity
 * fails the recording. Used batches return to a spare list for reuse. The first failure, from
 * either side, stops further appends; finish then drains the queue before it completes the sink.
 */
#include "audio/BufferedFileWriter.h"

#include "audio/StereoMixer.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mavolin {

// A batch is at most half the capacity, so one can fill while another is being written: at 48 kHz,
// 0.01 seconds gives 480 frames and batches of no more than 240. The lower bound of 1 keeps a tiny
// buffer from making empty batches.
BufferedFileWriter::BufferedFileWriter(std::shared_ptr<AudioFileSink> sink, FailureHandler onFailure,
                                       double bufferSeconds)
    : sink_(std::move(sink)), onFailure_(std::move(onFailure)),
      capacityFrames_(std::llround(bufferSeconds * StereoMixer::sampleRate)),
      batchFrames_(static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(capacityFrames_ / 2, 1, static_cast<std::int64_t>(batchFrames)))),
      queue_(std::make_unique<SerialQueue>(appLabel(".writer"))) {}

BufferedFileWriter::~BufferedFileWriter() {
    if (!finished_)
        finish([](const std::optional<WriterError>&) {});
    // Queued tasks use the members through this, so the queue goes while those still exist.
    queue_.reset();
}

WriterError BufferedFileWriter::stalled() {
    return WriterError::failed("The disk could not keep up with the recording.");
}

// Runs on the appending thread or on the queue. Only the first error is kept and reported, and the
// handler is called after the lock is released, so it may call failure() itself.
void BufferedFileWriter::fail(const WriterError& error) {
    {
        std::lock_guard lock(failureMutex_);
        if (failure_)
            return;
        failure_ = error;
    }
    failed_ = true;
    RLog::write([&] { return "recording file failed: " + sink_->path().string() + ": " + error.detail(); });
    if (onFailure_)
        onFailure_(error);
}

// Spares of another format are discarded on the way to a matching one.
std::shared_ptr<PcmBuffer> BufferedFileWriter::takeBatch(const PcmFormat& format) {
    {
        std::lock_guard lock(spareMutex_);
        while (!spare_.empty()) {
            auto batch = std::move(spare_.back());
            spare_.pop_back();
            if (batch->format() == format) {
                batch->setFrameLength(0);
                return batch;
            }
        }
    }
    return PcmBuffer::make(format, batchFrames_);
}

void BufferedFileWriter::post(std::shared_ptr<PcmBuffer> batch) {
    queue_->async([this, batch = std::move(batch)]() mutable {
        sink_->append(*batch);
        // Lowered only after the write, so frames the sink is still working on keep counting
        // against the capacity.
        bufferedFrames_ -= batch->frameLength();
        if (auto error = sink_->failure())
            fail(*error);
        std::lock_guard lock(spareMutex_);
        spare_.push_back(std::move(batch));
    });
}

void BufferedFileWriter::append(const PcmBuffer& block) {
    if (finished_ || failed_)
        return;
    const std::uint32_t frames = block.frameLength();
    if (frames == 0)
        return;
    // The block is refused whole: with a capacity of 480 and 400 frames held, a block of 100
    // fails.
    if (bufferedFrames_.load() + frames > capacityFrames_) {
        fail(stalled());
        return;
    }
    const PcmFormat& format = block.format();
    const std::size_t frameBytes = format.bytesPerPlaneFrame();
    bufferedFrames_ += frames;
    for (std::uint32_t done = 0; done < frames;) {
        if (gathering_ && !(gathering_->format() == format))
            flush();
        if (!gathering_) {
            gathering_ = takeBatch(format);
            if (!gathering_) {
                // Takes back only the part not copied; the first done frames are already queued
                // and are subtracted there.
                bufferedFrames_ -= frames - done;
                fail(WriterError::failed("There was not enough memory to keep the recording."));
                return;
            }
        }
        const std::uint32_t at = gathering_->frameLength();
        const std::uint32_t n = std::min(frames - done, gathering_->frameCapacity() - at);
        for (int p = 0; p < format.planeCount(); ++p)
            std::memcpy(gathering_->planeData(p) + at * frameBytes, block.planeData(p) + done * frameBytes,
                        n * frameBytes);
        gathering_->setFrameLength(at + n);
        done += n;
        if (gathering_->frameLength() == gathering_->frameCapacity())
            flush();
    }
}

// Silence does not count against the capacity, since one zeroed buffer serves any length.
void BufferedFileWriter::appendSilence(std::uint64_t frames) {
    if (finished_ || failed_ || frames == 0)
        return;
    flush(); // what was gathered comes first
    if (!zeros_)
        zeros_ = PcmBuffer::make(StereoMixer::stereoFormat(), batchFrames_); // made zeroed
    if (!zeros_) {
        fail(WriterError::failed("There was not enough memory to keep the recording."));
        return;
    }
    queue_->async([this, frames, zeros = zeros_] {
        // With a 240-frame buffer, 500 frames go out as 240, 240 and 20. Changing the shared
        // buffer's length is sound because only tasks on this serial queue do so.
        for (std::uint64_t left = frames; left > 0 && !sink_->failure();) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, zeros->frameCapacity()));
            zeros->setFrameLength(n);
            sink_->append(*zeros);
            left -= n;
        }
        if (auto error = sink_->failure())
            fail(*error);
    });
}

void BufferedFileWriter::flush() {
    if (gathering_ && gathering_->frameLength() > 0)
        post(std::move(gathering_));
    gathering_.reset();
}

void BufferedFileWriter::finish(const Completion& completion) {
    if (finished_) {
        completion(std::nullopt);
        return;
    }
    finished_ = true;
    // What was gathered before a failure is written like everything before it.
    flush();
    std::optional<WriterError> result;
    // Waits behind every queued batch, which also keeps the captured local result alive until it
    // is set.
    queue_->sync(
        [&] { sink_->finish([&](std::optional<WriterError> error) { result = std::move(error); }); });
    completion(std::move(result));
}

std::optional<WriterError> BufferedFileWriter::failure() const {
    std::lock_guard lock(failureMutex_);
    return failure_;
}

} // namespace mavolin
