#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mavolin::testing {

// A whole audio file decoded back with FFmpeg into float samples per channel,
// with the container's tags.
struct DecodedAudio {
    std::string container; // the demuxer's name, e.g. "mov,mp4,m4a,3gp,3g2,mj2" or "wav"
    std::string codec;     // "aac", "pcm_s24le"
    int sampleRate = 0;
    int channels = 0;
    // Trimmed to the length the container declares (an MPEG-4 edit list cuts
    // the encoder's padding of the last frame, which the decoder still outputs).
    std::vector<std::vector<float>> samples;
    std::size_t decodedFrames = 0; // before trimming
    std::map<std::string, std::string> tags;

    std::size_t frames() const { return samples.empty() ? 0 : samples[0].size(); }
};

std::optional<DecodedAudio> decodeFile(const std::filesystem::path& path);

// Frequency of a pure tone from its zero crossings over [begin, end).
double toneFrequency(const std::vector<float>& samples, int sampleRate, std::size_t begin, std::size_t end);
// Peak amplitude of a sine from its RMS over [begin, end).
double toneAmplitude(const std::vector<float>& samples, std::size_t begin, std::size_t end);
// Root mean square over [begin, end): 0 for an empty stretch.
double rms(const std::vector<float>& x, std::size_t begin, std::size_t end);

// Tones on a live server. A player starved of CPU underruns and leaves gaps,
// and each gap shifts the tone's phase, so a fixed stretch of a take may hold
// a tone only partly. Such takes are judged in windows of a tenth of a second
// (every tone the tests play falls on a bin there): a tone that must be there
// is shown by one window that holds it.

// Share of [begin, begin + n)'s energy at one frequency: 1 for a pure tone on a bin.
double energyShare(const std::vector<float>& x, std::size_t begin, std::size_t n, double frequency,
                   int sampleRate);
// Peak amplitude of one frequency over [begin, begin + n): exact for a tone on a bin.
double toneLevel(const std::vector<float>& x, std::size_t begin, std::size_t n, double frequency,
                 int sampleRate);

struct ToneWindow {
    std::size_t begin = 0, frames = 0;
    double share = 0; // of the weakest tone asked for
};
// The tenth-of-a-second window of [begin, end) where the weakest of `tones` is strongest.
ToneWindow bestWindow(const std::vector<float>& x, int sampleRate, std::size_t begin, std::size_t end,
                      std::initializer_list<double> tones);

// Whether [begin, begin + n) of a sum of steady tones holds no gap: an
// underrun shows as a run of exact zeros, which a sum of tones never makes.
bool gapless(const std::vector<float>& x, std::size_t begin, std::size_t n);

// The chapters of a file as the demuxer reads them (what ffprobe -show_chapters lists).
struct Chapter {
    double startSeconds = 0, endSeconds = 0;
    std::string title;
    bool operator==(const Chapter&) const = default;
};
std::vector<Chapter> readChapters(const std::filesystem::path& path);
inline void PrintTo(const Chapter& c, std::ostream* out) {
    *out << '"' << c.title << "\" " << c.startSeconds << "-" << c.endSeconds;
}

// The cue points of a WAVE (or RF64) file as an audio editor reads them: the
// "cue " chunk's points, each with its "LIST"/"adtl"/"labl" label. Absent when
// the chunks after the header do not add up: a RIFF size (or ds64 size) that
// is not the file's, a chunk that runs past the end or is not word-aligned, a
// label for no point.
struct CuePoint {
    std::uint32_t id = 0;
    std::uint32_t sampleOffset = 0;
    std::string label;
    bool operator==(const CuePoint&) const = default;
};
struct WavChunks {
    std::vector<std::string> ids; // in file order, after "RIFF"/"RF64" "WAVE"
    std::uint64_t dataBytes = 0;
    std::vector<CuePoint> cues;
};
inline void PrintTo(const CuePoint& c, std::ostream* out) {
    *out << c.id << " @" << c.sampleOffset << " \"" << c.label << '"';
}
std::optional<WavChunks> readWavChunks(const std::filesystem::path& path);
// The same for chunk bytes alone, as they follow the data chunk.
std::optional<std::vector<CuePoint>> parseCueChunks(const std::vector<unsigned char>& bytes);

// Whether the raw bytes of the file contain text (e.g. a library's version tag).
bool fileContains(const std::filesystem::path& path, const std::string& text);

// A fresh folder under /tmp, removed with everything in it (permissions
// restored first) when the test ends.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The process's umask set to `mask` while it lives, and the one before
// restored, so that the modes of files a test creates are known.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned previous_;
};

// The permission bits of the file at path (its type left out); 0 when there is none.
unsigned permissionBits(const std::filesystem::path& path);

// Runs `body` in a forked child that has dropped root's privileges (to the
// user "nobody") when it had them, so that permission checks apply as they
// do to a user; returns the text the body returned, or why it could not run.
std::string inUnprivilegedChild(const std::function<std::string()>& body);

} // namespace mavolin::testing
