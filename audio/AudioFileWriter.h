#pragma once

#include "audio/AudioBlockSink.h"
#include "audio/FormatPreset.h"
#include "audio/TakeFile.h"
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
// Crash safety: while recording, the file on disk is playable up to about a
// second ago. An .m4a is written as fragments of about a second, each synced
// as it completes, and copied into an ordinary .m4a (beside it, then renamed
// over it) when the take finishes. A .wav gets its RIFF sizes rewritten and
// synced every second of audio, in the RF64 form once it passes 4 GiB.
//
// The file is created exclusively: an existing file at the path is never
// replaced. Writes go to the open file whatever happens to its folder; when
// the file is no longer where it was made at the end, it is finished where it
// was moved to, or copied out of the open file into its folder made again (or
// the fallback folder), and path() then tells where it is. A writer that is destroyed unfinished finishes its
// file first, so nothing already recorded is lost. A write error (a full disk) stops the writing at once;
// finishing then keeps what reached the file.
//
// Threads: construct anywhere; append and finish must then be called from one
// serial queue (the capture queue). Not thread-safe otherwise.
class AudioFileWriter : public AudioFileSink {
public:
    // How an .m4a is laid out while it is written (a .wav has one layout).
    enum class Layout {
        fragmented, // crash-safe fragments, made ordinary at finish
        ordinary,   // one index written at finish; lost if the process dies first
    };
    struct Options {
        Layout layout = Layout::fragmented;
        // File size (less 8) above which the .wav header takes the RF64 form.
        std::uint64_t riffLimit = 0xFFFFFFFFull;
    };

    // Throws WriterError (cannotStart, cannotAddInput). A failed construction
    // leaves no file behind.
    AudioFileWriter(std::filesystem::path path, FormatPreset preset, const std::string& title,
                    const std::string& comment);
    AudioFileWriter(std::filesystem::path path, FormatPreset preset, const std::string& title,
                    const std::string& comment, Options options);
    ~AudioFileWriter() override;

    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Where the file is: where it was made, or, after finish, where it went.
    const std::filesystem::path& path() const override { return path_; }
    FormatPreset preset() const { return preset_; }

    // Where the take goes when its own folder is gone at the end and cannot
    // be made again (or can no longer be written); empty: nowhere else.
    void setFallbackFolder(std::filesystem::path folder) { fallbackFolder_ = std::move(folder); }

    // The take's markers, for finish to write into the file: chapters in an
    // .m4a, cue points in a .wav (see TakeFile). Set before finish, on the
    // thread that calls finish or one that hands over to it.
    void setMarkers(TakeFile::MarkerFrames markers) { markers_ = std::move(markers); }

    // Takes a block in StereoMixer::stereoFormat; anything else, and every
    // block after finish, is dropped without a report.
    void append(const PcmBuffer& block) override;

    // Flushes converter and encoder and completes the file. The completion is
    // called exactly once, on the calling thread, before finish returns: with
    // nothing on success, noAudio (and the file removed) when no audio was
    // appended, or failed with the reason. After a write error the file keeps
    // what reached it (it is removed only when that is no audio) and finish
    // reports that error. A second finish reports success.
    void finish(const Completion& completion) override;

    // The first write error, once one has happened: appends are dropped from
    // then on. Read it on the writer's own thread.
    std::optional<WriterError> failure() const override;

    // Frames handed to the encoder so far, at the file's sample rate.
    std::int64_t framesWritten() const;

    // The text that goes into the .m4a comment, or absent: the comment trimmed
    // of white space at both ends, when anything is left.
    static std::optional<std::string> trimmedComment(const std::string& comment);

private:
    struct Encoder;

    std::filesystem::path path_;
    FormatPreset preset_;
    std::unique_ptr<Encoder> encoder_;
    Options options_;
    std::filesystem::path fallbackFolder_;
    std::string title_;
    std::optional<std::string> comment_;
    TakeFile::MarkerFrames markers_;
    bool finished_ = false;
    std::optional<WriterError> finalFailure_;
    std::int64_t finalFramesWritten_ = 0;
};

} // namespace mavolin
