#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace mavolin::pulse {

// A thread that drains the record rings at a steady pace and hands the
// audio on: the stand-in for the server's process callback, so that
// libpulse's own thread only copies. tick(false) runs every `period`;
// stop() runs a last tick(true) after the streams have stopped writing.
class Pump {
public:
    Pump(std::string label, std::chrono::milliseconds period, std::function<void(bool last)> tick)
        : tick_(std::move(tick)), period_(period), worker_([this, label = std::move(label)] { run(label); }) {
    }

    ~Pump() { stop(); }

    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // Returns after the last tick; safe to call twice.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }

private:
    void run(const std::string& label) {
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        auto next = std::chrono::steady_clock::now() + period_;
        std::unique_lock lock(mutex_);
        while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
            lock.unlock();
            tick_(false);
            lock.lock();
            next += period_;
            if (next < std::chrono::steady_clock::now()) // woken late: no burst of catch-up ticks
                next = std::chrono::steady_clock::now() + period_;
        }
        lock.unlock();
        tick_(true);
    }

    std::function<void(bool)> tick_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace mavolin::pulse
