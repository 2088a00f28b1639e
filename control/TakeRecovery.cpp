// First: the mixer's emit() must be declared before Qt's emit macro exists.
#include "control/AudioRecorderManager.h"

#include "control/TakeRecovery.h"

#include "audio/AudioFileWriter.h"
#include "audio/TakeFile.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"
#include "core/qt/OnQueue.h"
#include "identity/ProcFs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <unistd.h>

namespace mavolin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view markerPrefix = "unfinished-take-";
constexpr std::string_view markerSuffix = ".json";

// When the process started, in clock ticks after boot; absent for a process
// that is gone (a zombie holds no files either).
std::optional<std::int64_t> processStartTicks(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    const std::optional<ProcFs::Stat> stat = ProcFs().stat(static_cast<std::int32_t>(pid));
    if (!stat || stat->state == 'Z' || stat->state == 'X')
        return std::nullopt;
    return stat->startTicks;
}

// Writes bytes from the start of the file, whatever the descriptor's offset.
bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray encode(const TakeRecord& record) {
    QJsonObject json;
    json["file"] = QString::fromStdString(record.file.string());
    json["preset"] = QString::fromUtf8(presets::rawValue(record.preset).data());
    json["title"] = record.title;
    json["comment"] = record.comment;
    json["startTime"] = record.startTime;
    json["pid"] = static_cast<qint64>(record.pid);
    json["processStartTicks"] = static_cast<qint64>(record.processStartTicks);
    if (record.toldNoSpace)
        json["toldNoSpace"] = true;
    if (!record.markerFrames.empty()) {
        QJsonArray frames;
        for (std::int64_t frame : record.markerFrames)
            frames.append(static_cast<qint64>(frame));
        json["markerFrames"] = frames;
    }
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

std::optional<TakeRecord> decode(const QByteArray& bytes) {
    const QJsonObject json = QJsonDocument::fromJson(bytes).object();
    const auto preset = presets::fromRawValue(json["preset"].toString().toStdString());
    const QString file = json["file"].toString();
    if (!preset || file.isEmpty())
        return std::nullopt;
    TakeRecord record;
    record.file = fs::path(file.toStdString());
    record.preset = *preset;
    record.title = json["title"].toString();
    record.comment = json["comment"].toString();
    record.startTime = json["startTime"].toString();
    record.pid = json["pid"].toInteger();
    record.processStartTicks = json["processStartTicks"].toInteger();
    record.toldNoSpace = json["toldNoSpace"].toBool();
    // Absent in the records of earlier versions.
    for (const auto& frame : json["markerFrames"].toArray())
        record.markerFrames.push_back(frame.toInteger());
    return record;
}

// Replaces the marker's text in place, through the descriptor that holds its
// lock (a renamed copy would not be locked). Written over the old text before
// it is cut to length: a record only grows as markers are added, so a crash
// in between never leaves it empty.
bool rewrite(int fd, const TakeRecord& record) {
    const QByteArray text = encode(record);
    return writeAll(fd, text) && ::ftruncate(fd, text.size()) == 0 && ::fdatasync(fd) == 0;
}

QByteArray readAll(int fd) {
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

std::string secondsText(double seconds) {
    return QString::number(seconds, 'f', 2).toStdString();
}

// Copies that a crash during finishing left beside the take.
void removeStaleCopies(const fs::path& file) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
        if (TakeFile::isTemporaryOf(entry.path(), file)) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

TakeRecovery::Result recoverTake(const TakeRecord& record) {
    TakeRecovery::Result result;
    result.file = record.file;
    std::error_code error;
    if (!fs::exists(record.file, error)) {
        result.error = QStringLiteral("the file is gone");
        return result;
    }
    TakeFile::Outcome outcome;
    if (fs::file_size(record.file, error) == 0 && !error) {
        // Cut before its header: no audio at all.
    } else if (presets::encoderParameters(record.preset).container == Container::wave) {
        outcome = TakeFile::repairWav(record.file, record.markerFrames);
    } else {
        removeStaleCopies(record.file);
        outcome = TakeFile::finishFragmentedMp4(
            record.file,
            {record.title.toStdString(), AudioFileWriter::trimmedComment(record.comment.toStdString()),
             record.markerFrames});
    }
    if (outcome.error) {
        result.error = QString::fromStdString(*outcome.error);
        result.noSpace = outcome.noSpace;
    } else if (outcome.seconds <= 0) {
        fs::remove(record.file, error);
        result.error = QStringLiteral("it held no audio and was removed");
    } else {
        result.seconds = outcome.seconds;
    }
    return result;
}

} // namespace

std::unique_ptr<TakeMarker> TakeMarker::create(const fs::path& folder, TakeRecord record) {
    static std::atomic<int> serial{0};
    record.pid = ::getpid();
    record.processStartTicks = processStartTicks(record.pid).value_or(0);
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string name = std::string(markerPrefix) + std::to_string(record.pid) + "-" +
                             std::to_string(serial++) + std::string(markerSuffix);
    // Written and locked under a name recovery ignores, then renamed: a marker
    // is never seen half-written or unlocked while its take runs.
    const fs::path staging = folder / ("." + name + ".new");
    auto failed = [&] {
        RLog::write([&] {
            return "take marker not written (the take cannot be recovered after a crash): " +
                   record.file.string() + ": " + std::strerror(errno);
        });
        return nullptr;
    };
    // Private, unlike the takes: it holds the user's notes and is read by no one else.
    const int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd, encode(record)) || ::fsync(fd) != 0 ||
        ::rename(staging.c_str(), (folder / name).c_str()) != 0) {
        auto result = failed();
        ::unlink(staging.c_str());
        ::close(fd);
        return result;
    }
    return std::unique_ptr<TakeMarker>(new TakeMarker(fd, folder / name, std::move(record)));
}

