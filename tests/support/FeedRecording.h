#pragma once

// What a capture delivered through its feed, drained the way a session's
// ticker drains it: into a mixer of application mode whose blocks are kept.

#include "audio/CaptureFeed.h"
#include "audio/StereoMixer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mavolin::testsupport {

class FeedRecording {
public:
    enum class Drain { byHand, everyTenMilliseconds };

    explicit FeedRecording(CaptureFeed& feed, Drain drain = Drain::byHand) : feed_(feed) {
        if (drain == Drain::everyTenMilliseconds)
            worker_ = std::thread([this] {
                while (!stopping_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    this->drain();
                }
            });
    }
    ~FeedRecording() { stop(); }
    FeedRecording(const FeedRecording&) = delete;
    FeedRecording& operator=(const FeedRecording&) = delete;

    // Moves what waits in the feed into the recording (by hand, or from the thread).
    void drain() {
        std::lock_guard lock(drainMutex_);
        feed_.drainInto(mixer_);
    }
    // Ends the thread and takes what is left.
    void stop() {
        stopping_ = true;
        if (worker_.joinable())
            worker_.join();
        drain();
    }

    std::size_t frames() const { return sink_->frames(); }
    std::vector<float> channel(int c) const { return sink_->channel(c); }
    // The mixer blocks received so far.
    std::size_t blocks() const { return sink_->blocks(); }

private:
    class Sink : public AudioBlockSink {
    public:
        void append(const PcmBuffer& block) override {
            std::lock_guard lock(mutex_);
            for (int c = 0; c < 2; ++c)
                channels_[c].insert(channels_[c].end(), block.floatChannelData(c),
                                    block.floatChannelData(c) + block.frameLength());
            ++blocks_;
        }
        std::size_t frames() const {
            std::lock_guard lock(mutex_);
            return channels_[0].size();
        }
        std::vector<float> channel(int c) const {
            std::lock_guard lock(mutex_);
            return channels_[c];
        }
        std::size_t blocks() const {
            std::lock_guard lock(mutex_);
            return blocks_;
        }

    private:
        mutable std::mutex mutex_;
        std::vector<float> channels_[2];
        std::size_t blocks_ = 0;
    };

    CaptureFeed& feed_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    StereoMixer mixer_{StereoMixer::Mode::application, sink_, nullptr};
    std::mutex drainMutex_;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

} // namespace mavolin::testsupport
