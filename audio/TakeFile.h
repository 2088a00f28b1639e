#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mavolin::TakeFile {

// Turning a take's file, as it lies on disk while recording (or after a crash),
// into an ordinary finished file. Used by the writer when a take ends and by
// the recovery of takes that never ended. Plain file work, any thread.

// Where a take's markers were set, in the order set: frames from the start of
// the file at the mixer's rate (markerFrameRate), whatever the file's own rate.
using MarkerFrames = std::vector<std::int64_t>;
inline constexpr int markerFrameRate = 48000;

// "Marker N" for the marker numbered `number` (from 1).
std::string markerName(std::size_t number);

// What the finished .m4a carries.
struct Metadata {
    std::string title;
    std::optional<std::string> comment; // already trimmed; absent: no comment atom
    // Chapters when any: the first, named after the take, from 0 to the first
    // marker, then "Marker N" from each marker on. Markers at or past the end are dropped.
    MarkerFrames markers;
};

struct Outcome {
    // Seconds of audio in the finished file; 0 when it held no audio.
    double seconds = 0;
    // Why the file could not be finished; the file on disk is then unchanged.
    std::optional<std::string> error;
    // The error was a full disk (or quota): finishing may work once there is room.
    bool noSpace = false;
};

// Whether an errno value means that the disk or the user's quota is full.
bool isNoSpace(int error);

// The AAC encoder's priming: the first 1024 samples the decoder drops, which
// only an edit list can say. Fragments carry no edit list.
inline constexpr std::int64_t aacPrimingSamples = 1024;

// A copy that is renamed over a take's file once complete is made beside it
// as ".NAME.XXXXXX.EXT" (EXT being the take's own extension): hidden, on the
// same file system, and this many bytes longer than the take's name. A take's
// name leaves room for it.
constexpr std::size_t temporaryNameExtraBytes(std::size_t extensionBytes) {
    return 1 + 1 + 6 + extensionBytes;
}

struct TemporaryFile {
    int fd = -1; // open for reading and writing; the caller closes it
    std::filesystem::path path;
};

// Creates such a copy's file, empty and exclusively, with the mode of any new
// file (0666 less the umask, or the folder's default ACL). Absent with errno
// set when it cannot be created.
std::optional<TemporaryFile> createTemporaryBeside(const std::filesystem::path& file);

// Whether candidate is named as createTemporaryBeside names the copies of file.
bool isTemporaryOf(const std::filesystem::path& candidate, const std::filesystem::path& file);

// Whether the .m4a at path is still in its fragmented recording form.
bool isFragmented(const std::filesystem::path& path);

// Copies the fragments of a recording .m4a into an ordinary one beside it,
// moving the packets back by the encoder's priming so that the edit list
// hides it again, sets the metadata afresh (the markers as chapters), syncs it
// and renames it over the original. An .m4a that is already ordinary is left as it is (its length is
// reported). A file without a single packet is left alone with seconds = 0.
//
// Fragments lose how short the encoder's last packet was; encodedSamples (the
// sum of the encoder's packet durations, priming included) gives it back, so
// that the edit list ends where an ordinary write would have ended it. A
// recovery does not know it and keeps the last packet whole.
Outcome finishFragmentedMp4(const std::filesystem::path& path, const Metadata& metadata,
                            std::optional<std::int64_t> encodedSamples = std::nullopt);

// The byte offsets of a WAVE header written by the muxer with space reserved
// for RF64 (a JUNK chunk where ds64 goes).
struct WavLayout {
    std::int64_t junkOffset = -1; // of the reserved chunk's id; -1 when there is none
    std::int64_t dataOffset = 0;  // of the data chunk's id
    int blockAlign = 1;           // bytes per frame
    int sampleRate = 0;

    std::int64_t dataStart() const { return dataOffset + 8; }
};

// Reads the header of the WAVE (or RF64) file open at fd.
std::optional<WavLayout> readWavLayout(int fd);

// The RIFF size rule: past this many bytes after the first 8, the header takes
// the RF64 form with a ds64 chunk. Tests pass a smaller limit.
inline constexpr std::uint64_t riffSizeLimit = 0xFFFFFFFFull;

// Writes the sizes for a file of fileBytes into the header in place (pwrite),
// in the RF64 form once the file passes riffLimit. Returns errno, or 0.
int writeWavSizes(int fd, const WavLayout& layout, std::uint64_t fileBytes,
                  std::uint64_t riffLimit = riffSizeLimit);
// The same for a file whose data chunk holds dataBytes and is followed by
// other chunks up to fileBytes.
int writeWavChunkSizes(int fd, const WavLayout& layout, std::uint64_t fileBytes, std::uint64_t dataBytes,
                       std::uint64_t riffLimit = riffSizeLimit);

// The bytes of whole frames in the data chunk of the WAVE file open at fd: up
// to the chunks a finished take has after it (cues), else to the file's end.
std::optional<std::uint64_t> wavAudioBytes(int fd, const WavLayout& layout);

// Puts the markers after the audio of the WAVE file open at fd as a "cue "
// chunk with "LIST"/"adtl" labels (see WavCues.h), cutting off whatever
// followed the audio first (a part of a frame, the cues of an earlier try),
// and rewrites the sizes. No markers within the audio: nothing changes.
// Returns errno, or 0; a failure leaves the file as it was without cues.
int appendWavMarkers(int fd, const WavLayout& layout, const MarkerFrames& markers,
                     std::uint64_t riffLimit = riffSizeLimit);

// Makes the header of a WAVE file cut short agree with the audio it holds,
// puts the markers in (those past its end are dropped) and syncs it.
// seconds = 0 when it holds no whole frame.
Outcome repairWav(const std::filesystem::path& path, const MarkerFrames& markers = {},
                  std::uint64_t riffLimit = riffSizeLimit);

// Cuts a fragmented .m4a open at fd back to its last complete fragment (a
// whole moof box with the whole mdat after it), so that every second its
// boxes claim can be decoded. Answers the bytes cut off, or -errno.
std::int64_t trimToCompleteFragments(int fd);

// Where the file open at fd is linked now: `planned` while it is there, else
// where it was moved to, else absent (it was removed, with its folder or alone).
std::optional<std::filesystem::path> linkedPath(int fd, const std::filesystem::path& planned);

// Whether files can be made in folder (it exists and may be written).
bool isWritableFolder(const std::filesystem::path& folder);

// The first of the folders that exists or can be made again, and can be written.
std::optional<std::filesystem::path> writableFolder(const std::vector<std::filesystem::path>& folders);

struct Copy {
    std::filesystem::path path;       // the new file, when made
    std::optional<std::string> error; // why no folder took it
    bool noSpace = false;
};

// Copies the whole file open at fd (which may be removed already: its open
// descriptor still reads it) into the first of the folders that takes it,
// under `name` or, when that is taken, "STEM 2.EXT", "STEM 3.EXT" …, created
// exclusively and synced. A folder that is gone is made again first.
Copy copyOut(int fd, const std::vector<std::filesystem::path>& folders, const std::filesystem::path& name);

// "No space left on device" style text for an errno value.
std::string errnoText(int error);

} // namespace mavolin::TakeFile
