#include "audio/AudioFileWriter.h"

#include "audio/Resampler.h"
#include "audio/TakeFile.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace mavolin {

namespace {

constexpr int mixerRate = 48000;
static_assert(mixerRate == TakeFile::markerFrameRate, "markers count the mixer's frames");
constexpr int ioBufferBytes = 64 * 1024;

std::string errorText(int averror) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(averror, text.data(), text.size());
    return text.data();
}

// The output file, opened by us so that it is created exclusively (FFmpeg's own
// opening would truncate an existing file).
struct OutputFile {
    int fd = -1;
    bool unsynced = false; // bytes written since the last sync
};

int writePacket(void* opaque, std::uint8_t* data, int size) {
    auto* file = static_cast<OutputFile*>(opaque);
    const int fd = file->fd;
    file->unsynced = true;
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<OutputFile*>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : static_cast<std::int64_t>(position);
}

// Length in bytes of a Unicode white-space character (or line break) at the
// start (or, with fromEnd, the end) of text; 0 when there is none.
std::size_t whiteSpaceLength(std::string_view text, bool fromEnd) {
    if (text.empty())
        return 0;
    const unsigned char edge = static_cast<unsigned char>(fromEnd ? text.back() : text.front());
    if (edge == ' ' || (edge >= '\t' && edge <= '\r'))
        return 1;
    static constexpr std::string_view multiByte[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (auto space : multiByte)
        if (fromEnd ? text.ends_with(space) : text.starts_with(space))
            return space.size();
    return 0;
}

} // namespace

// Everything FFmpeg: muxer on our own file descriptor, encoder, a FIFO that cuts
// the incoming blocks into encoder frames, and for `voice` the 44.1 kHz converter.
//
// One failure channel: every step that can fail records its reason with fail()
// (the first one wins) and the writer drops everything after it, so a file
// that lost audio, its tail included, is never reported as complete.
struct AudioFileWriter::Encoder {
    OutputFile file;
    int& fd = file.fd;
    AudioFileWriter::Options options;
    bool fragmented = false;                // an .m4a in fragments
    std::optional<TakeFile::WavLayout> wav; // a .wav whose sizes we keep current
    std::int64_t nextSyncFrame = 0;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* staging = nullptr;  // float planar, what the FIFO hands out
    AVFrame* pcmFrame = nullptr; // 24-in-32-bit interleaved for the WAVE encoder
    AVPacket* packet = nullptr;
    std::unique_ptr<Resampler> resampler;
    int outputRate = mixerRate;
    int frameSize = 1024;
    std::int64_t framesWritten = 0;     // also the presentation time of the next frame
    std::int64_t encodedSamples = 0;    // durations of the encoder's packets, priming included
    std::int64_t framesReceived = 0;    // mixer frames taken in
    std::optional<std::string> failure; // the first failure; later blocks are dropped

    ~Encoder() {
        closeFile(); // before the muxer context, which still points at the I/O context
        av_packet_free(&packet);
        av_frame_free(&pcmFrame);
        av_frame_free(&staging);
        if (fifo)
            av_audio_fifo_free(fifo);
        avcodec_free_context(&codec);
        if (format)
            avformat_free_context(format);
    }

    // Records the first failure; always false, for `return fail(...)`.
    bool fail(std::string reason) {
        if (!failure)
            failure = std::move(reason);
        return false;
    }
    bool failed(int averror) { return fail(errorText(averror)); }
    // Whether the I/O context is still sound; its error becomes ours.
    bool checkIo() {
        if (io && io->error < 0)
            failed(io->error);
        return !failure;
    }

    // Flushes and syncs the file, which stays open; its error, if any, becomes ours.
    void syncFile() {
        if (io) {
            avio_flush(io);
            checkIo();
            av_freep(&io->buffer);
            avio_context_free(&io);
            if (format)
                format->pb = nullptr;
        }
        if (fd >= 0 && ::fsync(fd) != 0)
            fail(std::strerror(errno));
    }

    // Flushes, syncs and closes the file; its error, if any, becomes ours.
    void closeFile() {
        syncFile();
        if (fd >= 0) {
            if (::close(fd) != 0)
                fail(std::strerror(errno));
            fd = -1;
        }
    }

