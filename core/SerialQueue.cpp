#include "core/SerialQueue.h"

#include <algorithm>
#include <future>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mavolin {

namespace {

void nameThisThread(const std::string& label) {
    // Thread names are limited to 15 bytes; the end of a reverse-DNS label is
    // the part that tells queues apart.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

void raisePriority() {
    // Best effort: an unprivileged process may only lower its niceness, so a
    // refusal leaves the thread at normal priority.
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, -10);
}

} // namespace

void SerialQueue::raiseThreadPriority() {
    raisePriority();
}

SerialQueue::SerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([state = state_, label = label_, priority] { run(state, label, priority); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach(); // destroyed from one of its own tasks: the worker owns the state now
    else if (worker_.joinable())
        worker_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::asyncAfter(double delaySeconds, std::function<void()> task) {
    const auto due =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(0.0, delaySeconds)));
    {
        std::lock_guard lock(state_->mutex);
        state_->delayed.emplace(due, std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void SerialQueue::drain() {
    sync([] {});
}

bool SerialQueue::isCurrent() const {
    return worker_.get_id() == std::this_thread::get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state, const std::string& label, Priority priority) {
    nameThisThread(label);
    if (priority == Priority::userInteractive)
        raisePriority();
    std::unique_lock lock(state->mutex);
    for (;;) {
        for (;;) {
            // Due delayed tasks join the queue first, so that a busy queue still runs them.
            const auto now = std::chrono::steady_clock::now();
            while (!state->delayed.empty() && state->delayed.begin()->first <= now) {
                state->tasks.push_back(std::move(state->delayed.begin()->second));
                state->delayed.erase(state->delayed.begin());
            }
            if (state->stopping || !state->tasks.empty())
                break;
            if (state->delayed.empty())
                state->wake.wait(lock);
            else
                state->wake.wait_until(lock, state->delayed.begin()->first);
        }
        if (state->tasks.empty())
            return; // stopping and drained; delayed tasks are dropped
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // release what the task captured before waiting again
        lock.lock();
    }
}

} // namespace mavolin
