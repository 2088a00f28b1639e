#pragma once

#include "audio/FormatPreset.h"
#include "core/Ticker.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace mavolin {

// Looks after the folder and the disk of a take while it records, every few
// seconds on a ticker of its own (never the audio's or the main thread): a
// take whose folder went away, was moved or (for an .m4a, finished beside
// itself) can no longer be written is saved elsewhere at its end, and a disk
// with room for less than five minutes more of the take is about to end it.
class TakeWatch {
public:
    // Bytes an ordinary user may still write on the file system of `folder`
    // (or of its nearest existing parent); absent when unknown.
    using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
    static std::optional<std::uint64_t> freeSpace(const std::filesystem::path& folder);

    // Less room than this many seconds of the take raises the disk notice.
    static constexpr double warningSeconds = 300;
    // The data a second of the preset makes: its bit rate, or the PCM's bytes.
    static std::uint64_t bytesPerSecond(FormatPreset preset);

    // The notices' texts; absent: nothing to tell.
    struct Notices {
        std::optional<QString> folder; // where the take will be saved instead, and why
        std::optional<QString> space;  // the disk is nearly full
        bool operator==(const Notices&) const = default;
    };
    // Called on the watch's thread when the notices change.
    using Report = std::function<void(const Notices&)>;

    // `file` must exist (the take's writer made it): the watch opens it to
    // follow it wherever it goes. Looks at once, then every intervalSeconds.
    TakeWatch(std::filesystem::path file, FormatPreset preset, std::filesystem::path fallbackFolder,
              FreeSpaceProbe probe, double intervalSeconds, Report report);
    // Returns once no look and no report runs any more.
    ~TakeWatch();

    TakeWatch(const TakeWatch&) = delete;
    TakeWatch& operator=(const TakeWatch&) = delete;

    // One look, as the watch takes it. Any thread.
    Notices look() const;

private:
    void tick(const Report& report);

    const std::filesystem::path file_;
    const FormatPreset preset_;
    const std::filesystem::path fallbackFolder_;
    const FreeSpaceProbe probe_;
    int fd_ = -1;      // the take's file, read-only, to follow it when it moves
    Notices reported_; // the ticker's alone
    std::shared_ptr<WakeSignal> lookNow_ = std::make_shared<WakeSignal>();
    std::unique_ptr<Ticker> ticker_; // last: it uses everything above
};

} // namespace mavolin
