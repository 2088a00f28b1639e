#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mavolin::WavCues {

// Markers in a WAVE file, as audio editors read them: a "cue " chunk with one
// point per marker (ids 1…N) and a "LIST" chunk of type "adtl" with one "labl"
// per point. Both go after the data chunk; every chunk is padded to an even
// length. Plain bytes, no file work (TakeFile::appendWavMarkers writes them).
struct Cue {
    std::uint32_t sampleOffset = 0; // frames from the start of the data chunk, at the file's rate
    std::string label;
};

// The two chunks for these cues, in order; empty for none.
std::vector<unsigned char> chunks(const std::vector<Cue>& cues);

// Cues for markers given at markerRate, at the file's sampleRate, named
// "Marker N" in their order; those past `frames` (the audio's length
// at the file's rate) and those a 32-bit offset cannot reach are dropped.
std::vector<Cue> forMarkers(const std::vector<std::int64_t>& markers, int markerRate, int sampleRate,
                            std::uint64_t frames);

} // namespace mavolin::WavCues