TakeMarker::~TakeMarker() {
    // Removed while still locked, so that no recovery can pick it up in between.
    if (!left_)
        ::unlink(path_.c_str());
    if (fd_ >= 0)
        ::close(fd_);
}

void TakeMarker::addMarker(std::int64_t frame) {
    record_.markerFrames.push_back(frame);
    if (left_ || fd_ < 0 || rewrite(fd_, record_))
        return;
    RLog::write([&] {
        return "take marker " + path_.string() + " could not be updated with marker " +
               std::to_string(record_.markerFrames.size()) + ": " + std::strerror(errno);
    });
}

void TakeMarker::leaveForRecovery(const fs::path& file) {
    if (left_)
        return;
    left_ = true;
    if (file != record_.file) {
        record_.file = file;
        if (!rewrite(fd_, record_))
            RLog::write([&] {
                return "take marker " + path_.string() + " could not be updated to name " + file.string() +
                       ": " + std::strerror(errno);
            });
    }
    RLog::write([&] { return "take marker kept: " + file.string() + " is finished at the next launch"; });
    ::close(fd_);
    fd_ = -1;
}

namespace TakeRecovery {

fs::path markerFolder() {
    return RLog::defaultLogFile().parent_path();
}

std::vector<Result> recoverAll(const fs::path& folder) {
    std::vector<Result> results;
    std::error_code error;
    std::vector<fs::path> markers;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(markerPrefix) && name.ends_with(markerSuffix))
            markers.push_back(entry.path());
    }
    std::sort(markers.begin(), markers.end());
    for (const fs::path& marker : markers) {
        const int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held: another instance is still recording this take.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const auto record = decode(readAll(fd));
        if (record && record->pid != ::getpid() && record->processStartTicks != 0 &&
            processStartTicks(record->pid) == record->processStartTicks) {
            // Its process lives on (a file system without locks): leave it be.
            ::close(fd);
            continue;
        }
        Result result;
        if (!record) {
            result.file = marker;
            result.error = QStringLiteral("the marker cannot be read");
        } else {
            result = recoverTake(*record);
        }
        RLog::write([&] {
            if (result.seconds)
                return "recovered take: " + result.file.string() + " (" + secondsText(*result.seconds) +
                       " s)";
            return "recovery failed: " + result.file.string() + ": " + result.error.toStdString() +
                   (result.noSpace ? " (tried again at the next launch)" : "");
        });
        if (result.noSpace) {
            // Kept for the next launch; the user hears of it once.
            result.toldBefore = record->toldNoSpace;
            if (!record->toldNoSpace) {
                TakeRecord told = *record;
                told.toldNoSpace = true;
                rewrite(fd, told);
            }
        } else {
            ::unlink(marker.c_str());
        }
        ::close(fd);
        results.push_back(std::move(result));
    }
    return results;
}

std::optional<QString> message(const std::vector<Result>& results) {
    QStringList names;
    QStringList waiting;
    for (const Result& result : results) {
        const QString name = QString::fromStdString(result.file.filename().string());
        if (result.seconds)
            names << name;
        else if (result.noSpace && !result.toldBefore)
            waiting << name;
    }
    QStringList text;
    if (!names.isEmpty())
        text << QStringLiteral("Recovered an unfinished recording: ") + names.join(QStringLiteral(", "));
    if (!waiting.isEmpty())
        text << QStringLiteral("Could not finish ") + waiting.join(QStringLiteral(", ")) +
                    QStringLiteral(": no space left on the disk. It will be finished when there is room.");
    if (text.isEmpty())
        return std::nullopt;
    return text.join(QStringLiteral("\n"));
}

QCoro::Task<> recoverAtLaunch(SerialQueue& queue, AudioRecorderManager* recorder, fs::path folder) {
    QPointer<AudioRecorderManager> target(recorder);
    // Finishing a long take takes a moment: never on the main thread. The
    // work is named first: GCC 12 destroys a capturing lambda written inside
    // a co_await expression twice.
    auto recover = [folder = std::move(folder)] { return recoverAll(folder); };
    std::vector<Result> results = co_await onQueue(queue, std::move(recover));
    auto text = message(results);
    if (!text || !target)
        co_return;
    std::optional<QString> file;
    for (const Result& result : results)
        if (result.seconds)
            file = QString::fromStdString(result.file.string());
    if (file)
        target->setLastRecordingPath(file);
    target->setErrorMessage(text);
}

} // namespace TakeRecovery
} // namespace mavolin
