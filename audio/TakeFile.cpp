/*
 * Turns takes into finished files and helps to find, copy and name them. A fragmented .m4a is
 * remuxed packet by packet into a temporary file beside it, which replaces the original by a
 * rename once it is complete and synced. A WAV is mended in place: its layout is read, the length
 * of its audio worked out, the sizes in its header rewritten, and markers appended as chunks after
 * the audio. Low-level helpers report an errno or an FFmpeg status, which the finishing functions
 * turn into an Outcome with a text and a flag for a full disk.
 */
#include "audio/TakeFile.h"

#include "audio/WavCues.h"
#include "core/AppIdentity.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mavolin::TakeFile {

namespace {

std::string avText(int averror) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(averror, text.data(), text.size());
    return text.data();
}

// Assembled byte by byte, so neither the machine's byte order nor the pointer's alignment matters:
// 01 02 00 00 gives 0x0201.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

std::uint64_t be64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void putLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putLe64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// All or nothing: an end of file before size bytes counts as a failure, just like an error. The
// descriptor's own position is neither used nor moved.
bool preadAll(int fd, void* data, std::size_t size, off_t offset) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Gives 0 or the errno itself, so callers can return the result without reading errno again. A
// short write goes on from where it stopped.
int pwriteAll(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

// Visits the boxes in [begin, end) of the file; visit returns true to stop.
template <typename Visit> bool forEachBox(int fd, std::int64_t begin, std::int64_t end, Visit visit) {
    // The result is true when visit stopped the walk, and false when the range ran out or a header
    // was unreadable. visit gets the type, where the content begins and where the box ends; that
    // end comes from the header and may lie past the range, so visitors that care must check it.
    std::int64_t at = begin;
    while (at + 8 <= end) {
        unsigned char head[16];
        if (!preadAll(fd, head, 8, at))
            return false;
        std::uint64_t size = std::uint64_t(head[0]) << 24 | std::uint64_t(head[1]) << 16 |
                             std::uint64_t(head[2]) << 8 | head[3];
        std::int64_t headerBytes = 8;
        // A size of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
        // long. A size of 0 means that the box runs to the end of the range.
        if (size == 1) {
            if (!preadAll(fd, head + 8, 8, at + 8))
                return false;
            size = be64(head + 8);
            headerBytes = 16;
        } else if (size == 0) {
            size = static_cast<std::uint64_t>(end - at);
        }
        // A box smaller than its own header is malformed, and stepping by such a size would land
        // inside that header.
        if (size < static_cast<std::uint64_t>(headerBytes))
            return false;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (visit(type, at + headerBytes, at + static_cast<std::int64_t>(size)))
            return true;
        at += static_cast<std::int64_t>(size);
    }
    return false;
}

// Owns the descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Makes a new or renamed directory entry durable, which syncing the file alone does not promise.
// An empty folder, the parent of a bare file name, means the current one. Best effort: a failure
// is not reported.
void syncFolder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0)
        ::fsync(dir.fd);
}

