#pragma once

#include "audio/AudioBlockSink.h"
#include "audio/FormatPreset.h"
#include "audio/WriterError.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mavolin {

// Encodes the mixer's 48 kHz stereo blocks into one file of a preset's format:
// AAC in .m4a with title, encoding tool and comment, or 24-bit PCM in a .wav
// without metadata. Blocks of any length are accepted; presentation times count
// the frames written, so pauses and dropped blocks leave no gap.
//
// The file is created exclusively: an existing file at the path is never
// replaced. A writer that is destroyed unfinished finishes its file first, so
// nothing already recorded is lost.
//
// Threads: construct anywhere; append and finish must then be called from one
// serial queue (the capture queue). Not thread-safe otherwise.
class AudioFileWriter : public AudioBlockSink {
public:
    using Completion = std::function<void(std::optional<WriterError>)>;

    // Throws WriterError (cannotStart, cannotAddInput). A failed construction
    // leaves no file behind.
    AudioFileWriter(std::filesystem::path url, FormatPreset preset, const std::string& title,
                    const std::string& comment);
    ~AudioFileWriter() override;

    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    const std::filesystem::path& url() const { return url_; }
    FormatPreset preset() const { return preset_; }

    // Takes a block in StereoMixer::stereoFormat; anything else, and every
    // block after finish, is dropped without a report.
    void append(const PcmBuffer& block) override;

    // Flushes converter and encoder and completes the file. The completion is
    // called exactly once, on the calling thread, before finish returns: with
    // nothing on success, noAudio (and the file removed) when no audio was
    // appended, or failed with the reason. A second finish reports success.
    void finish(const Completion& completion);

    // Frames handed to the encoder so far, at the file's sample rate.
    std::int64_t framesWritten() const;

    // The text that goes into the .m4a comment, or absent: the comment trimmed
    // of white space at both ends, when anything is left.
    static std::optional<std::string> trimmedComment(const std::string& comment);

private:
    struct Encoder;

    std::filesystem::path url_;
    FormatPreset preset_;
    std::unique_ptr<Encoder> encoder_;
    bool finished_ = false;
    std::int64_t finalFramesWritten_ = 0;
};

} // namespace mavolin
