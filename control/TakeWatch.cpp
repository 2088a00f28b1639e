/*
 * Compares where an open take's file is now with the path it started under, and the free space
 * there with what the take uses up, and words the result as notices. The ticker calls tick(),
 * which runs look() and reports only what differs from the last notices. Only tick() touches
 * reported_, so calling look() directly never swallows a report.
 */
#include "control/TakeWatch.h"

#include "audio/TakeFile.h"
#include "core/AppIdentity.h"

#include <chrono>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace mavolin {

namespace fs = std::filesystem;

std::optional<std::uint64_t> TakeWatch::freeSpace(const fs::path& folder) {
    // A folder that is gone: its parent's file system is where it would be made again.
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0)
            return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        // The root is its own parent, so an absolute path would loop here for ever; a relative one
        // ends at the empty path.
        if (at == at.root_path())
            break;
    }
    return std::nullopt;
}

std::uint64_t TakeWatch::bytesPerSecond(FormatPreset preset) {
    const EncoderParameters parameters = presets::encoderParameters(preset);
    if (parameters.bitRate)
        return static_cast<std::uint64_t>(*parameters.bitRate) / 8;
    // Uncompressed audio takes 3 bytes a sample: 48000 Hz in stereo makes 288000 bytes a second.
    // Widening each factor first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(parameters.sampleRate) *
           static_cast<std::uint64_t>(parameters.channels) * 3;
}

TakeWatch::TakeWatch(fs::path file, FormatPreset preset, fs::path fallbackFolder, FreeSpaceProbe probe,
                     double intervalSeconds, Report report)
    : file_(std::move(file)), preset_(preset), fallbackFolder_(std::move(fallbackFolder)),
      probe_(probe ? std::move(probe) : FreeSpaceProbe(&TakeWatch::freeSpace)),
      fd_(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)) {
    lookNow_->raise(); // the first look at once, the next ones every interval
    // Started last, because its callback uses this object and may run before the constructor
    // returns.
    ticker_ = std::make_unique<Ticker>(
        appLabel(".take-watch"),
        std::chrono::duration_cast<Ticker::Duration>(std::chrono::duration<double>(intervalSeconds)),
        [this, report = std::move(report)] { tick(report); }, lookNow_);
}

TakeWatch::~TakeWatch() {
    // Reset by hand: as a member it would go only after this body, and a running look could then
    // use a closed descriptor.
    ticker_.reset(); // no look runs once it is gone
    if (fd_ >= 0)
        ::close(fd_);
}

void TakeWatch::tick(const Report& report) {
    Notices now = look();
    // A notice that clears is a change too and is reported as absent; a first look with nothing to
    // tell reports nothing.
    if (now != reported_) {
        reported_ = now;
        report(now);
    }
}

TakeWatch::Notices TakeWatch::look() const {
    Notices notices;
    fs::path holding = file_.parent_path();
    // A take whose file could not be opened (gone at once) is only watched for space.
    if (fd_ >= 0) {
        const auto linked = TakeFile::linkedPath(fd_, file_);
        const bool besideItself = presets::encoderParameters(preset_).container != Container::wave;
        if (!linked || (besideItself && !TakeFile::isWritableFolder(linked->parent_path()))) {
            // Made again if it can be, as the writer will at the end.
            const auto to = TakeFile::writableFolder({file_.parent_path(), fallbackFolder_});
            const QString why = linked ? QStringLiteral("The output folder can no longer be written to.")
                                       : QStringLiteral("The output folder was removed.");
            if (to)
                notices.folder = why + QStringLiteral(" Recording goes on and will be saved in ") +
                                 QString::fromStdString(to->string()) + QStringLiteral(".");
            else
                notices.folder = why +
                                 QStringLiteral(" Recording goes on, but no folder can take it: make ") +
                                 QString::fromStdString(file_.parent_path().string()) +
                                 QStringLiteral(" writable again before you stop.");
            // Space is measured where the file still grows, not where it will be saved.
            if (linked)
                holding = linked->parent_path();
        } else if (*linked != file_) {
            holding = linked->parent_path();
            notices.folder =
                QStringLiteral("The output folder was moved. Recording goes on and will be saved in ") +
                QString::fromStdString(holding.string()) + QStringLiteral(".");
        }
    }
    const auto free = probe_(holding);
    // Unknown free space raises no notice. At 128000 bits a second the limit is 300 * 16000 =
    // 4800000 bytes.
    if (free && static_cast<double>(*free) < warningSeconds * static_cast<double>(bytesPerSecond(preset_)))
        notices.space = QStringLiteral("The disk is nearly full: there is room for less than five minutes "
                                       "more of this recording.");
    return notices;
}

} // namespace mavolin
