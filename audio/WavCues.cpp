/*
 * Turns marker positions into the bytes that follow a WAVE file's audio. forMarkers rescales and
 * names the markers, then chunks serialises the resulting cues into one vector. Point ids tie the
 * two chunks together: both loops number the cues from 1 in the same order.
 */
#include "audio/WavCues.h"

#include "audio/TakeFile.h"

#include <limits>

namespace mavolin::WavCues {

namespace {

void putId(std::vector<unsigned char>& out, const char (&id)[5]) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(id[i]));
}

// Shifting gives little-endian bytes on any host: 0x01020304 becomes 04 03 02 01.
void putLe32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void setLe32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

} // namespace

std::vector<unsigned char> chunks(const std::vector<Cue>& cues) {
    std::vector<unsigned char> out;
    if (cues.empty())
        return out;
    putId(out, "cue ");
    // The count plus 24 bytes per point: two cues give 52. The sum is even for any count, so no
    // pad follows.
    putLe32(out, static_cast<std::uint32_t>(4 + 24 * cues.size()));
    putLe32(out, static_cast<std::uint32_t>(cues.size()));
    for (std::size_t i = 0; i < cues.size(); ++i) {
        putLe32(out, static_cast<std::uint32_t>(i + 1)); // dwName: the point's id
        putLe32(out, cues[i].sampleOffset);              // dwPosition: no playlist, so the offset
        putId(out, "data");                              // fccChunk
        putLe32(out, 0);                                 // dwChunkStart
        putLe32(out, 0);                                 // dwBlockStart
        putLe32(out, cues[i].sampleOffset);              // dwSampleOffset
    }
    const std::size_t list = out.size();
    putId(out, "LIST");
    putLe32(out, 0); // set below
    putId(out, "adtl");
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const std::string& text = cues[i].label;
        // Id, text and terminator: "Marker 1" gives 4 + 8 + 1 = 13, which is odd and so gets a
        // pad.
        const auto size = static_cast<std::uint32_t>(4 + text.size() + 1);
        putId(out, "labl");
        putLe32(out, size);
        putLe32(out, static_cast<std::uint32_t>(i + 1));
        for (char c : text)
            out.push_back(static_cast<unsigned char>(c));
        out.push_back(0);
        if (size % 2 != 0)
            out.push_back(0); // pad byte, outside the chunk's size
    }
    // Leaves out LIST's own id and size but counts the pads: a lone "Marker 1" gives 4 + 8 + 13 +
    // 1 = 26.
    setLe32(out, list + 4, static_cast<std::uint32_t>(out.size() - list - 8));
    return out;
}

std::vector<Cue> forMarkers(const std::vector<std::int64_t>& markers, int markerRate, int sampleRate,
                            std::uint64_t frames) {
    std::vector<Cue> cues;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        // Keeps the product below within half the 64-bit range, so adding half a rate cannot
        // overflow. The sampleRate test must precede the division by it.
        if (markers[i] < 0 || markerRate <= 0 || sampleRate <= 0 ||
            markers[i] > std::numeric_limits<std::int64_t>::max() / 2 / sampleRate)
            continue;
        // Rounded to the nearest frame of the file's rate; a marker at the very end stays.
        const auto at = static_cast<std::uint64_t>((markers[i] * sampleRate + markerRate / 2) / markerRate);
        if (at > frames || at > std::numeric_limits<std::uint32_t>::max())
            continue;
        // Numbered by input position: if the first marker is dropped, the second is still "Marker
        // 2", though chunks gives it id 1.
        cues.push_back({static_cast<std::uint32_t>(at), TakeFile::markerName(i + 1)});
    }
    return cues;
}

} // namespace mavolin::WavCues
