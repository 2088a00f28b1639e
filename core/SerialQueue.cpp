#include "core/SerialQueue.h"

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
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty())
            return; // stopping and drained
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // release what the task captured before waiting again
        lock.lock();
    }
}

} // namespace mavolin