// Length of an ordinary .m4a as the demuxer reads it.
Outcome probe(const std::filesystem::path& path) {
    Outcome outcome;
    AVFormatContext* in = nullptr;
    int status = avformat_open_input(&in, path.c_str(), nullptr, nullptr);
    if (status >= 0)
        status = avformat_find_stream_info(in, nullptr);
    if (status < 0) {
        outcome.error = "the file cannot be read (" + avText(status) + ")";
    } else if (in->duration > 0) {
        // A duration FFmpeg does not know is negative and leaves seconds as it was, with no error.
        outcome.seconds = static_cast<double>(in->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&in);
    return outcome;
}

// Why a step of the remux failed; averror is the failing status, when there is one.
struct RemuxFailure {
    std::string reason;
    // Decides in finishFragmentedMp4 whether the failure counts as a full disk; left at 0, it does
    // not.
    int averror = 0;
};

// Copying a fragmented .m4a's audio packets into an ordinary one, step by step.
struct Remux {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    // Either allocation may fail; finishFragmentedMp4 checks both packets before the first step.
    AVPacket* packet = av_packet_alloc();
    AVPacket* held = av_packet_alloc(); // written once the next one is known
    int index = -1;                     // the audio stream's, in the input
    AVStream* input = nullptr;
    AVStream* output = nullptr;
    int sampleRate = 48000;            // the input's, when it says
    std::optional<std::int64_t> shift; // the priming, in the input's time base
    bool holding = false;              // `held` has a packet to write

    // Any step may return early, so this has to cope with a half-built state. The output is freed
    // by hand because avformat_free_context does not close its pb.
    ~Remux() {
        av_packet_free(&held);
        av_packet_free(&packet);
        if (out) {
            avio_closep(&out->pb);
            avformat_free_context(out);
        }
        avformat_close_input(&in);
    }

    // The audio stream's index, or the failing status.
    int openInput(const std::filesystem::path& path) {
        int status = avformat_open_input(&in, path.c_str(), nullptr, nullptr);
        if (status >= 0)
            status = avformat_find_stream_info(in, nullptr);
        // A failure to open is passed on through index, so the one check below covers opening,
        // probing and the search for the stream.
        index = status >= 0 ? av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : status;
        if (index < 0)
            return index;
        input = in->streams[index];
        if (input->codecpar->sample_rate > 0)
            sampleRate = input->codecpar->sample_rate;
        return index;
    }

    // The ordinary file's header, with the input's stream and the metadata set afresh.
    std::optional<RemuxFailure> openOutput(const std::filesystem::path& tempPath, const Metadata& metadata) {
        int status = avformat_alloc_output_context2(&out, nullptr, "ipod", tempPath.c_str());
        if (status < 0 || !out)
            return RemuxFailure{"the finished file cannot be made (" + avText(status) + ")"};
        output = avformat_new_stream(out, nullptr);
        if (!output || avcodec_parameters_copy(output->codecpar, input->codecpar) < 0)
            return RemuxFailure{"out of memory"};
        // The tag belongs to the input's container; zero lets the muxer choose the one for its
        // own.
        output->codecpar->codec_tag = 0;
        if (output->codecpar->frame_size <= 0 && output->codecpar->codec_id == AV_CODEC_ID_AAC)
            output->codecpar->frame_size = static_cast<int>(aacPrimingSamples); // one AAC frame
        // This is a request: avformat_write_header may settle on another time base, which is why
        // writeHeld rescales each packet to what the stream has by then.
        output->time_base = input->time_base;
        av_dict_set(&out->metadata, "title", metadata.title.c_str(), 0);
        av_dict_set(&out->metadata, "encoding_tool", std::string(kAppName).c_str(), 0);
        if (metadata.comment)
            av_dict_set(&out->metadata, "comment", metadata.comment->c_str(), 0);
        status = avio_open(&out->pb, tempPath.c_str(), AVIO_FLAG_WRITE);
        if (status >= 0)
            status = avformat_write_header(out, nullptr);
        if (status < 0)
            return RemuxFailure{avText(status), status};
        return std::nullopt;
    }

    int writeHeld() {
        // The output has a single stream, whatever the index was in the input, and the old byte
        // position means nothing in the new file.
        held->stream_index = 0;
        held->pos = -1;
        av_packet_rescale_ts(held, input->time_base, output->time_base);
        const int written = av_write_frame(out, held);
        // av_write_frame leaves the reference with its caller, so it is dropped here whether or
        // not the write succeeded.
        av_packet_unref(held);
        holding = false;
        return written;
    }

    // Every audio packet moved back by the priming and written, except the last,
    // which is held until its length is known.
    std::optional<RemuxFailure> copyAllButLast() {
        int status = 0;
        while ((status = av_read_frame(in, packet)) >= 0) {
            if (packet->stream_index != index) {
                av_packet_unref(packet);
                continue;
            }
            if (!shift) {
                // A file that still has its edit list starts below zero already.
                const bool primed = packet->pts != AV_NOPTS_VALUE && packet->pts < 0;
                // Fixed by the first audio packet and applied to all. With a priming of 1024
                // samples at 48 kHz and a time base of 1/48000, the first packet moves from 0 to
                // -1024 and the audio after the priming starts at 0.
                shift =
                    primed ? 0 : av_rescale_q(aacPrimingSamples, AVRational{1, sampleRate}, input->time_base);
            }
            if (packet->pts != AV_NOPTS_VALUE)
                packet->pts -= *shift;
            if (packet->dts != AV_NOPTS_VALUE)
                packet->dts -= *shift;
            // The previous packet is written once another has arrived, which proves that it was
            // not the last.
            if (holding && (status = writeHeld()) < 0)
                return RemuxFailure{avText(status), status};
            av_packet_move_ref(held, packet);
            holding = true;
        }
        // The loop ends on any negative status, and only the end of the file is a normal one. A
        // read error must not pass for a complete copy.
        if (status != AVERROR_EOF)
            return RemuxFailure{"the file cannot be read (" + avText(status) + ")"};
        return std::nullopt;
    }

    // Shortens the held packet to the encoded samples, when known, and returns
    // where the audio ends, in the input's time base, counted from the end of the priming.
    std::int64_t endLast(std::optional<std::int64_t> encodedSamples) {
        const std::int64_t lastStart = held->pts != AV_NOPTS_VALUE ? held->pts : held->dts;
        if (encodedSamples) {
            const std::int64_t total =
                av_rescale_q(*encodedSamples, AVRational{1, sampleRate}, input->time_base);
            // The encoded count includes the priming, so the shift is added back. With 2500
            // samples, a shift of 1024 and the last packet at 1024 lasting 1024, in a time base of
            // one sample, 2500 - 2048 leaves 452, and the end returned is 1476. A result outside
            // the packet's own length is ignored.
            const std::int64_t duration = total - (lastStart + *shift);
            if (duration > 0 && duration < held->duration)
                held->duration = duration;
        }
        return lastStart + held->duration;
    }

    // The markers as chapters, each to the next one and the last to `end` (in
    // the input's time base), after a first one from 0 named after the take.
    // Added before the trailer, which writes them into an ordinary file.
    std::optional<RemuxFailure> addChapters(const Metadata& metadata, const std::string& name,
                                            std::int64_t end) {
        // Chapters use the markers' own frame rate as time base, so their starts need no rounding;
        // only the end is converted.
        const AVRational base{1, markerFrameRate};
        const std::int64_t last = av_rescale_q(end, input->time_base, base);
        std::vector<std::pair<std::int64_t, std::string>> starts;
        // One at the very end would be a chapter of nothing, which the chapter
        // track cannot hold (a sample of no length) and readers end anywhere.
        for (std::size_t i = 0; i < metadata.markers.size(); ++i)
            if (metadata.markers[i] >= 0 && metadata.markers[i] < last)
                starts.emplace_back(metadata.markers[i], markerName(i + 1));
        if (starts.empty())
            return std::nullopt;
        // A marker at 0 already opens the first chapter, so no leading one is put before it.
        if (starts.front().first > 0)
            starts.emplace(starts.begin(), 0, metadata.title.empty() ? name : metadata.title);
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // FFmpeg's allocators are needed because avformat_free_context frees this array and
            // its chapters. The grown array is stored at once and the count raised only with a
            // chapter in place, so a failure halfway leaves a list that can still be freed.
            auto** grown = static_cast<AVChapter**>(
                av_realloc_array(out->chapters, out->nb_chapters + 1, sizeof(AVChapter*)));
            if (!grown)
                return RemuxFailure{"out of memory"};
            out->chapters = grown;
            auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (!chapter)
                return RemuxFailure{"out of memory"};
            out->chapters[out->nb_chapters++] = chapter;
            chapter->id = static_cast<std::int64_t>(i);
            chapter->time_base = base;
            chapter->start = starts[i].first;
            chapter->end = i + 1 < starts.size() ? starts[i + 1].first : last;
            av_dict_set(&chapter->metadata, "title", starts[i].second.c_str(), 0);
        }
        return std::nullopt;
    }

    std::optional<RemuxFailure> writeLastAndClose() {
        int status = writeHeld();
        if (status < 0)
            return RemuxFailure{avText(status), status};
        status = av_write_trailer(out);
        // Writes are buffered, so an earlier one may have failed without a step reporting it; the
        // context keeps that error. Closing flushes the rest and can fail as well, so its status
        // is checked too.
        if (status >= 0 && out->pb->error < 0)
            status = out->pb->error;
        if (status < 0)
            return RemuxFailure{avText(status), status};
        status = avio_closep(&out->pb);
        if (status < 0)
            return RemuxFailure{avText(status), status};
        return std::nullopt;
    }
};

} // namespace

