#include "capture/CaptureSession.h"

#include "audio/BufferedFileWriter.h"
#include "core/AppIdentity.h"
#include "core/SerialQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

// Teardown order of a session, the one place it is written down:
//   1. the tap (its links, then its stream), the microphone stream and the
//      silence filler's ticker: no capture callback runs after this;
//   2. a second task on the capture queue, behind every block the callbacks
//      posted before step 1, so none of them is lost: the mixer is flushed
//      into the writer, the writer queue drains and the writer finishes its
//      file (removed again when discarding);
//   3. the shared meter is reset.
// A start that fails runs both steps at once: nothing it captured matters.

namespace mavolin {

// A periodic tick on its own thread that only posts to the capture queue, the
// stand-in for a timer source on a serial queue. A tick is skipped while the
// previous one still waits on the queue, so a busy queue never piles them up.
class CaptureSession::Ticker final : public TickSource {
public:
    Ticker(double firstSeconds, double intervalSeconds, std::function<void()> tick)
        : tick_(std::move(tick)),
          worker_([this, firstSeconds, intervalSeconds] { run(firstSeconds, intervalSeconds); }) {}

    ~Ticker() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

private:
    void run(double firstSeconds, double intervalSeconds) {
        using Steady = std::chrono::steady_clock;
        auto toDuration = [](double seconds) {
            return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
        };
        auto next = Steady::now() + toDuration(firstSeconds);
        std::unique_lock lock(mutex_);
        while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
            lock.unlock();
            tick_();
            lock.lock();
            next += toDuration(intervalSeconds);
            if (next < Steady::now()) // woken late: no burst of catch-up ticks
                next = Steady::now() + toDuration(intervalSeconds);
        }
    }

    std::function<void()> tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread worker_;
};

CaptureSession::TickSourceFactory CaptureSession::threadTicks() {
    return [](double firstSeconds, double intervalSeconds, std::function<void()> tick) {
        return std::make_unique<Ticker>(firstSeconds, intervalSeconds, std::move(tick));
    };
}

std::shared_ptr<CaptureSession> CaptureSession::create(std::shared_ptr<LevelMeter> meter, AudioServer& server,
                                                       Clock clock, TickSourceFactory ticks) {
    return std::shared_ptr<CaptureSession>(
        new CaptureSession(std::move(meter), server, std::move(clock), std::move(ticks)));
}

CaptureSession::CaptureSession(std::shared_ptr<LevelMeter> meter, AudioServer& server, Clock clock,
                               TickSourceFactory ticks)
    : meter_(std::move(meter)), server_(server), clock_(std::move(clock)),
      ticks_(ticks ? std::move(ticks) : threadTicks()),
      queue_(std::make_shared<SerialQueue>(appLabel(".capture"), SerialQueue::Priority::userInteractive)) {}

CaptureSession::~CaptureSession() {
    // An owner that forgot teardown: at least no stream outlives us.
    connectionWatch_.cancel();
    filler_.reset();
    {
        std::lock_guard lock(tapMutex_);
        processTap_.reset();
    }
    microphone_.reset();
    // The last reference may go in one of our own queue's tasks: the queue
    // then lets its worker finish the remaining tasks on its own.
}

void CaptureSession::setOnFatalError(FatalErrorCallback callback) {
    onFatalError_ = std::move(callback);
}

void CaptureSession::drainQueue() {
    queue_->drain();
}

std::shared_ptr<ProcessTapCapture> CaptureSession::processTap() const {
    std::lock_guard lock(tapMutex_);
    return processTap_;
}

void CaptureSession::start(CaptureConfiguration configuration, StartCompletion completion) {
    queue_->async([self = shared_from_this(), configuration = std::move(configuration),
                   completion = std::move(completion)]() mutable {
        // A second start leaves the running capture and its file alone.
        if (self->started_) {
            if (completion)
                completion(CaptureError::serverFailed("This capture was already started."));
            return;
        }
        self->configuration_ = std::move(configuration);
        std::optional<CaptureError> error;
        try {
            error = self->startOnQueue();
        } catch (const std::exception& failure) {
            // E.g. a thread that cannot be created: a failed start, not a lost queue.
            error =
                CaptureError::serverFailed(std::string("Capture could not start: ") + failure.what() + ".");
        }
        if (error)
            self->teardownOnQueue(Discard::yes); // its outcome does not matter
        else
            self->running_ = true;
        if (completion)
            completion(std::move(error));
    });
}

