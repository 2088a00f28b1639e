#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mavolin {

// A wake-up that any thread may raise, the sound server's real-time threads
// included: raising takes no lock and allocates nothing, and only the first
// raise after the waiter re-armed writes to the eventfd, so a burst of raises
// costs one system call and wakes the waiter once.
//
// Threads: raise() from any thread; the rest from the one waiter.
class WakeSignal {
public:
    // Throws std::system_error when no eventfd can be made.
    WakeSignal();
    ~WakeSignal();

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void raise() noexcept;

    // The waiter: readable while a raise is waiting.
    int fd() const { return fd_; }
    // The waiter: takes the raise off the descriptor (true when there was
    // one) and re-arms, so that the next raise wakes it again.
    bool take() noexcept;

private:
    const int fd_;
    std::atomic<bool> armed_{true};
};

// Runs `tick` on a thread of its own every `interval`, and at once when
// `wake` is raised; the periodic tick then falls one interval after that one.
// A tick that comes late (the process did not run, a tick took long) is not
// made up for with a burst of ticks.
//
// Destroying the ticker stops it: no tick runs once the destructor has
// returned. Never destroy it from its own tick.
class Ticker {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Priority { normal, raised };

    Ticker(std::string label, Duration interval, std::function<void()> tick,
           std::shared_ptr<WakeSignal> wake = nullptr, Priority priority = Priority::normal);
    ~Ticker();

    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // When the tick after one that fell due at `due` falls due, seen at `now`
    // once that one has run: one interval on, or one interval from now when
    // that time has passed already.
    static TimePoint nextDue(TimePoint due, TimePoint now, Duration interval);

private:
    void run(const std::string& label, Priority priority);
    // Waits until `due`, a raise of the wake or the destructor, whichever comes first.
    enum class Woken { due, raised, stopping };
    Woken waitUntil(TimePoint due);

    const Duration interval_;
    const std::function<void()> tick_;
    const std::shared_ptr<WakeSignal> wake_;
    WakeSignal stop_;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

} // namespace mavolin
