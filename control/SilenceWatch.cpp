/*
 * Polls the sides of a running take for sound and turns silence into notices and log lines. run()
 * is a coroutine that holds the watch and the session, sleeps, moves at_ on and calls check(),
 * which looks at the sides not yet heard. The application side tells apart not playing and playing
 * without a signal, and clears one notice before it shows the other. The heard flags never go back
 * to false, so the loop ends once both are set or when running() answers false.
 */
#include "control/SilenceWatch.h"

#include "control/LiveRecorderStatus.h"
#include "control/RecorderContext.h"
#include "control/RecorderSettings.h"
#include "core/RLog.h"

#include <qcoro/qcorotimer.h>

#include <string>
#include <utility>

namespace mavolin {

using recorder::millis;
using recorder::seconds2;
using NoticeKind = LiveRecorderStatus::NoticeKind;

// A side the mode does not record counts as heard from the start, so it is not checked and does
// not hold up the end of run().
SilenceWatch::SilenceWatch(LiveRecorderStatus& status, Take take, double delay, double interval)
    : status_(status), take_(std::move(take)), delay_(delay), interval_(interval),
      applicationHeard_(take_.mode == StereoMixer::Mode::microphone),
      microphoneHeard_(take_.mode == StereoMixer::Mode::application) {}

QCoro::Task<> SilenceWatch::run(std::shared_ptr<SilenceWatch> watch,
                                std::shared_ptr<RecordingSession> session, std::function<bool()> running) {
    co_await QCoro::sleepFor(millis(watch->delay_));
    // at_ adds up the requested sleeps instead of reading a clock: with a delay of 3 and an
    // interval of 5 the checks stand at 3, 8 and 13.
    watch->at_ = watch->delay_;
    // Each check runs between two sleeps on the main thread: the take cannot end during one.
    while (running()) {
        watch->check(*session);
        if (watch->applicationHeard_ && watch->microphoneHeard_)
            co_return;
        co_await QCoro::sleepFor(millis(watch->interval_));
        watch->at_ += watch->interval_;
    }
}

void SilenceWatch::clearNotices(LiveRecorderStatus& status) {
    for (NoticeKind kind :
         {NoticeKind::applicationSilent, NoticeKind::notPlaying, NoticeKind::microphoneSilent})
        status.clearNotice(kind);
}

void SilenceWatch::check(RecordingSession& session) {
    const bool first = !checked_;
    checked_ = true;
    if (!applicationHeard_)
        checkApplicationSide(session, first);
    if (!microphoneHeard_)
        checkMicrophoneSide(session);
}

void SilenceWatch::checkApplicationSide(RecordingSession& session, bool first) {
    const std::string name = take_.name.toStdString();
    const RecordingSession::SideActivity application = session.applicationActivity();
    if (application.sawSignal) {
        applicationHeard_ = true;
        // A tap that heard its application proves that capture works here, for later runs too.
        if (session.usesProcessTap() && take_.settings)
            take_.settings->confirmAudioCapture();
        status_.clearNotice(NoticeKind::applicationSilent);
        status_.clearNotice(NoticeKind::notPlaying);
    } else if (!session.tapTargetIsPlaying()) {
        // An application that plays again later starts a new wait; the earlier silence does not
        // count.
        playingSilentSince_.reset();
        if (status_.noticeStanding(NoticeKind::notPlaying))
            return;
        RLog::write([&] {
            return "take: " + name + " has no running stream on this server " + seconds2(at_) +
                   "s into the take";
        });
        status_.clearNotice(NoticeKind::applicationSilent);
        status_.showNotice(NoticeKind::notPlaying, QStringLiteral("%1 is not playing.").arg(take_.name));
    } else {
        // At the first check the side has been silent since the take began;
        // an application that starts later gets the same time to be heard.
        if (!playingSilentSince_)
            playingSilentSince_ = first ? 0.0 : at_;
        // With a delay of 3 and an interval of 2, an application playing at the first check gives
        // 3 - 0 and is reported at once. One first found playing at 7 gives 0, then 2, then 4 at
        // 11, and is reported there. The tolerance absorbs rounding in the summed times.
        const bool longEnough = at_ - *playingSilentSince_ >= delay_ - 1e-6;
        if (!longEnough || status_.noticeStanding(NoticeKind::applicationSilent))
            return;
        RLog::write([&] {
            return "take: only digital silence from " + name + " " + seconds2(at_) +
                   "s into the take while it plays (" + std::to_string(application.frames) +
                   " frames delivered)";
        });
        status_.clearNotice(NoticeKind::notPlaying);
        status_.showNotice(NoticeKind::applicationSilent,
                           QStringLiteral("No sound is reaching MAVOLIN from %1.").arg(take_.name));
    }
}

// Needs no wait of its own, as the first check already comes after the delay. While the notice
// stands, nothing is logged or shown again.
void SilenceWatch::checkMicrophoneSide(RecordingSession& session) {
    const RecordingSession::SideActivity microphone = session.microphoneActivity();
    if (microphone.sawSignal) {
        microphoneHeard_ = true;
        status_.clearNotice(NoticeKind::microphoneSilent);
    } else if (!status_.noticeStanding(NoticeKind::microphoneSilent)) {
        RLog::write([&] {
            return "take: only digital silence from the microphone " + seconds2(at_) + "s into the take (" +
                   std::to_string(microphone.frames) + " frames delivered)";
        });
        status_.showNotice(NoticeKind::microphoneSilent, QStringLiteral("The microphone is silent."));
    }
}

} // namespace mavolin