std::string errnoText(int error) {
    return std::strerror(error);
}

std::string markerName(std::size_t number) {
    return "Marker " + std::to_string(number);
}

std::optional<TemporaryFile> createTemporaryBeside(const std::filesystem::path& file) {
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // For take.m4a this gives a name such as .take.m4a.Ab3xY9.m4a. It lies in the same folder, so
    // the later rename stays within one file system, and it keeps the extension.
    const std::string prefix = "." + file.filename().string() + ".";
    const std::string extension = file.extension().string();
    // mkstemp would make it 0600, and the rename would hand that mode on to
    // the finished take: created by hand, it gets what any new file gets.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
            return std::nullopt;
        std::string name = prefix;
        for (unsigned char byte : random)
            name += letters[byte % letters.size()];
        name += extension;
        const std::filesystem::path path = file.parent_path() / name;
        // O_EXCL turns a name already taken into EEXIST, which leads to another try; other errors
        // end the search with errno left for the caller. On success the caller owns the
        // descriptor.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return TemporaryFile{fd, path};
        if (errno != EEXIST)
            return std::nullopt;
    }
    // Set again so that a caller who reports errno after a hundred taken names gets the reason.
    errno = EEXIST;
    return std::nullopt;
}

bool isTemporaryOf(const std::filesystem::path& candidate, const std::filesystem::path& file) {
    const std::string name = candidate.filename().string();
    const std::string prefix = "." + file.filename().string() + ".";
    const std::string extension = file.extension().string();
    // The fixed length keeps longer names with the same beginning and end from matching. The
    // letters in the middle are not checked.
    return name.size() == file.filename().string().size() + temporaryNameExtraBytes(extension.size()) &&
           name.starts_with(prefix) && name.ends_with(extension);
}