void CaptureSession::teardown(Discard discard, TeardownCompletion completion) {
    queue_->async([self = shared_from_this(), discard, completion = std::move(completion)]() mutable {
        self->stopCaptureOnQueue();
        self->queue_->async([self, discard, completion = std::move(completion)] {
            TeardownOutcome outcome = self->finishOnQueue(discard);
            if (completion)
                completion(std::move(outcome));
        });
    });
}

void CaptureSession::setPaused(bool paused) {
    queue_->async([weak = weak_from_this(), paused] {
        if (auto self = weak.lock(); self && self->mixer_)
            self->mixer_->setPaused(paused);
    });
}

std::optional<CaptureError> CaptureSession::startOnQueue() {
    started_ = true;
    const CaptureConfiguration& config = configuration_;
    std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = queue_;

    // 1. The file first: if it cannot be made, nothing else is built. It is
    // written on its own queue; a write error or a disk that falls behind
    // ends the take at once through the fatal path.
    if (config.outputPath) {
        try {
            auto file = std::make_shared<AudioFileWriter>(*config.outputPath, config.preset, config.title,
                                                          config.comment);
            writer_ =
                std::make_shared<BufferedFileWriter>(file, [weakSelf, weakQueue](const WriterError& error) {
                    if (auto queue = weakQueue.lock())
                        queue->async([weakSelf, error] {
                            if (auto self = weakSelf.lock())
                                self->reportFatal(CaptureError::fromWriter(error));
                        });
                });
        } catch (const WriterError& error) {
            return CaptureError::fromWriter(error);
        }
    }
    // 2. The mixer.
    mixer_ = std::make_shared<StereoMixer>(config.mode, writer_, meter_);
    connectionWatch_ = server_.subscribe(
        GraphChange::connection,
        [weakQueue](std::function<void()> task) {
            if (auto queue = weakQueue.lock())
                queue->async(std::move(task));
        },
        [weakSelf](GraphChange) {
            if (auto self = weakSelf.lock())
                self->reportFatal(CaptureError::serverFailed("The connection to the sound server was lost."));
        });
    auto streamFailed = [weakSelf, weakQueue](const std::string& reason) {
        if (auto queue = weakQueue.lock())
            queue->async([weakSelf, reason] {
                if (auto self = weakSelf.lock())
                    self->reportFatal(
                        CaptureError::serverFailed("The sound server stopped the capture: " + reason + "."));
            });
    };

    // 3. The microphone.
    if (config.mode == StereoMixer::Mode::microphone || config.mode == StereoMixer::Mode::voip) {
        microphone_ = std::make_unique<MicrophoneCapture>(
            [weakSelf, weakQueue](std::vector<float> samples) {
                auto queue = weakQueue.lock();
                if (!queue)
                    return;
                queue->async([weakSelf, samples = std::move(samples)] {
                    if (auto self = weakSelf.lock(); self && self->mixer_)
                        self->mixer_->pushMicrophone(samples);
                });
            },
            server_);
        microphone_->setOnStreamFailed(streamFailed);
        try {
            microphone_->start(config.micDeviceUID);
        } catch (const CaptureError& error) {
            return error;
        }
        if (config.mode == StereoMixer::Mode::microphone)
            return std::nullopt;
    }

    // 4. The filler keeps the application side at real time from now on.
    startSilenceFiller();

    // 5. The application: only through a sound server that answers.
    if (!server_.snapshot())
        return CaptureError::noSoundServer();
    auto tap = std::make_shared<ProcessTapCapture>(
        config.appIdentity, config.appPID,
        [weakSelf, weakQueue](std::shared_ptr<PcmBuffer> buffer) {
            auto queue = weakQueue.lock();
            if (!queue)
                return;
            queue->async([weakSelf, buffer = std::move(buffer)] {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                const double now = self->clock_();
                self->lastRealAppAudio_ = now;
                self->lastAppPush_ = now;
                if (self->mixer_)
                    self->mixer_->pushApplication(*buffer);
            });
        },
        server_);
    tap->setOnStreamFailed(streamFailed);
    try {
        tap->start();
    } catch (const TapError& error) {
        return CaptureError::fromTap(error); // the unstored tap has undone itself
    }
    // Without a tap the application is reached through the streams it plays:
    // with none playing now there is nothing to follow it by.
    if (!server_.capturesByProcessTap() && tap->linkCount() == 0) {
        tap->stop();
        return CaptureError::appNotFound(config.appIdentity);
    }
    std::lock_guard lock(tapMutex_);
    processTap_ = std::move(tap);
    return std::nullopt;
}

