#pragma once

#include "control/RecorderStatus.h"

#include <utility>
#include <vector>

namespace mavolin {

// The recorder's own status: the take and the monitor write it, everyone
// else reads it as a RecorderStatus.
class LiveRecorderStatus final : public RecorderStatus {
    Q_OBJECT

public:
    // What a notice on the panel is about. Notices never block: the panel
    // shows the newest one still standing in its notice line, and each
    // clears when what it tells of is over.
    enum class NoticeKind {
        applicationSilent, // a take's application side delivers only digital zeros
        notPlaying,        // the chosen application has no stream on this server
        microphoneSilent,  // a take's microphone side has been silent from its start
        oneSidedCall,      // a side of a VoIP take went quiet while the other sounds
        outputFolder,      // the output folder went away during a take
        diskSpace,         // the disk holding the take is nearly full
        soundServer,       // no sound server answers
    };
    Q_ENUM(NoticeKind)

    explicit LiveRecorderStatus(QObject* parent = nullptr) : RecorderStatus({}, parent) {}

    using RecorderStatus::setElapsed;
    using RecorderStatus::setErrorMessage;
    using RecorderStatus::setIsMonitoring;
    using RecorderStatus::setLastRecordingPath;
    using RecorderStatus::setMarkerCount;
    using RecorderStatus::setOneSidedCall;
    using RecorderStatus::setState;

    // Raises (or rewords) a notice of this kind; it becomes the one shown.
    void showNotice(NoticeKind kind, const QString& text);
    // Takes back the notice of this kind, if any; an older one still standing shows again.
    void clearNotice(NoticeKind kind);
    bool noticeStanding(NoticeKind kind) const;

private:
    // The notices standing, oldest first; the last one is shown.
    std::vector<std::pair<NoticeKind, QString>> notices_;
};

} // namespace mavolin