    AVFrame* allocateFrame(AVSampleFormat sampleFormat) const {
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return nullptr;
        frame->format = sampleFormat;
        frame->nb_samples = frameSize;
        frame->sample_rate = outputRate;
        if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0 ||
            av_frame_get_buffer(frame, 0) < 0)
            av_frame_free(&frame);
        return frame;
    }

    // open() in the order it runs; each step throws WriterError.
    void open(const std::filesystem::path& path, FormatPreset preset, const std::string& title,
              const std::string& comment);
    void createFile(const std::filesystem::path& path);
    void createMuxer(const std::filesystem::path& path, bool aac);
    void openCodec(const EncoderParameters& parameters, bool aac);
    void addMetadata(const std::string& title, const std::string& comment);
    void allocateBuffers(FormatPreset preset, const EncoderParameters& parameters, bool aac);
    void writeHeader(const EncoderParameters& parameters, bool aac);

    void push(const PcmBuffer& block);
    bool queueSamples(const PcmBuffer& samples);
    void syncIfDue();
    std::optional<std::string> refreshWavHeader();
    bool encodeFrames(bool includePartial);
    bool send(AVFrame* frame);
    std::optional<std::string> complete(const TakeFile::MarkerFrames& markers);
    // Where the completed file ends up; absent when it was lost with its folder.
    std::optional<std::filesystem::path> settle(const std::filesystem::path& path,
                                                const std::filesystem::path& fallbackFolder);
};

void AudioFileWriter::Encoder::open(const std::filesystem::path& path, FormatPreset preset,
                                    const std::string& title, const std::string& comment) {
    const auto parameters = presets::encoderParameters(preset);
    const bool aac = parameters.codec == Codec::aac;
    outputRate = parameters.sampleRate;
    createFile(path);
    createMuxer(path, aac);
    openCodec(parameters, aac);
    if (parameters.writesMetadata)
        addMetadata(title, comment);
    allocateBuffers(preset, parameters, aac);
    writeHeader(parameters, aac);
}

void AudioFileWriter::Encoder::createFile(const std::filesystem::path& path) {
    // A NUL would silently cut the path short and create a file of another name.
    if (path.native().find('\0') != std::string::npos)
        throw WriterError::cannotStart("The file name contains a NUL character");
    // Read as well: the WAVE header is read back to find the fields kept current.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw WriterError::cannotStart(std::strerror(errno));
}

// The muxer writes through our descriptor, not a file of its own opening.
void AudioFileWriter::Encoder::createMuxer(const std::filesystem::path& path, bool aac) {
    if (avformat_alloc_output_context2(&format, nullptr, aac ? "ipod" : "wav", nullptr) < 0 || !format)
        throw WriterError::cannotAddInput();
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferBytes));
    if (buffer)
        io = avio_alloc_context(buffer, ioBufferBytes, 1, &file, nullptr, &writePacket, &seekFile);
    if (!io) {
        av_free(buffer);
        throw WriterError::cannotStart("out of memory");
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->url = av_strdup(path.c_str()); // the muxer checks the extension
}

void AudioFileWriter::Encoder::openCodec(const EncoderParameters& parameters, bool aac) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(aac ? "aac" : "pcm_s24le");
    if (!encoder)
        throw WriterError::cannotAddInput();
    codec = avcodec_alloc_context3(encoder);
    stream = avformat_new_stream(format, nullptr);
    if (!codec || !stream)
        throw WriterError::cannotAddInput();
    codec->sample_rate = outputRate;
    codec->time_base = AVRational{1, outputRate};
    av_channel_layout_default(&codec->ch_layout, parameters.channels);
    codec->sample_fmt = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S32;
    if (parameters.bitRate)
        codec->bit_rate = *parameters.bitRate;
    // Keeps the encoder from stamping its own version string into the audio.
    codec->flags |= AV_CODEC_FLAG_BITEXACT;
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec, encoder, nullptr) < 0 ||
        avcodec_parameters_from_context(stream->codecpar, codec) < 0)
        throw WriterError::cannotAddInput();
    stream->time_base = codec->time_base;
    frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
}

void AudioFileWriter::Encoder::addMetadata(const std::string& title, const std::string& comment) {
    av_dict_set(&format->metadata, "title", title.c_str(), 0);
    // The MPEG-4 muxer writes the encoding-tool atom from this key.
    av_dict_set(&format->metadata, "encoding_tool", std::string(kAppName).c_str(), 0);
    if (auto text = trimmedComment(comment))
        av_dict_set(&format->metadata, "comment", text->c_str(), 0);
}

