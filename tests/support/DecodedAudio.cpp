/*
 * Decodes audio files through FFmpeg into one float vector per channel, and measures tones, levels
 * and gaps in such vectors. Chapters also come from FFmpeg, while WAV chunks are parsed from raw
 * bytes, with one cue parser serving both whole files and bare chunk lists. The rest controls a
 * test's surroundings: umask, temporary folder and a forked child without root rights. Failures
 * come back as empty or zero results or as a message string.
 */
#include "tests/support/DecodedAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mavolin::testing {

namespace {

// Owns the FFmpeg objects of one decode, so each early return in decodeFile releases them. The
// free functions accept null pointers, so a partly filled set is fine.
struct Handles {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Handles() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// Grows each channel by the frame's length and lets the converter write straight into the new
// tail. Input and output rates are equal, so the frame count stays the same.
void appendFrame(DecodedAudio& audio, Handles& h) {
    const int frames = h.frame->nb_samples;
    std::vector<float*> planes;
    for (auto& channel : audio.samples) {
        channel.resize(channel.size() + static_cast<std::size_t>(frames));
        // Taken after the resize, which may move the buffer.
        planes.push_back(channel.data() + channel.size() - frames);
    }
    swr_convert(h.swr, reinterpret_cast<std::uint8_t**>(planes.data()), frames,
                const_cast<const std::uint8_t**>(h.frame->extended_data), frames);
}

} // namespace

// Gives nullopt when the file, its audio stream, the decoder or the converter cannot be set up.
// Packets the decoder rejects are skipped, so a damaged file can still return, with fewer samples.
std::optional<DecodedAudio> decodeFile(const std::filesystem::path& path) {
    Handles h;
    if (avformat_open_input(&h.format, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    if (avformat_find_stream_info(h.format, nullptr) < 0)
        return std::nullopt;
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(h.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || !decoder)
        return std::nullopt;
    h.codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(h.codec, h.format->streams[index]->codecpar);
    if (avcodec_open2(h.codec, decoder, nullptr) < 0)
        return std::nullopt;

    DecodedAudio audio;
    audio.container = h.format->iformat->name;
    audio.codec = decoder->name;
    audio.sampleRate = h.codec->sample_rate;
    audio.channels = h.codec->ch_layout.nb_channels;
    audio.samples.resize(static_cast<std::size_t>(audio.channels));
    const AVDictionaryEntry* tag = nullptr;
    // Each lookup resumes after the entry passed in and null ends the walk. Only the container's
    // tags are read, not the stream's.
    while ((tag = av_dict_get(h.format->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)))
        audio.tags[tag->key] = tag->value;

    // Samples converted 1:1 to float planar, no resampling.
    if (swr_alloc_set_opts2(&h.swr, &h.codec->ch_layout, AV_SAMPLE_FMT_FLTP, audio.sampleRate,
                            &h.codec->ch_layout, h.codec->sample_fmt, audio.sampleRate, 0, nullptr) < 0 ||
        swr_init(h.swr) < 0)
        return std::nullopt;

    // One packet may yield several frames or none, so this empties the decoder until it wants more
    // input.
    auto receive = [&] {
        while (avcodec_receive_frame(h.codec, h.frame) >= 0) {
            appendFrame(audio, h);
            av_frame_unref(h.frame);
        }
    };
    while (av_read_frame(h.format, h.packet) >= 0) {
        if (h.packet->stream_index == index && avcodec_send_packet(h.codec, h.packet) >= 0)
            receive();
        av_packet_unref(h.packet);
    }
    // A null packet starts draining: frames the decoder held back come out only now.
    avcodec_send_packet(h.codec, nullptr);
    receive();

    // Taken before the trim below, so it keeps the full decoded length.
    audio.decodedFrames = audio.frames();
    const AVStream* stream = h.format->streams[index];
    if (stream->duration > 0) {
        // The duration in sample frames: 1500 ticks of 1/1000 s at 48000 Hz are 72000. Longer
        // channels lose their tail; shorter ones are not padded.
        const auto declared =
            av_rescale_q(stream->duration, stream->time_base, AVRational{1, audio.sampleRate});
        for (auto& channel : audio.samples)
            if (static_cast<std::int64_t>(channel.size()) > declared)
                channel.resize(static_cast<std::size_t>(declared));
    }
    return audio;
}

// Estimates the frequency from sign changes, with zero counted as positive. Fewer than three
// crossings, less than one full period, give 0.
double toneFrequency(const std::vector<float>& samples, int sampleRate, std::size_t begin, std::size_t end) {
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end && i < samples.size(); ++i) {
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 3)
        return 0.0;
    // N crossings span N - 1 half periods. At 48000 Hz, five crossings over 96 samples give 4 / 2
    // * 48000 / 96 = 1000 Hz.
    return (crossings - 1) / 2.0 * sampleRate / static_cast<double>(last - first);
}

// A sine's mean square is half its squared peak, hence the factor 2: a peak of 0.5 has mean square
// 0.125 and returns 0.5. Noise and offset count too.
double toneAmplitude(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end && i < samples.size(); ++i, ++n)
        sum += static_cast<double>(samples[i]) * samples[i];
    return n ? std::sqrt(2.0 * sum / static_cast<double>(n)) : 0.0;
}

// Unlike toneAmplitude, this does not clamp the range: end must not exceed x.size().
double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i)
        sum += double(x[i]) * x[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

namespace {
// The complex amplitude of one frequency over [begin, begin + n), and the energy there.
struct Bin {
    double re = 0, im = 0, energy = 0;
};
// Correlates the window with a cosine and a sine whose phase starts at begin. A sine of amplitude
// A over whole periods gives a magnitude of A * n / 2 and an energy of A * A * n / 2.
Bin binOf(const std::vector<float>& x, std::size_t begin, std::size_t n, double frequency, int sampleRate) {
    const double w = 2.0 * M_PI * frequency / sampleRate;
    Bin bin;
    for (std::size_t i = 0; i < n && begin + i < x.size(); ++i) {
        const double v = x[begin + i];
        bin.re += v * std::cos(w * double(i));
        bin.im -= v * std::sin(w * double(i));
        bin.energy += v * v;
    }
    return bin;
}
} // namespace

// The part of the window's energy at this frequency, 1 for a pure tone over whole periods. With
// amplitude 0.5 and n = 4800 the magnitude is 1200 and the energy 600: 2 * 1440000 / (4800 * 600)
// = 1. Silence gives 0.
double energyShare(const std::vector<float>& x, std::size_t begin, std::size_t n, double frequency,
                   int sampleRate) {
    const Bin bin = binOf(x, begin, n, frequency, sampleRate);
    return bin.energy > 0 ? 2.0 * (bin.re * bin.re + bin.im * bin.im) / (double(n) * bin.energy) : 0.0;
}

double toneLevel(const std::vector<float>& x, std::size_t begin, std::size_t n, double frequency,
                 int sampleRate) {
    const Bin bin = binOf(x, begin, n, frequency, sampleRate);
    return n ? 2.0 * std::sqrt(bin.re * bin.re + bin.im * bin.im) / double(n) : 0.0;
}

// Scores adjacent 100 ms windows by their weakest tone, so a window missing one of the tones
// scores low however strong the others are. If no window fits or scores above zero, the result is
// the one at begin with share 0.
ToneWindow bestWindow(const std::vector<float>& x, int sampleRate, std::size_t begin, std::size_t end,
                      std::initializer_list<double> tones) {
    const std::size_t window = std::size_t(sampleRate) / 10;
    end = std::min(end, x.size());
    ToneWindow best{begin, window, 0.0};
    for (std::size_t at = begin; at + window <= end; at += window) {
        double weakest = 1.0;
        for (double tone : tones)
            weakest = std::min(weakest, energyShare(x, at, window, tone, sampleRate));
        if (weakest > best.share)
            best = {at, window, weakest};
    }
    return best;
}

// Looks for runs of exact zeros. A tone may touch zero briefly, so eight in a row pass and the
// ninth fails.
bool gapless(const std::vector<float>& x, std::size_t begin, std::size_t n) {
    std::size_t zeros = 0;
    for (std::size_t i = begin; i < begin + n && i < x.size(); ++i) {
        zeros = x[i] == 0.0f ? zeros + 1 : 0;
        if (zeros > 8)
            return false;
    }
    return true;
}

// A file that cannot be opened gives the same empty list as one without chapters.
std::vector<Chapter> readChapters(const std::filesystem::path& path) {
    std::vector<Chapter> chapters;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return chapters;
    for (unsigned i = 0; i < in->nb_chapters; ++i) {
        const AVChapter* c = in->chapters[i];
        const AVDictionaryEntry* title = av_dict_get(c->metadata, "title", nullptr, 0);
        // Ticks times the time base give seconds: 1500 at 1/1000 is 1.5.
        chapters.push_back({double(c->start) * av_q2d(c->time_base), double(c->end) * av_q2d(c->time_base),
                            title ? title->value : ""});
    }
    avformat_close_input(&in);
    return chapters;
}

namespace {

// Reads from the highest byte down, so the bytes 10 02 (hex) give 0x0210. Reading past the end
// throws, through at().
std::uint64_t littleEndian(const std::vector<unsigned char>& bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return v;
}

// The cue points and labels of the chunks in [at, end); false when they do not add up.
bool readCues(const std::vector<unsigned char>& bytes, std::size_t at, std::size_t end,
              std::vector<CuePoint>& cues, std::vector<std::string>* ids) {
    // Labels are gathered first and matched after the loop, so their list may stand before or
    // after the cue chunk.
    std::map<std::uint32_t, std::string> labels;
    while (at < end) {
        if (at + 8 > end || at % 2 != 0)
            return false;
        const std::string id(bytes.begin() + long(at), bytes.begin() + long(at) + 4);
        const auto size = static_cast<std::size_t>(littleEndian(bytes, at + 4, 4));
        if (at + 8 + size > end)
            return false;
        if (ids)
            ids->push_back(id);
        if (id == "cue ") {
            const auto count = static_cast<std::size_t>(littleEndian(bytes, at + 8, 4));
            // A four-byte count, then 24 bytes per point: two points need a size of 52.
            if (size != 4 + 24 * count)
                return false;
            for (std::size_t i = 0; i < count; ++i) {
                // Skips the eight-byte chunk header and the count. The id opens the point and the
                // sample offset is its last field, at byte 20.
                const std::size_t point = at + 12 + 24 * i;
                cues.push_back({static_cast<std::uint32_t>(littleEndian(bytes, point, 4)),
                                static_cast<std::uint32_t>(littleEndian(bytes, point + 20, 4)),
                                {}});
            }
        } else if (id == "LIST" && size >= 4 &&
                   std::string(bytes.begin() + long(at) + 8, bytes.begin() + long(at) + 12) == "adtl") {
            for (std::size_t sub = at + 12; sub < at + 8 + size;) {
                const auto subSize = static_cast<std::size_t>(littleEndian(bytes, sub + 4, 4));
                // The smallest payload is a four-byte cue id and a terminating zero. A label
                // "Intro" has size 4 + 5 + 1 = 10, and its text runs from sub + 12 up to sub + 17.
                if (sub + 8 + subSize > at + 8 + size || subSize < 5 || bytes.at(sub + 8 + subSize - 1) != 0)
                    return false;
                if (std::string(bytes.begin() + long(sub), bytes.begin() + long(sub) + 4) == "labl")
                    labels[static_cast<std::uint32_t>(littleEndian(bytes, sub + 8, 4))] = std::string(
                        bytes.begin() + long(sub) + 12, bytes.begin() + long(sub + 8 + subSize - 1));
                // Odd sizes are followed by a pad byte that the size leaves out: size 11 advances
                // 20 bytes.
                sub += 8 + subSize + (subSize & 1);
            }
        }
        at += 8 + size + (size & 1);
    }
    for (CuePoint& cue : cues) {
        auto label = labels.find(cue.id);
        if (label != labels.end()) {
            cue.label = label->second;
            // Used labels are removed, so whatever remains names no cue and fails the check below.
            labels.erase(label);
        }
    }
    return at == end && labels.empty();
}

} // namespace

// Expects bare chunks without a RIFF header; empty input gives an empty list.
std::optional<std::vector<CuePoint>> parseCueChunks(const std::vector<unsigned char>& bytes) {
    std::vector<CuePoint> cues;
    if (!readCues(bytes, 0, bytes.size(), cues, nullptr))
        return std::nullopt;
    return cues;
}

std::optional<WavChunks> readWavChunks(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    if (bytes.size() < 12)
        return std::nullopt;
    const std::string form(bytes.begin(), bytes.begin() + 4);
    std::uint64_t riffSize = littleEndian(bytes, 4, 4);
    WavChunks chunks;
    std::size_t at = 12;
    // The header's chunks up to the data; the data's size comes from ds64 in the RF64 form.
    while (at + 8 <= bytes.size()) {
        const std::string id(bytes.begin() + long(at), bytes.begin() + long(at) + 4);
        const auto size = littleEndian(bytes, at + 4, 4);
        chunks.ids.push_back(id);
        if (id == "ds64") {
            // ds64 holds the 64-bit RIFF size, then the data size. It has to come before the data
            // chunk, whose own size field is used only in the RIFF form.
            riffSize = littleEndian(bytes, at + 8, 8);
            chunks.dataBytes = littleEndian(bytes, at + 16, 8);
        }
        if (id == "data") {
            if (form == "RIFF")
                chunks.dataBytes = size;
            // Jumps over the samples; the chunks behind them go to readCues.
            at += 8 + chunks.dataBytes + (chunks.dataBytes & 1);
            break;
        }
        at += 8 + size + (size & 1);
    }
    // The RIFF size leaves out the first eight bytes, so a 1044-byte file must declare 1036.
    if ((form != "RIFF" && form != "RF64") || riffSize + 8 != bytes.size() || at > bytes.size() ||
        !readCues(bytes, at, bytes.size(), chunks.cues, &chunks.ids))
        return std::nullopt;
    return chunks;
}

bool fileContains(const std::filesystem::path& path, const std::string& text) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
}

// umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
// whole process, other threads included.
ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    ::umask(static_cast<mode_t>(previous_));
}

// Includes the setuid, setgid and sticky bits. A failed stat gives 0, the same as a file with no
// permissions.
unsigned permissionBits(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TempFolder::TempFolder() {
    char pattern[] = "/tmp/mavolin-test-XXXXXX";
    // On failure path_ stays empty, and the destructor then does nothing.
    if (const char* made = ::mkdtemp(pattern))
        path_ = made;
}

TempFolder::~TempFolder() {
    if (path_.empty())
        return;
    std::error_code ignored;
    // A test may have taken away the folder's write permission, which removal of its entries
    // needs.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Runs body in a forked child and returns its string through a pipe. Other changes body makes in
// memory stay in the child, which leaves through _exit so that the parent's objects are not
// destroyed there too.
std::string inUnprivilegedChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        constexpr uid_t nobody = 65534;
        std::string result;
        // The user id goes last, since without root the groups can no longer be changed. A caller
        // that is not root runs body as it is.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            result = "could not drop privileges";
        else
            result = body();
        const char* data = result.data();
        std::size_t left = result.size();
        // A write may take only part of the data.
        while (left > 0) {
            const ssize_t n = ::write(pipeFds[1], data, left);
            if (n <= 0)
                break;
            data += n;
            left -= std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char chunk[512];
    ssize_t n;
    // Reads to the end before waiting: a child with more output than the pipe holds would
    // otherwise block forever. The end shows only once the parent's own write end is closed.
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0)
        result.append(chunk, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child process failed";
    return result;
}

} // namespace mavolin::testing
