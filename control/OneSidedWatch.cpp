/*
 * Turns the activity marks of a call's two sides into times of last sound and, from those, raises
 * or withdraws one notice about a side gone quiet. Each look first updates both sides' times, then
 * either waits for the side already named to return or searches for one to name.
 */
#include "control/OneSidedWatch.h"

#include "control/LiveRecorderStatus.h"
#include "control/RecorderContext.h"
#include "core/RLog.h"

#include <qcoro/qcorotimer.h>

#include <cmath>
#include <string>
#include <utility>

namespace mavolin {

namespace {

const char* sideName(int side) {
    return side == 0 ? "microphone" : "application";
}

std::string wholeSeconds(double seconds) {
    return std::to_string(std::llround(seconds)) + " s";
}

} // namespace

OneSidedWatch::OneSidedWatch(LiveRecorderStatus& status, QString applicationName, double quietSeconds)
    : status_(status), applicationName_(std::move(applicationName)), quietSeconds_(quietSeconds) {}

QCoro::Task<> OneSidedWatch::run(std::shared_ptr<OneSidedWatch> watch,
                                 std::shared_ptr<RecordingSession> session, Clock clock, double interval,
                                 std::function<bool()> running) {
    for (;;) {
        co_await QCoro::sleepFor(recorder::millis(interval));
        // Asked before check(), which writes through a plain reference to a status that may have
        // gone during the sleep.
        if (!running())
            co_return;
        watch->check(*session, clock());
    }
}

void OneSidedWatch::clear(LiveRecorderStatus& status) {
    status.clearNotice(LiveRecorderStatus::NoticeKind::oneSidedCall);
    status.setOneSidedCall(false);
}

void OneSidedWatch::check(const RecordingSession& session, double now) {
    const RecordingSession::SideActivity sides[2] = {session.microphoneActivity(),
                                                     session.applicationActivity()};
    bool soundedSinceLastLook[2] = {false, false};
    for (int side = 0; side < 2; ++side) {
        Heard& heard = heard_[side];
        // A moved mark means sound since the last look. Marks start at 0, so a side still
        // reporting 0 gets no time and is never named.
        soundedSinceLastLook[side] = sides[side].framesAtLastSound != heard.mark;
        if (!soundedSinceLastLook[side])
            continue;
        heard.mark = sides[side].framesAtLastSound;
        // Saved before soundAt is overwritten, because soundAgain() runs later in the same look
        // and needs the start of the quiet. Last heard at 10 s and back at 34 s: soundAt is
        // already 34, previousSoundAt is 10, so 24 s is logged.
        heard.previousSoundAt = heard.soundAt;
        heard.soundAt = now;
    }
    if (told_) {
        // Sound on the other side changes nothing here, and a new search waits for the next look.
        if (soundedSinceLastLook[*told_])
            soundAgain(now);
        return;
    }
    for (Side side : {microphone, application}) {
        if (quiet(side, now) && sounding(side == microphone ? application : microphone, now)) {
            raise(side, now);
            return;
        }
    }
}

bool OneSidedWatch::quiet(Side side, double now) const {
    // A side that never sounded is not quiet here: it has been silent from the start.
    const std::optional<double>& at = heard_[side].soundAt;
    // The tolerance absorbs rounding in clock differences: with a limit of 20 s, 19.9999999 s
    // counts as quiet.
    return at && now - *at >= quietSeconds_ - 1e-6;
}

bool OneSidedWatch::sounding(Side side, double now) const {
    const std::optional<double>& at = heard_[side].soundAt;
    return at && now - *at < soundingSeconds;
}

void OneSidedWatch::raise(Side side, double now) {
    told_ = side;
    const double quietFor = now - *heard_[side].soundAt;
    RLog::write([&] {
        return std::string("voip: ") + sideName(side) + " quiet (below -60 dBFS) for " +
               wholeSeconds(quietFor) + " while the " + sideName(1 - side) + " sounds";
    });
    // The notice gives the configured limit; the log gives the measured time, which can be longer.
    const auto wholeQuiet = std::llround(quietSeconds_);
    // Both values go into one arg() call, so a %2 inside the application's name is not taken for a
    // placeholder.
    status_.showNotice(LiveRecorderStatus::NoticeKind::oneSidedCall,
                       side == microphone
                           ? QStringLiteral("The microphone has been silent for %1 s.").arg(wholeQuiet)
                           : QStringLiteral("No sound from %1 for %2 s.")
                                 .arg(applicationName_, QString::number(wholeQuiet)));
    status_.setOneSidedCall(true);
}

void OneSidedWatch::soundAgain(double now) {
    const Side side = *told_;
    told_.reset();
    RLog::write([&] {
        return std::string("voip: ") + sideName(side) + " sounds again after " +
               wholeSeconds(now - heard_[side].previousSoundAt.value_or(now)) + " quiet";
    });
    clear(status_);
}

} // namespace mavolin