void AudioFileWriter::Encoder::allocateBuffers(FormatPreset preset, const EncoderParameters& parameters,
                                               bool aac) {
    if (preset == FormatPreset::voice) {
        resampler = std::make_unique<Resampler>(
            *PcmFormat::make(outputRate, parameters.channels, SampleType::float32, Interleaving::planar),
            Resampler::Downmix::firstChannels);
    }
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, parameters.channels, frameSize * 2);
    packet = av_packet_alloc();
    staging = allocateFrame(AV_SAMPLE_FMT_FLTP);
    if (!aac)
        pcmFrame = allocateFrame(AV_SAMPLE_FMT_S32);
    if (!fifo || !packet || !staging || (!aac && !pcmFrame))
        throw WriterError::cannotStart("out of memory");
}

// The header reaches the disk before the first audio: a take cut short at
// once still leaves a file that opens.
void AudioFileWriter::Encoder::writeHeader(const EncoderParameters& parameters, bool aac) {
    AVDictionary* muxerOptions = nullptr;
    if (aac && options.layout == Layout::fragmented) {
        // Self-contained fragments of about a second after an empty index,
        // each reaching the file as it completes.
        fragmented = true;
        av_dict_set(&muxerOptions, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        av_dict_set(&muxerOptions, "frag_duration", "1000000", 0);
        format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    } else if (!aac) {
        // Reserves the room for a ds64 chunk; the sizes themselves are ours.
        av_dict_set(&muxerOptions, "rf64", "auto", 0);
    }
    int status = avformat_init_output(format, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (status < 0)
        throw WriterError::cannotStart(errorText(status));
    // Set by the muxer's initialisation; a WAVE file would otherwise carry an
    // INFO chunk naming the library.
    if (!parameters.writesMetadata)
        av_dict_set(&format->metadata, "encoder", nullptr, 0);
    status = avformat_write_header(format, nullptr);
    if (status < 0)
        throw WriterError::cannotStart(errorText(status));
    avio_flush(io);
    if (io->error < 0)
        throw WriterError::cannotStart(errorText(io->error));
    if (!aac) {
        wav = TakeFile::readWavLayout(fd);
        if (!wav)
            throw WriterError::cannotStart("the WAVE header could not be read back");
    }
    if (::fsync(fd) != 0)
        throw WriterError::cannotStart(std::strerror(errno));
    file.unsynced = false;
    nextSyncFrame = outputRate;
}

std::optional<std::string> AudioFileWriter::Encoder::refreshWavHeader() {
    avio_flush(io);
    if (io->error < 0)
        return errorText(io->error);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::string(std::strerror(errno));
    if (const int error =
            TakeFile::writeWavSizes(fd, *wav, static_cast<std::uint64_t>(info.st_size), options.riffLimit))
        return std::string(std::strerror(error));
    return std::nullopt;
}

// What is on disk stays playable to within about a second: each completed
// fragment, or each second of WAVE data with its sizes, is synced.
void AudioFileWriter::Encoder::syncIfDue() {
    if (failure)
        return;
    if (wav) {
        if (framesWritten < nextSyncFrame)
            return;
        nextSyncFrame = (framesWritten / outputRate + 1) * outputRate;
        if (auto error = refreshWavHeader()) {
            fail(*error);
            return;
        }
    } else if (!fragmented) {
        return;
    }
    if (file.unsynced) {
        file.unsynced = false;
        if (::fdatasync(fd) != 0)
            fail(std::strerror(errno));
    }
}

bool AudioFileWriter::Encoder::send(AVFrame* frame) {
    int status = avcodec_send_frame(codec, frame);
    if (status < 0)
        return failed(status);
    while ((status = avcodec_receive_packet(codec, packet)) >= 0) {
        encodedSamples += packet->duration;
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        status = av_write_frame(format, packet);
        av_packet_unref(packet);
        if (status < 0)
            return failed(status);
        if (!checkIo())
            return false;
    }
    if (status != AVERROR(EAGAIN) && status != AVERROR_EOF)
        return failed(status);
    return true;
}

bool AudioFileWriter::Encoder::encodeFrames(bool includePartial) {
    for (;;) {
        const int available = av_audio_fifo_size(fifo);
        const int frames = std::min(available, frameSize);
        if (frames == 0 || (frames < frameSize && !includePartial))
            return true;

        // The encoder may still hold a reference to the last frame's memory.
        staging->nb_samples = frames;
        if (const int status = av_frame_make_writable(staging); status < 0)
            return failed(status);
        if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(staging->data), frames) != frames)
            return fail("the audio could not be taken from the encoder's queue");

        AVFrame* frame = staging;
        if (pcmFrame) {
            pcmFrame->nb_samples = frames;
            if (const int status = av_frame_make_writable(pcmFrame); status < 0)
                return failed(status);
            const int channels = codec->ch_layout.nb_channels;
            auto* out = reinterpret_cast<std::int32_t*>(pcmFrame->data[0]);
            for (int c = 0; c < channels; ++c) {
                const auto* in = reinterpret_cast<const float*>(staging->data[c]);
                for (int i = 0; i < frames; ++i) {
                    // 24 significant bits in the top of a 32-bit word, as the encoder expects.
                    const float x = std::clamp(in[i], -1.0f, 1.0f);
                    const long v = std::min(std::lrint(x * 8388608.0f), 8388607L);
                    out[i * channels + c] = static_cast<std::int32_t>(v) * 256;
                }
            }
            frame = pcmFrame;
        }
        frame->pts = framesWritten;
        if (!send(frame))
            return false;
        framesWritten += frames;
        syncIfDue();
        if (failure)
            return false;
    }
}

