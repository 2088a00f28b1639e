#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

// Runs `body` in a forked child that has dropped root's privileges (to the
// user "nobody") when it had them, so that permission checks apply as they
// do to a user; returns the text the body returned, or why it could not run.
std::string inUnprivilegedChild(const std::function<std::string()>& body);

} // namespace mavolin::testing