bool isNoSpace(int error) {
    // A used-up disk quota counts as a full disk, since to the writer the two are the same.
    return error == ENOSPC || error == EDQUOT;
}

// Returns the number of bytes cut off, 0 when nothing was cut, or a negative errno.
std::int64_t trimToCompleteFragments(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return -errno;
    const std::int64_t size = info.st_size;
    // The end of the last whole box that is not a fragment's head, or of the
    // last fragment whose media data is whole as well.
    std::int64_t keep = 0;
    bool inFragment = false;
    // With a moov ending at 800, a moof and mdat ending at 5000, then a moof to 5200 and an mdat
    // that claims to reach 9000 in a file of 7000 bytes, keep stays at 5000 and 2000 bytes go. A
    // moof alone does not move keep, so a head without its data is cut as well.
    forEachBox(fd, 0, size, [&](const std::string& type, std::int64_t, std::int64_t end) {
        if (end > size)
            return true;
        if (type == "moof") {
            inFragment = true;
            return false;
        }
        if (inFragment && type != "mdat")
            return true; // a fragment without its media data is not whole
        inFragment = false;
        keep = end;
        return false;
    });
    // With no whole box at all the file is left as it is, not emptied.
    if (keep >= size || keep == 0)
        return 0;
    if (::ftruncate(fd, keep) != 0)
        return -errno;
    return size - keep;
}

std::optional<std::filesystem::path> linkedPath(int fd, const std::filesystem::path& planned) {
    struct stat open {};
    if (::fstat(fd, &open) != 0)
        return planned; // nothing known: as planned
    // Device and inode together identify a file, so another file that has since taken the planned
    // name is not mistaken for the open one.
    auto sameFile = [&](const std::filesystem::path& path) {
        struct stat there {};
        return ::stat(path.c_str(), &there) == 0 && there.st_dev == open.st_dev &&
               there.st_ino == open.st_ino;
    };
    if (sameFile(planned))
        return planned;
    // No name leads to the file any more: it was deleted and lives only through the open
    // descriptor.
    if (open.st_nlink == 0)
        return std::nullopt;
    // Still linked somewhere: the kernel knows where it was moved to.
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0)
        return std::nullopt;
    // readlink does not terminate its text, so the length comes from n. The path is then checked
    // again, because the file may have lost that name or moved on in the meantime.
    const std::filesystem::path moved(std::string(target.data(), static_cast<std::size_t>(n)));
    if (!sameFile(moved))
        return std::nullopt;
    return moved;
}

bool isWritableFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // Creating files in a folder takes both the right to write to it and the right to pass through
    // it.
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::filesystem::path> writableFolder(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        if (folder.empty())
            continue;
        std::error_code ignored;
        // The error is ignored because the check that follows decides: a folder that already
        // exists or could be made passes, and otherwise the next one is tried.
        std::filesystem::create_directories(folder, ignored);
        if (isWritableFolder(folder))
            return folder;
    }
    return std::nullopt;
}