// Samples in the output format onto the encoder's queue.
bool AudioFileWriter::Encoder::queueSamples(const PcmBuffer& samples) {
    const auto frames = static_cast<int>(samples.frameLength());
    if (frames == 0)
        return true;
    std::array<void*, 2> planes{const_cast<std::byte*>(samples.planeData(0)),
                                const_cast<std::byte*>(samples.planeData(1))};
    const int written = av_audio_fifo_write(fifo, planes.data(), frames);
    if (written < 0)
        return failed(written);
    if (written != frames)
        return fail("the audio could not be queued for the encoder");
    return true;
}

void AudioFileWriter::Encoder::push(const PcmBuffer& block) {
    framesReceived += block.frameLength();
    if (resampler) {
        const PcmBuffer* converted = resampler->convertReusing(block);
        if (!converted) {
            fail("the audio could not be converted to the file's sample rate");
            return;
        }
        if (!queueSamples(*converted))
            return;
    } else if (!queueSamples(block)) {
        return;
    }
    encodeFrames(false);
}

std::optional<std::string> AudioFileWriter::Encoder::complete(const TakeFile::MarkerFrames& markers) {
    if (resampler && !failure) {
        if (auto tail = resampler->drain())
            queueSamples(*tail);
    }
    if (!failure && encodeFrames(true))
        send(nullptr);
    // Even after a failure: the index makes whatever reached the file playable.
    const int status = av_write_trailer(format);
    if (status < 0)
        failed(status);
    checkIo();
    // The muxer's trailer knows only its own 4 GiB rule; ours has the last word,
    // and rewriting bytes inside the file needs no free space.
    if (wav && fd >= 0)
        if (auto error = refreshWavHeader())
            fail(*error);
    // After the audio, where the muxer never writes. Without them the take is still whole.
    if (wav && fd >= 0 && !failure)
        if (const int error = TakeFile::appendWavMarkers(fd, *wav, markers, options.riffLimit))
            RLog::write(
                [&] { return std::string("the markers could not be written: ") + std::strerror(error); });
    // Open still: a file whose folder went away is copied out of it.
    syncFile();
    return failure;
}

std::optional<std::filesystem::path>
AudioFileWriter::Encoder::settle(const std::filesystem::path& path,
                                 const std::filesystem::path& fallbackFolder) {
    if (fd < 0)
        return path;
    if (fragmented) {
        // A full disk leaves a fragment cut short; the ones before it are whole.
        const std::int64_t cut = TakeFile::trimToCompleteFragments(fd);
        if (cut > 0)
            RLog::write([&] {
                return "cut " + path.string() + " back to its last whole fragment (" + std::to_string(cut) +
                       " bytes of an unfinished one dropped)";
            });
    }
    auto linked = TakeFile::linkedPath(fd, path);
    // Finishing an .m4a makes its ordinary copy beside it.
    if (linked && (!fragmented || TakeFile::isWritableFolder(linked->parent_path()))) {
        if (*linked != path)
            RLog::write(
                [&] { return "recording file was moved: " + path.string() + " is now " + linked->string(); });
        return linked;
    }
    std::vector<std::filesystem::path> folders{path.parent_path()};
    if (!fallbackFolder.empty() && fallbackFolder != path.parent_path())
        folders.push_back(fallbackFolder);
    const TakeFile::Copy copy = TakeFile::copyOut(fd, folders, path.filename());
    const std::string why = linked ? "is in a folder that can no longer be written" : "was removed";
    if (copy.error) {
        RLog::write([&] {
            return "recording file " + path.string() + " " + why +
                   " and no copy could be made: " + *copy.error;
        });
        fail("the file " + why + " and no copy could be made (" + *copy.error + ")");
        return std::nullopt;
    }
    RLog::write([&] {
        return "recording file " + path.string() + " " + why + "; copied out of the open file to " +
               copy.path.string();
    });
    if (linked) {
        std::error_code error;
        if (!std::filesystem::remove(*linked, error))
            RLog::write([&] {
                return "the recorded form stays at " + linked->string() + " as well: " + error.message();
            });
    }
    return copy.path;
}

