#pragma once

#include "audio/FormatPreset.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace mavolin {

class AudioRecorderManager;
class SerialQueue;

// What a marker says about a take in progress.
struct TakeRecord {
    std::filesystem::path file;
    FormatPreset preset = FormatPreset::voice;
    QString title;
    QString comment;
    QString startTime;    // wall clock, ISO 8601
    std::int64_t pid = 0; // the recording process
    std::int64_t processStartTicks =
        0; // its start time (/proc/PID/stat), so a reused pid is not taken for it
    // A recovery found no room to finish it and told the user so.
    bool toldNoSpace = false;
    // The markers set so far, in frames at 48 kHz from the start of the file.
    std::vector<std::int64_t> markerFrames;
};

// A small state file beside the log that names a take while it records,
// held under an exclusive lock for as long as this object lives. If the
// process dies, the kernel drops the lock and the marker stays behind for the
// next launch to find. Destroying it (once the file is finished) removes it.
class TakeMarker {
public:
    // The marker for a take of this process; absent when it cannot be written
    // (the take still records, it just cannot be recovered).
    static std::unique_ptr<TakeMarker> create(const std::filesystem::path& folder, TakeRecord record);
    ~TakeMarker();

    TakeMarker(const TakeMarker&) = delete;
    TakeMarker& operator=(const TakeMarker&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Adds a marker of the take to the record at once, so that a recovery
    // writes it too; a record that cannot be rewritten only logs why.
    void addMarker(std::int64_t frame);

    // For a take that ended but could not be finished (a full disk): the
    // marker stays, naming the file where it is now, for the recovery at the
    // next launch; the lock is dropped.
    void leaveForRecovery(const std::filesystem::path& file);

private:
    TakeMarker(int fd, std::filesystem::path path, TakeRecord record)
        : fd_(fd), path_(std::move(path)), record_(std::move(record)) {}
    int fd_;
    std::filesystem::path path_;
    TakeRecord record_;
    bool left_ = false;
};

// Finishing, at the next launch, the takes that a crash, a kill or a power
// cut left unfinished: the fragmented .m4a becomes an ordinary one, the WAVE
// header is made to agree with the audio. A marker whose lock is held belongs
// to a take that another running instance is still writing and is left alone.
// Recovery never overwrites another file and never removes audio: a take that
// holds none is removed, one that cannot be finished stays as it is.
namespace TakeRecovery {

struct Result {
    std::filesystem::path file;
    std::optional<double> seconds; // present when recovered
    QString error;                 // why not, otherwise
    // Not finished for want of space: its marker stays, and it is tried again
    // at the next launch. toldBefore: an earlier launch told the user already.
    bool noSpace = false;
    bool toldBefore = false;
};

// Where markers live: beside the event log.
std::filesystem::path markerFolder();

// Recovers every unlocked marker's take in folder, logging one line each:
// "recovered take: PATH (N.NN s)" or "recovery failed: PATH: REASON". A take
// that cannot be finished for want of space keeps its marker (its file is
// left as it is); every other marker is removed once its take was tried.
// Blocks on file work; any thread.
std::vector<Result> recoverAll(const std::filesystem::path& folder);

// "Recovered an unfinished recording: NAME" for the recovered takes (names
// joined by ", "), and "Could not finish NAME: no space left on the disk. It
// will be finished when there is room." for those that wait for space, the
// first time only; absent when there is nothing to tell.
std::optional<QString> message(const std::vector<Result>& results);

// The launch step: recovers on `queue` (whose owner joins it, so that a
// take being finished is never cut off), then on the main thread sets the
// recorder's lastRecordingPath to the recovered file (so the Files key
// reveals it) and its errorMessage to message() for the panel's alert.
// A null recorder, or one gone by then: the log lines only.
QCoro::Task<> recoverAtLaunch(SerialQueue& queue, AudioRecorderManager* recorder,
                              std::filesystem::path folder = markerFolder());

} // namespace TakeRecovery
} // namespace mavolin