CaptureSession::TeardownOutcome CaptureSession::teardownOnQueue(Discard discard) {
    stopCaptureOnQueue();
    return finishOnQueue(discard);
}

void CaptureSession::stopCaptureOnQueue() {
    running_ = false;
    connectionWatch_.cancel();
    std::shared_ptr<ProcessTapCapture> tap;
    {
        std::lock_guard lock(tapMutex_);
        tap = std::move(processTap_);
    }
    if (tap)
        tap->stop();
    if (microphone_) {
        microphone_->stop();
        microphone_.reset();
    }
    filler_.reset();
}

CaptureSession::TeardownOutcome CaptureSession::finishOnQueue(Discard discard) {
    TeardownOutcome outcome = WriterError::noAudio();
    if (writer_) {
        if (mixer_)
            mixer_->flush();
        std::shared_ptr<BufferedFileWriter> writer = std::move(writer_);
        mixer_.reset();
        const std::optional<WriterError> reported = writer->failure();
        writer->finish([&](std::optional<WriterError> error) {
            if (discard == Discard::yes) {
                std::error_code ignored;
                std::filesystem::remove(writer->path(), ignored);
            }
            // A write error already ended the take through the fatal path;
            // the file it left holds everything written before it.
            std::error_code ignored;
            if (error && error == reported && std::filesystem::exists(writer->path(), ignored))
                error.reset();
            if (error)
                outcome = *error;
            else
                outcome = writer->path();
        });
    } else {
        mixer_.reset();
    }
    meter_->reset();
    return outcome;
}

void CaptureSession::startSilenceFiller() {
    const double now = clock_();
    lastRealAppAudio_ = now;
    lastAppPush_ = now;
    auto pending = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    filler_ = ticks_(fillerFirstTickSeconds, fillerIntervalSeconds, [weakSelf, weakQueue, pending] {
        auto queue = weakQueue.lock();
        if (!queue || pending->exchange(true))
            return;
        queue->async([weakSelf, pending] {
            pending->store(false);
            if (auto self = weakSelf.lock())
                self->fillSilenceIfIdle();
        });
    });
}

void CaptureSession::fillSilenceIfIdle() {
    if (!mixer_)
        return;
    const double now = clock_();
    if (!(now - lastRealAppAudio_ > idleThresholdSeconds))
        return; // application audio is flowing
    // The fraction of a frame lost to truncation is not carried over.
    auto frames = static_cast<std::int64_t>((now - lastAppPush_) * StereoMixer::sampleRate);
    lastAppPush_ = now;
    while (frames > 0) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, fillerChunkFrames));
        std::shared_ptr<PcmBuffer> silence = PcmBuffer::make(StereoMixer::stereoFormat(), chunk);
        if (!silence)
            break;
        silence->setFrameLength(chunk); // made zeroed
        mixer_->pushApplication(*silence);
        frames -= chunk;
    }
}

void CaptureSession::reportFatal(const CaptureError& error) {
    if (running_ && onFatalError_)
        onFatalError_(error);
}

} // namespace mavolin
