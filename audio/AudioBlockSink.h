#pragma once

#include "audio/PcmBuffer.h"
#include "audio/WriterError.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace mavolin {

// Where the stereo mixer delivers the blocks it produces: the file writer in a
// recording (tests put their own sink here).
class AudioBlockSink {
public:
    virtual ~AudioBlockSink() = default;
    // A block of 48 kHz stereo 32-bit float planar audio, valid only during the
    // call: a sink that keeps audio copies it.
    virtual void append(const PcmBuffer& block) = 0;
    // `frames` frames of silence, perhaps far more than a block: a stretch the
    // capture missed. By default, blocks of zeros through append.
    virtual void appendSilence(std::uint64_t frames);
};

// A sink that ends in a file: finished once, and able to tell of a write
// error as soon as one happens.
class AudioFileSink : public AudioBlockSink {
public:
    // Nothing on success, else why the file is not (wholly) there.
    using Completion = std::function<void(std::optional<WriterError>)>;
    // The completion runs on the calling thread before finish returns.
    virtual void finish(const Completion& completion) = 0;
    // The first write error, once one has happened.
    virtual std::optional<WriterError> failure() const = 0;
    virtual const std::filesystem::path& path() const = 0;
};

} // namespace mavolin