namespace {

// A new file named `name` in `folder`, numbered " 2", " 3" … past the names
// taken; -1 with errno set when none can be made.
int createNumbered(const std::filesystem::path& folder, const std::filesystem::path& name,
                   std::filesystem::path& target) {
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    int out = -1;
    // For take.wav the names tried are take.wav, take 2.wav, take 3.wav and so on up to 999.
    // O_EXCL makes the test and the creation one step, so an existing file is not overwritten.
    for (int number = 1; number < 1000 && out < 0; ++number) {
        std::string numbered = number == 1 ? name.string() : stem;
        if (number > 1)
            numbered.append(" ").append(std::to_string(number)).append(extension);
        target = folder / numbered;
        out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Other errors, such as a missing or read-only folder, would meet every number alike, so
        // counting stops.
        if (out < 0 && errno != EEXIST)
            break;
    }
    return out;
}

// Copies the first `size` bytes of `fd` into `out` and syncs it; 0 or the errno.
int copyBytes(int fd, int out, off_t size) {
    // In the kernel where it can; across file systems it may not.
    off_t from = 0;
    bool inKernel = true;
    std::vector<unsigned char> buffer;
    while (from < size) {
        const auto left = static_cast<std::size_t>(size - from);
        ssize_t n = -1;
        if (inKernel) {
            // The kernel advances from and leaves the position of fd alone, while out is written
            // at its own position, which starts at 0 in the new file.
            n = ::copy_file_range(fd, &from, out, nullptr, left, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                // Nothing is started over: from holds what has been copied, and the loop below
                // reads and writes at that offset in pieces of up to 1 MiB.
                inKernel = false;
                continue;
            }
        } else {
            buffer.resize(std::min<std::size_t>(left, 1 << 20));
            n = ::pread(fd, buffer.data(), buffer.size(), from);
            if (n > 0) {
                if (const int error = pwriteAll(out, buffer.data(), static_cast<std::size_t>(n), from))
                    return error;
                from += n;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break; // shorter than it was: what there is is copied
    }
    // Success is reported after the sync, so an error that shows up only when the data reaches the
    // disk is still returned.
    return ::fsync(out) != 0 ? errno : 0;
}

} // namespace

Copy copyOut(int fd, const std::vector<std::filesystem::path>& folders, const std::filesystem::path& name) {
    Copy copy;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        copy.error = errnoText(errno);
        return copy;
    }
    std::optional<std::string> lastError;
    // Folders are tried in order and the first to take the whole file wins. The size was read once
    // above, so bytes appended during the copy are not included.
    for (const auto& folder : folders) {
        if (folder.empty())
            continue;
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::filesystem::path target;
        const int out = createNumbered(folder, name, target);
        if (out < 0) {
            lastError = folder.string() + ": " + errnoText(errno);
            copy.noSpace = isNoSpace(errno);
            continue;
        }
        Fd output(out);
        if (const int error = copyBytes(fd, out, info.st_size)) {
            // A partial copy must not be left looking like a take. The next folder may be on
            // another disk, so even a lack of space does not end the loop.
            std::filesystem::remove(target, ignored);
            lastError = folder.string() + ": " + errnoText(error);
            copy.noSpace = isNoSpace(error);
            continue;
        }
        syncFolder(folder);
        copy.path = target;
        copy.error.reset();
        copy.noSpace = false;
        return copy;
    }
    // Text and noSpace both describe the last folder that failed; the fallback text is for a list
    // with no usable entry.
    copy.error = lastError.value_or("there is no folder to copy it to");
    return copy;
}

bool isFragmented(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return false;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return false;
    bool fragmented = false;
    // A moof at the top level proves fragments. An mvex inside the moov announces them, which also
    // catches a take cut off before its first one. The walk stops at the first sign, and a file
    // that cannot be read counts as not fragmented.
    forEachBox(file.fd, 0, info.st_size, [&](const std::string& type, std::int64_t begin, std::int64_t end) {
        if (type == "moof")
            fragmented = true;
        else if (type == "moov")
            forEachBox(file.fd, begin, end, [&](const std::string& inner, std::int64_t, std::int64_t) {
                fragmented = fragmented || inner == "mvex";
                return fragmented;
            });
        return fragmented;
    });
    return fragmented;
}

Outcome finishFragmentedMp4(const std::filesystem::path& path, const Metadata& metadata,
                            std::optional<std::int64_t> encodedSamples) {
    // An ordinary file needs no remux, so calling this again on a finished take merely measures
    // it.
    if (!isFragmented(path))
        return probe(path);

    Outcome outcome;
    Remux r;
    if (!r.packet || !r.held) {
        outcome.error = "out of memory";
        return outcome;
    }
    if (const int status = r.openInput(path); status < 0) {
        outcome.error = "the file cannot be read (" + avText(status) + ")";
        return outcome;
    }

    const auto created = createTemporaryBeside(path);
    if (!created) {
        outcome.error = errnoText(errno);
        outcome.noSpace = isNoSpace(errno);
        return outcome;
    }
    // Stays open beside the handle FFmpeg opens on the same path, so that the file can be synced
    // after FFmpeg has closed its own.
    Fd temp(created->fd);
    const std::filesystem::path& tempPath = created->path;
    auto dropTemp = [&] {
        std::error_code ignored;
        std::filesystem::remove(tempPath, ignored);
    };
    auto fail = [&](RemuxFailure failure) {
        dropTemp();
        Outcome failed;
        failed.error = std::move(failure.reason);
        // Steps that give no status leave averror at 0, and noSpace is then false whatever the
        // text says.
        failed.noSpace = failure.averror < 0 && isNoSpace(AVUNERROR(failure.averror));
        return failed;
    };
    auto failErrno = [&] {
        // Saved first, because removing the temporary file in fail can overwrite errno.
        const int error = errno;
        return fail({errnoText(error), AVERROR(error)});
    };

    if (auto failure = r.openOutput(tempPath, metadata))
        return fail(std::move(*failure));
    if (auto failure = r.copyAllButLast())
        return fail(std::move(*failure));
    if (!r.holding) {
        // Not a single packet: nothing to keep, and the original stays as it is.
        dropTemp();
        // Neither an error nor a length is set, which tells this case from a failure.
        return outcome;
    }
    const std::int64_t end = r.endLast(encodedSamples);
    // The order is fixed: the chapters need the end of the last packet, and the trailer, written
    // in the next step, needs the chapters.
    if (auto failure = r.addChapters(metadata, path.stem().string(), end))
        return fail(std::move(*failure));
    if (auto failure = r.writeLastAndClose())
        return fail(std::move(*failure));
    // The contents must be on disk before the name points to them; otherwise a crash after the
    // rename could leave the take's name on an incomplete file. FFmpeg has closed its handle by
    // now, so its buffers are already written out.
    if (::fsync(temp.fd) != 0)
        return failErrno();
    if (::rename(tempPath.c_str(), path.c_str()) != 0)
        return failErrno();
    syncFolder(path.parent_path());
    // An end of 144000 in a time base of 1/48000 is 3 seconds. Audio shorter than the priming
    // would end below zero and counts as 0.
    outcome.seconds = std::max(0.0, static_cast<double>(end) * av_q2d(r.input->time_base));
    return outcome;
}

std::optional<WavLayout> readWavLayout(int fd) {
    unsigned char head[12];
    if (!preadAll(fd, head, sizeof head, 0))
        return std::nullopt;
    if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WavLayout layout;
    bool haveFormat = false;
    std::int64_t at = 12;
    // The header is a few chunks long; anything past 1 MiB is not ours.
    while (at < (1 << 20)) {
        unsigned char chunk[8];
        if (!preadAll(fd, chunk, sizeof chunk, at))
            return std::nullopt;
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            // The format has to come before the data, because later steps divide by its blockAlign
            // and sampleRate. The offset stored is that of the chunk's header, not of its first
            // sample.
            if (!haveFormat)
                return std::nullopt;
            layout.dataOffset = at;
            return layout;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char format[14];
            if (size < 14 || !preadAll(fd, format, sizeof format, at + 8))
                return std::nullopt;
            // In a fmt chunk the sample rate is at byte 4 and the bytes per frame at byte 12, so
            // 14 bytes are enough. Stereo in 16 bits has a blockAlign of 4.
            layout.sampleRate = static_cast<int>(le32(format + 4));
            layout.blockAlign = format[12] | format[13] << 8;
            if (layout.blockAlign <= 0 || layout.sampleRate <= 0)
                return std::nullopt;
            haveFormat = true;
        } else if (std::memcmp(chunk, "JUNK", 4) == 0 || std::memcmp(chunk, "ds64", 4) == 0) {
            // A ds64 chunk needs 28 bytes of content. Without a place that large, junkOffset is
            // not set and sizes past the limit cannot be recorded.
            if (size >= 28)
                layout.junkOffset = at;
        }
        // Chunks start at even offsets: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + static_cast<std::int64_t>(size) + (size & 1);
    }
    return std::nullopt;
}

