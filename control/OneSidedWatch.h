#pragma once

#include "control/RecordingSession.h"
#include "core/Clock.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace mavolin {

class LiveRecorderStatus;

// The watch on a VoIP take for a side that has gone quiet (below -60 dBFS)
// while the other still sounds: a muted microphone, or a call application
// that stopped playing the other party. It raises a notice naming the side
// and the status's oneSidedCall flag, and takes both back when that side
// sounds again. A side that never sounded is SilenceWatch's to tell.
//
// Main thread only.
class OneSidedWatch {
public:
    // How recently the other side must have sounded for the call to be one-sided.
    static constexpr double soundingSeconds = 5.0;

    // applicationName: the application as the source menu names it;
    // quietSeconds: how long a side that sounded must stay quiet to be told of.
    OneSidedWatch(LiveRecorderStatus& status, QString applicationName, double quietSeconds = 20.0);

    // Looks at the sides every `interval` seconds, by `clock`, for as long as
    // `running` answers true; it is asked first after every sleep, and also
    // tells whether the status is still there.
    static QCoro::Task<> run(std::shared_ptr<OneSidedWatch> watch, std::shared_ptr<RecordingSession> session,
                             Clock clock, double interval, std::function<bool()> running);
    // One look at the sides at clock time `now`.
    void check(const RecordingSession& session, double now);
    // The notice and the flag go with the take.
    static void clear(LiveRecorderStatus& status);

private:
    enum Side { microphone, application };
    struct Heard {
        std::uint64_t mark = 0;        // the side's framesAtLastSound when last looked at
        std::optional<double> soundAt; // the look that found it had sounded since the one before
        std::optional<double> previousSoundAt;
    };

    bool quiet(Side side, double now) const;
    bool sounding(Side side, double now) const;
    void raise(Side side, double now);
    void soundAgain(double now);

    LiveRecorderStatus& status_;
    QString applicationName_;
    double quietSeconds_;
    Heard heard_[2];
    std::optional<Side> told_; // the side the standing notice names
};

} // namespace mavolin
