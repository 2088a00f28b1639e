#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mavolin {

// One worker thread running tasks in submission order.
//
// Destruction drains: every task submitted before the destructor started still
// runs, then the worker exits. Tasks submitted from inside a task during
// destruction also run. `sync` from the queue's own thread runs the task inline
// instead of dead-locking.
class SerialQueue {
public:
    enum class Priority { normal, userInteractive };

    explicit SerialQueue(std::string label, Priority priority = Priority::normal);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    void sync(const std::function<void()>& task);
    // Returns once every task submitted before the call has finished.
    void drain();

    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    void run(Priority priority);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace mavolin
