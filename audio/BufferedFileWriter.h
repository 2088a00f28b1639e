#pragma once

#include "audio/AudioBlockSink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mavolin {

class SerialQueue;

// Runs a file sink on its own writer queue behind a bounded buffer, so that
// the thread that mixes (the capture queue) never waits for encoding or for
// the disk. Blocks are gathered into batches of about 100 ms before they go to
// the writer queue; the batches' memory is reused once written. When the disk falls behind by more than the
// buffer holds, or the sink reports a write error, the writer fails once: the failure handler is told, later
// blocks are dropped, and what is already buffered is still written, so the file keeps everything up to the
// failure.
class BufferedFileWriter : public AudioFileSink {
public:
    // Called once, on any thread, with the first failure.
    using FailureHandler = std::function<void(const WriterError&)>;

    // About ten seconds of audio may wait for the disk.
    static constexpr double defaultBufferSeconds = 10.0;
    // Frames handed to the writer queue at a time (less for a buffer that
    // holds less than two batches).
    static constexpr std::uint32_t batchFrames = 4800;

    BufferedFileWriter(std::shared_ptr<AudioFileSink> sink, FailureHandler onFailure,
                       double bufferSeconds = defaultBufferSeconds);
    // Finishes the file if nobody did.
    ~BufferedFileWriter() override;

    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    // Copies the block into the buffer; never waits. Call from one thread.
    void append(const PcmBuffer& block) override;
    // Queues the silence without holding it: the writer queue writes it from
    // one block of zeros, so a long stretch never fills the buffer. Same thread.
    void appendSilence(std::uint64_t frames) override;
    // Hands the batch being gathered to the writer queue now. From the
    // thread that appends.
    void flush();
    // Hands over the batch being gathered and waits until everything buffered
    // is written, then finishes the sink on the writer queue; the completion
    // runs on the calling thread.
    void finish(const Completion& completion) override;
    // Any thread.
    std::optional<WriterError> failure() const override;
    const std::filesystem::path& path() const override { return sink_->path(); }

    // The failure when the buffer overflows.
    static WriterError stalled();

private:
    void fail(const WriterError& error);
    // A batch to gather into: a written one when there is one, else a new one.
    std::shared_ptr<PcmBuffer> takeBatch(const PcmFormat& format);
    void post(std::shared_ptr<PcmBuffer> batch);

    std::shared_ptr<AudioFileSink> sink_;
    FailureHandler onFailure_;
    const std::int64_t capacityFrames_;
    const std::uint32_t batchFrames_;
    std::shared_ptr<PcmBuffer> gathering_; // the appending thread's
    std::shared_ptr<PcmBuffer> zeros_;     // made by the appending thread, filled out on the writer queue
    std::mutex spareMutex_;
    std::vector<std::shared_ptr<PcmBuffer>> spare_; // written batches, for reuse
    std::atomic<std::int64_t> bufferedFrames_{0};
    std::atomic<bool> failed_{false};
    mutable std::mutex failureMutex_;
    std::optional<WriterError> failure_;
    bool finished_ = false;
    // Last: destroyed (drained) first, while everything its tasks use exists.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace mavolin
