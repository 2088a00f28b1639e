#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mavolin {

// One worker thread running tasks in submission order.
//
// Destruction drains: every task submitted before the destructor started still
// runs, then the worker exits. A queue may be destroyed from one of its own
// tasks: the worker then finishes the remaining tasks on its own and exits.
// `sync` from the queue's own thread runs the task inline instead of
// dead-locking.
class SerialQueue {
public:
    enum class Priority { normal, userInteractive };

    explicit SerialQueue(std::string label, Priority priority = Priority::normal);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Runs `task` on the queue once `delaySeconds` have passed on the
    // monotonic clock, after the tasks due before it. A delayed task not yet
    // due when the queue is destroyed never runs.
    void asyncAfter(double delaySeconds, std::function<void()> task);
    void sync(const std::function<void()>& task);
    // Returns once every task submitted before the call has finished.
    void drain();

    bool isCurrent() const;
    // Gives the calling thread the priority of a userInteractive queue's
    // worker (best effort), for threads that feed such a queue on time.
    static void raiseThreadPriority();
    const std::string& label() const { return label_; }

private:
    // Shared with the worker so that it outlives the queue object when the
    // queue is destroyed from its own thread.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        // Delayed tasks in the order they fall due.
        std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state, const std::string& label, Priority priority);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace mavolin
