/*
 * Drives a periodic callback from a dedicated thread that sleeps in ppoll on two eventfds, one for
 * stopping and one optional for early wakes. The thread loops through waiting, ticking and
 * computing the next due time, so ticks never overlap. The destructor sets the stop flag, raises
 * the stop eventfd and joins, letting a tick in progress finish first.
 */
#include "core/Ticker.h"

#include "core/SerialQueue.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace mavolin {

namespace {

int makeEventFd() {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

timespec toTimespec(Ticker::Duration duration) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    // An overdue time becomes a zero timeout, as ppoll rejects a negative one with EINVAL and
    // waitUntil would retry instead of ticking.
    if (nanoseconds <= 0)
        return {0, 0};
    return {static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
}

} // namespace

WakeSignal::WakeSignal() : fd_(makeEventFd()) {}

WakeSignal::~WakeSignal() {
    ::close(fd_);
}

void WakeSignal::raise() noexcept {
    if (!armed_.exchange(false, std::memory_order_acq_rel))
        return; // a wake is on its way already
    const std::uint64_t one = 1;
    // Cannot block (EFD_NONBLOCK) and cannot fail short of a counter at its maximum.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

bool WakeSignal::take() noexcept {
    std::uint64_t count = 0;
    const bool raised = ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
    // Re-arm only after the read: the other way round, a raise in between could be consumed while
    // armed_ stays false, and later raises would write nothing.
    armed_.store(true, std::memory_order_release);
    return raised;
}

// worker_ is declared last, so the thread starts once the members it uses exist.
Ticker::Ticker(std::string label, Duration interval, std::function<void()> tick,
               std::shared_ptr<WakeSignal> wake, Priority priority)
    : interval_(interval), tick_(std::move(tick)), wake_(std::move(wake)),
      worker_([this, label = std::move(label), priority] { run(label, priority); }) {}

Ticker::~Ticker() {
    stopping_.store(true, std::memory_order_release);
    stop_.raise();
    worker_.join();
}

Ticker::TimePoint Ticker::nextDue(TimePoint due, TimePoint now, Duration interval) {
    // With a 10 ms interval and due at 100, now = 104 gives 110, keeping the rhythm, while now =
    // 125 gives 135, skipping the missed ticks.
    const TimePoint next = due + interval;
    return next < now ? now + interval : next;
}

void Ticker::run(const std::string& label, Priority priority) {
    // Thread names hold 15 bytes; the end of a reverse-DNS label tells tickers apart.
    pthread_setname_np(pthread_self(), (label.size() > 15 ? label.substr(label.size() - 15) : label).c_str());
    if (priority == Priority::raised)
        SerialQueue::raiseThreadPriority();
    TimePoint due = std::chrono::steady_clock::now() + interval_;
    for (;;) {
        const Woken woken = waitUntil(due);
        if (woken == Woken::stopping)
            return;
        tick_();
        const TimePoint now = std::chrono::steady_clock::now();
        due = woken == Woken::raised ? now + interval_ : nextDue(due, now, interval_);
    }
}

Ticker::Woken Ticker::waitUntil(TimePoint due) {
    for (;;) {
        if (stopping_.load(std::memory_order_acquire))
            return Woken::stopping;
        // poll ignores a negative descriptor, so without a wake only stop_ can end the wait early.
        pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {wake_ ? wake_->fd() : -1, POLLIN, 0}};
        // Recomputed on each pass, so an interrupted wait doesn't push the tick back.
        const timespec timeout = toTimespec(due - std::chrono::steady_clock::now());
        const int ready = ::ppoll(fds, 2, &timeout, nullptr);
        if (ready == 0)
            return Woken::due;
        if (ready < 0)
            continue; // interrupted by a signal: wait on
        if (fds[0].revents != 0)
            return Woken::stopping;
        if (wake_ && wake_->take())
            return Woken::raised;
    }
}

} // namespace mavolin