AudioFileWriter::AudioFileWriter(std::filesystem::path path, FormatPreset preset, const std::string& title,
                                 const std::string& comment)
    : AudioFileWriter(std::move(path), preset, title, comment, Options{}) {}

AudioFileWriter::AudioFileWriter(std::filesystem::path path, FormatPreset preset, const std::string& title,
                                 const std::string& comment, Options options)
    : path_(std::move(path)), preset_(preset), encoder_(std::make_unique<Encoder>()), options_(options),
      title_(title), comment_(trimmedComment(comment)) {
    encoder_->options = options;
    // FFmpeg's informational lines (encoder statistics) on stderr are not for our users.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_WARNING)
            av_log_set_level(AV_LOG_WARNING);
    });
    try {
        encoder_->open(path_, preset, title, comment);
    } catch (...) {
        const bool created = encoder_->fd >= 0;
        encoder_.reset();
        if (created) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
        throw;
    }
}

AudioFileWriter::~AudioFileWriter() {
    if (!finished_)
        finish([](const std::optional<WriterError>&) {});
}

void AudioFileWriter::append(const PcmBuffer& block) {
    if (finished_ || !encoder_ || encoder_->failure)
        return;
    const auto& format = block.format();
    if (format.sampleRate() != mixerRate || format.channelCount() != 2 ||
        format.sampleType() != SampleType::float32 || format.isInterleaved() || block.frameLength() == 0)
        return;
    encoder_->push(block);
}

void AudioFileWriter::finish(const Completion& completion) {
    if (finished_) {
        completion(std::nullopt);
        return;
    }
    finished_ = true;
    if (encoder_->framesReceived == 0 && !encoder_->failure) {
        encoder_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        completion(WriterError::noAudio());
        return;
    }
    auto error = encoder_->complete(markers_);
    const auto settled = encoder_->settle(path_, fallbackFolder_);
    if (settled)
        path_ = *settled;
    error = encoder_->failure;
    const std::int64_t written = encoder_->framesWritten;
    const bool fragmented = encoder_->fragmented;
    const std::int64_t encodedSamples = encoder_->encodedSamples;
    const bool wav = encoder_->wav.has_value();
    encoder_.reset();
    finalFramesWritten_ = written;

    // What reached the disk decides whether there is a file to keep.
    bool holdsAudio = true;
    if (!settled) {
        holdsAudio = false; // gone with its folder: nothing left to remove either
    } else if (fragmented) {
        auto outcome = TakeFile::finishFragmentedMp4(path_, {title_, comment_, markers_}, encodedSamples);
        if (outcome.error) {
            // The fragments play as they are; only the tidy copy is missing.
            RLog::write([&] {
                return "could not make " + path_.string() +
                       " ordinary, it stays in its fragmented form: " + *outcome.error;
            });
        } else {
            holdsAudio = outcome.seconds > 0;
        }
    } else if (wav && error) {
        auto outcome = TakeFile::repairWav(path_, markers_, options_.riffLimit);
        holdsAudio = outcome.error || outcome.seconds > 0;
    }
    if (!holdsAudio && settled) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    if (error) {
        finalFailure_ = WriterError::failed(*error);
        completion(finalFailure_);
    } else if (!holdsAudio) {
        completion(WriterError::noAudio());
    } else {
        completion(std::nullopt);
    }
}

std::optional<WriterError> AudioFileWriter::failure() const {
    if (encoder_ && encoder_->failure)
        return WriterError::failed(*encoder_->failure);
    return finalFailure_;
}

std::int64_t AudioFileWriter::framesWritten() const {
    return encoder_ ? encoder_->framesWritten : finalFramesWritten_;
}

std::optional<std::string> AudioFileWriter::trimmedComment(const std::string& comment) {
    std::string_view text = comment;
    while (auto n = whiteSpaceLength(text, false))
        text.remove_prefix(n);
    while (auto n = whiteSpaceLength(text, true))
        text.remove_suffix(n);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

} // namespace mavolin
