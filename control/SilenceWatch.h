#pragma once

#include "audio/StereoMixer.h"
#include "control/RecordingSession.h"

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace mavolin {

class LiveRecorderStatus;
class RecorderSettings;

// The checks of one take's sides for digital silence that nobody hears:
// first `delay` seconds into the take, then every `interval` while it runs.
// A silent side raises a notice naming it, which clears when sound arrives;
// a side that has sounded is never checked again.
//
// Main thread only.
class SilenceWatch {
public:
    struct Take {
        StereoMixer::Mode mode = StereoMixer::Mode::application;
        QString name;                        // the source as the menu names it
        QPointer<RecorderSettings> settings; // where a heard application is remembered
    };

    SilenceWatch(LiveRecorderStatus& status, Take take, double delay, double interval);

    // Checks `session` for as long as `running` answers true. It is asked
    // first after every sleep: it also tells whether the status is still there.
    static QCoro::Task<> run(std::shared_ptr<SilenceWatch> watch, std::shared_ptr<RecordingSession> session,
                             std::function<bool()> running);
    // The notices about a take's silence go with the take.
    static void clearNotices(LiveRecorderStatus& status);

private:
    void check(RecordingSession& session);
    void checkApplicationSide(RecordingSession& session, bool first);
    void checkMicrophoneSide(RecordingSession& session);

    LiveRecorderStatus& status_;
    Take take_;
    double delay_;
    double interval_;
    double at_ = 0; // seconds into the take of the check running now
    bool checked_ = false;
    bool applicationHeard_;
    bool microphoneHeard_;
    // Seconds into the take since when the application has played while nothing reached us.
    std::optional<double> playingSilentSince_;
};

} // namespace mavolin