int writeWavSizes(int fd, const WavLayout& layout, std::uint64_t fileBytes, std::uint64_t riffLimit) {
    if (fileBytes < static_cast<std::uint64_t>(layout.dataStart()))
        return EINVAL;
    std::uint64_t dataBytes = fileBytes - static_cast<std::uint64_t>(layout.dataStart());
    // Counts everything after the header as audio, less an unfinished frame at the end: 1007 bytes
    // with a blockAlign of 4 give 1004.
    dataBytes -= dataBytes % static_cast<std::uint64_t>(layout.blockAlign);
    return writeWavChunkSizes(fd, layout, fileBytes, dataBytes, riffLimit);
}

int writeWavChunkSizes(int fd, const WavLayout& layout, std::uint64_t fileBytes, std::uint64_t dataBytes,
                       std::uint64_t riffLimit) {
    if (fileBytes < static_cast<std::uint64_t>(layout.dataStart()) + dataBytes)
        return EINVAL;
    // The RIFF size leaves out its own eight bytes, the id and the size field.
    const std::uint64_t riffBytes = fileBytes - 8;
    unsigned char riff[8];
    unsigned char dataSize[4];
    // The limit chooses the form. It must fit in 32 bits, because the sizes are narrowed to that
    // in this branch.
    if (riffBytes <= riffLimit) {
        std::copy_n("RIFF", 4, riff);
        putLe32(riff + 4, static_cast<std::uint32_t>(riffBytes));
        putLe32(dataSize, static_cast<std::uint32_t>(dataBytes));
    } else {
        if (layout.junkOffset < 0)
            return EFBIG;
        // RF64: the 32-bit sizes say "see ds64", which holds the real ones.
        unsigned char ds64[36];
        std::copy_n("ds64", 4, ds64);
        // The content is 28 bytes: the RIFF size, the data size and the frame count at 8 bytes
        // each, then a 4-byte table length of 0. With the id and the size field that makes 36.
        putLe32(ds64 + 4, 28);
        putLe64(ds64 + 8, riffBytes);
        putLe64(ds64 + 16, dataBytes);
        putLe64(ds64 + 24, dataBytes / static_cast<std::uint64_t>(layout.blockAlign));
        putLe32(ds64 + 32, 0);
        if (int error = pwriteAll(fd, ds64, sizeof ds64, layout.junkOffset))
            return error;
        std::copy_n("RF64", 4, riff);
        putLe32(riff + 4, 0xFFFFFFFFu);
        putLe32(dataSize, 0xFFFFFFFFu);
    }
    // The first four bytes of the file go last, after the sizes they depend on. If a write fails
    // before that, the file does not yet claim to be RF64 without a ds64 chunk to back it.
    if (int error = pwriteAll(fd, dataSize, sizeof dataSize, layout.dataOffset + 4))
        return error;
    return pwriteAll(fd, riff, sizeof riff, 0);
}

