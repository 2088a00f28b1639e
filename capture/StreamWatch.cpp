/*
 * Keeps the last reported stream state under one mutex and wakes waiters on each change, while
 * three flags decide who reports a death.
 */
#include "capture/StreamWatch.h"

#include <chrono>

namespace mavolin {

bool StreamWatch::update(State state, const std::string& error) {
    bool died;
    {
        std::lock_guard lock(mutex_);
        const State previous = state_;
        state_ = state;
        error_ = error;
        // Closed counts only after another state, since state_ starts as closed: closed to closed
        // is no death, streaming to closed is one.
        died = state == State::error || (state == State::closed && previous != State::closed);
        died_ = died_ || died;
        died = died && armed_ && !reported_;
        if (died)
            reported_ = true;
    }
    changed_.notify_all();
    return died;
}

StreamWatch::State StreamWatch::waitFor(const std::function<bool(State)>& reached, double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return reached(state_); });
    return state_;
}

bool StreamWatch::arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    // died_ is remembered even while unarmed; setting reported_ here keeps a later update() from
    // reporting the same death again.
    const bool unheard = died_ && !reported_;
    reported_ = reported_ || unheard;
    return unheard;
}

void StreamWatch::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
}

StreamWatch::State StreamWatch::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string StreamWatch::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

} // namespace mavolin