std::optional<std::uint64_t> wavAudioBytes(int fd, const WavLayout& layout) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < layout.dataStart())
        return std::nullopt;
    const auto align = static_cast<std::uint64_t>(layout.blockAlign);
    const std::uint64_t inFile =
        static_cast<std::uint64_t>(info.st_size - layout.dataStart()) / align * align;
    // The size the header holds (the ds64 one in the RF64 form) is the audio's
    // only when the chunks a finished take has follow right after it; while a
    // take records, it lags behind the audio.
    unsigned char size[4];
    if (!preadAll(fd, size, sizeof size, layout.dataOffset + 4))
        return std::nullopt;
    std::uint64_t recorded = le32(size);
    unsigned char ds64Data[8];
    // All ones in the 32-bit field point to the ds64 chunk, where the data size follows the 8-byte
    // header and the 8-byte RIFF size, hence the 16.
    if (recorded == 0xFFFFFFFFu && layout.junkOffset >= 0 &&
        preadAll(fd, ds64Data, sizeof ds64Data, layout.junkOffset + 16))
        recorded = le64(ds64Data);
    const std::uint64_t next = static_cast<std::uint64_t>(layout.dataStart()) + recorded + (recorded & 1);
    unsigned char id[4];
    // With the audio starting at 44, a recorded size of 1000 and a file of 1200 bytes, an id "cue
    // " at 1044 gives 1000. Without it, the 1156 bytes up to the end count as audio, rounded down
    // to whole frames. This keeps markers added earlier from being taken for sound.
    if (recorded > 0 && recorded <= inFile && preadAll(fd, id, sizeof id, static_cast<off_t>(next)) &&
        std::memcmp(id, "cue ", 4) == 0)
        return recorded / align * align;
    return inFile;
}

int appendWavMarkers(int fd, const WavLayout& layout, const MarkerFrames& markers, std::uint64_t riffLimit) {
    const std::optional<std::uint64_t> audioBytes = wavAudioBytes(fd, layout);
    if (!audioBytes)
        return EINVAL;
    const std::uint64_t frames = *audioBytes / static_cast<std::uint64_t>(layout.blockAlign);
    const std::vector<unsigned char> bytes =
        WavCues::chunks(WavCues::forMarkers(markers, markerFrameRate, layout.sampleRate, frames));
    // With no marker to write the file is not touched, not even chunks from an earlier call.
    if (bytes.empty())
        return 0;
    // The data chunk's pad byte, when it is odd, comes before the chunks after it.
    const auto audioEnd = static_cast<off_t>(static_cast<std::uint64_t>(layout.dataStart()) + *audioBytes);
    const off_t cuesAt = audioEnd + static_cast<off_t>(*audioBytes & 1);
    const unsigned char pad = 0;
    // Cuts off an unfinished frame and any earlier chunks, so markers written again replace the
    // old ones. With 999 bytes of audio from 44 on, the cut is at 1043, the pad byte goes there
    // and the chunks start at 1044.
    int error = ::ftruncate(fd, audioEnd) != 0 ? errno : 0;
    if (!error && cuesAt > audioEnd)
        error = pwriteAll(fd, &pad, 1, audioEnd);
    if (!error)
        error = pwriteAll(fd, bytes.data(), bytes.size(), cuesAt);
    // The sizes change after the chunks are in place, so the header does not announce bytes that
    // are not there yet.
    if (!error)
        error = writeWavChunkSizes(fd, layout, static_cast<std::uint64_t>(cuesAt) + bytes.size(), *audioBytes,
                                   riffLimit);
    if (error) {
        // Back to the audio alone: a chunk cut short would be read as one.
        if (::ftruncate(fd, audioEnd) == 0)
            writeWavChunkSizes(fd, layout, static_cast<std::uint64_t>(audioEnd), *audioBytes, riffLimit);
    }
    return error;
}

Outcome repairWav(const std::filesystem::path& path, const MarkerFrames& markers, std::uint64_t riffLimit) {
    Outcome outcome;
    Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.fd < 0) {
        outcome.error = errnoText(errno);
        return outcome;
    }
    const auto layout = readWavLayout(file.fd);
    const auto audioBytes = layout ? wavAudioBytes(file.fd, *layout) : std::nullopt;
    if (!layout || !audioBytes) {
        outcome.error = "the file has no readable header";
        return outcome;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        outcome.error = errnoText(errno);
        return outcome;
    }
    const auto frames =
        static_cast<std::int64_t>(*audioBytes / static_cast<std::uint64_t>(layout->blockAlign));
    // A take without a single whole frame gives neither an error nor a length, and its file stays
    // unchanged.
    if (frames <= 0)
        return outcome;
    // The sizes are mended before the markers are added, so the audio is readable even if
    // appending fails. The whole file size goes in, which keeps chunks after the audio within the
    // RIFF size.
    int error = writeWavChunkSizes(file.fd, *layout, static_cast<std::uint64_t>(info.st_size), *audioBytes,
                                   riffLimit);
    if (!error && !markers.empty())
        error = appendWavMarkers(file.fd, *layout, markers, riffLimit);
    // One sync at the end covers both the sizes and the markers.
    if (!error && ::fsync(file.fd) != 0)
        error = errno;
    if (error) {
        outcome.error = errnoText(error);
        outcome.noSpace = isNoSpace(error);
        return outcome;
    }
    // 96000 frames at 48000 per second are 2 seconds.
    outcome.seconds = static_cast<double>(frames) / layout->sampleRate;
    return outcome;
}

} // namespace mavolin::TakeFile
