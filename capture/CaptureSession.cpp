#include "capture/CaptureSession.h"

#include "audio/BufferedFileWriter.h"
#include "audio/PreRollRing.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "core/SerialQueue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

// Teardown order of a session, the one place it is written down:
//   1. the ticks, the tap (its links, then its stream) and the microphone
//      stream: no capture callback runs after this;
//   2. what the rings still hold is drained into the mixer, so nothing the
//      server delivered is lost;
//   3. the mixer is flushed into the writer, the writer queue drains and the
//      writer finishes its file (removed again when discarding);
//   4. the shared meter is reset.
// A start that fails runs the same steps: nothing it captured matters.

namespace mavolin {

// The ticks of core's Ticker, at the capture queue's priority: a late tick is late audio.
class CaptureSession::CoreTicks final : public TickSource {
public:
    CoreTicks(double intervalSeconds, std::shared_ptr<WakeSignal> wake, std::function<void()> tick)
        : ticker_(
              appLabel(".ticks"),
              std::chrono::duration_cast<Ticker::Duration>(std::chrono::duration<double>(intervalSeconds)),
              std::move(tick), std::move(wake), Ticker::Priority::raised) {}

private:
    Ticker ticker_;
};

// The hand-written hop of every callback that arrives on another thread:
// lock the queue, post, and on the queue lock the session. Either may be gone
// by then, and then the work is dropped.
struct CaptureSession::Hop {
    std::weak_ptr<SerialQueue> queue;
    std::weak_ptr<CaptureSession> session;

    // Runs work(session) on the capture queue.
    template <typename Work> void post(Work work) const {
        if (auto target = queue.lock())
            target->async([session = session, work = std::move(work)]() mutable {
                if (auto self = session.lock())
                    work(*self);
            });
    }
    // Posts plain tasks to the capture queue (a subscription's executor).
    Executor executor() const {
        return [queue = queue](std::function<void()> task) {
            if (auto target = queue.lock())
                target->async(std::move(task));
        };
    }
};

CaptureSession::TickSourceFactory CaptureSession::threadTicks() {
    return [](double intervalSeconds, std::shared_ptr<WakeSignal> wake, std::function<void()> tick) {
        return std::make_unique<CoreTicks>(intervalSeconds, std::move(wake), std::move(tick));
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
    // An owner that forgot teardown: at least no stream outlives us (nor
    // writes into a ring that wakes what is gone), though others hold the tap.
    connectionWatch_.cancel();
    ticker_.reset();
    std::shared_ptr<ProcessTapCapture> tap;
    {
        std::lock_guard lock(tapMutex_);
        tap = std::move(processTap_);
    }
    if (tap)
        tap->stop();
    microphone_.reset();
    // The last reference may go in one of our own queue's tasks: the queue
    // then lets its worker finish the remaining tasks on its own.
}

CaptureSession::Hop CaptureSession::hop() {
    return Hop{queue_, weak_from_this()};
}

void CaptureSession::setOnFatalError(FatalErrorCallback callback) {
    onFatalError_ = std::move(callback);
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
                completion(CaptureError::alreadyStarted());
            return;
        }
        self->configuration_ = std::move(configuration);
        std::optional<CaptureError> error;
        try {
            error = self->startOnQueue();
        } catch (const std::exception& failure) {
            // E.g. a thread that cannot be created: a failed start, not a lost queue.
            error = CaptureError::startFailed(failure.what());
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
        TeardownOutcome outcome = self->teardownOnQueue(discard);
        if (completion)
            completion(std::move(outcome));
    });
}

void CaptureSession::setPaused(bool paused) {
    hop().post([paused](CaptureSession& self) {
        if (self.mixer_)
            self.mixer_->setPaused(paused);
    });
}

void CaptureSession::addMarker(MarkerCompletion completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)] {
        std::optional<Marker> marker;
        if (self->writer_ && self->mixer_ && self->running_) {
            self->markers_.push_back(self->filePositionFrames());
            marker = Marker{self->markers_.size(), self->markers_.back()};
        }
        if (completion)
            completion(marker);
    });
}

std::int64_t CaptureSession::filePositionFrames() const {
    return static_cast<std::int64_t>(fileFrames());
}

void CaptureSession::setPreRoll(std::uint32_t seconds) {
    hop().post([seconds](CaptureSession& self) { self.setPreRollOnQueue(seconds); });
}

void CaptureSession::setPreRollOnQueue(std::uint32_t seconds) {
    preRollSeconds_ = seconds;
    // A take keeps nothing aside; before the start the ring is made with the mixer.
    if (writer_ || !mixer_ || (preRoll_ ? preRoll_->seconds() == seconds : seconds == 0))
        return;
    std::shared_ptr<PreRollRing> ring = PreRollRing::make(seconds);
    if (ring && preRoll_)
        preRoll_->copyTo(*ring);
    preRoll_ = std::move(ring);
    mixer_->setSink(preRoll_);
}

void CaptureSession::handOver(CaptureConfiguration take, FatalErrorCallback onFatal,
                              HandOverCompletion completion) {
    queue_->async([self = shared_from_this(), take = std::move(take), onFatal = std::move(onFatal),
                   completion = std::move(completion)]() mutable {
        HandOver result = self->handOverOnQueue(std::move(take), std::move(onFatal));
        if (completion)
            completion(std::move(result));
    });
}

CaptureSession::HandOver CaptureSession::handOverOnQueue(CaptureConfiguration take,
                                                         FatalErrorCallback onFatal) {
    const CaptureConfiguration& now = configuration_;
    const bool same = take.mode == now.mode && take.appIdentity == now.appIdentity &&
                      take.appPID == now.appPID && take.micDeviceUID == now.micDeviceUID;
    if (!running_ || failing_ || writer_ || !preRoll_ || !mixer_ || !same || !take.outputPath)
        return {};
    const CaptureConfiguration monitor = std::exchange(configuration_, std::move(take));
    if (auto error = startWriter(preRoll_->seconds())) {
        configuration_ = monitor;
        return {false, std::move(error)};
    }
    // The ring's newest frame is the mixer's last: the file goes on from there.
    preRoll_->copyTo(*writer_);
    preRollFrames_ = preRoll_->heldFrames();
    writtenBeforeFile_ = mixer_->writtenFrames();
    mixer_->setSink(writer_);
    preRoll_.reset();
    onFatalError_ = std::move(onFatal);
    return {true, std::nullopt, preRollFrames_};
}

std::uint64_t CaptureSession::fileFrames() const {
    if (!writer_ || !mixer_)
        return 0;
    return preRollFrames_ + mixer_->writtenFrames() - writtenBeforeFile_;
}

std::optional<CaptureError> CaptureSession::startOnQueue() {
    started_ = true;
    const StereoMixer::Mode mode = configuration_.mode;
    // The file first: if it cannot be made, nothing else is built.
    if (auto error = startWriter())
        return error;
    if (!writer_ && preRollSeconds_ > 0)
        preRoll_ = PreRollRing::make(preRollSeconds_); // none when there is no memory for it
    std::shared_ptr<AudioBlockSink> sink = writer_;
    if (!sink)
        sink = preRoll_;
    mixer_ = std::make_shared<StereoMixer>(mode, std::move(sink), meter_);
    watchConnection();
    wake_ = std::make_shared<WakeSignal>();
    // The stream path's two devices keep clocks of their own; on PipeWire the node group shares one.
    mixer_->setDriftCorrection(mode == StereoMixer::Mode::voip && !server_.capturesByProcessTap());
    if (auto error = startSides(mode))
        return error;
    // Ticks start once both sides are up, so nothing reads either before;
    // what came meanwhile is drained at once.
    startTicker();
    wake_->raise();
    return std::nullopt;
}

std::optional<CaptureError> CaptureSession::startSides(StereoMixer::Mode mode) {
    if (mode == StereoMixer::Mode::voip) {
        static std::atomic<unsigned> sessions{0};
        nodeGroup_ = appLabel(".voip-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions));
    }
    // The microphone waits for the session manager to route its stream, the
    // tap for its own links: a VoIP take waits for both at once, the
    // microphone's start on a queue of its own that this function joins.
    std::optional<CaptureError> microphoneError;
    std::optional<SerialQueue> microphoneStart;
    if (mode == StereoMixer::Mode::voip) {
        microphoneStart.emplace(appLabel(".mic-start"));
        microphoneStart->async([this, &microphoneError] {
            try {
                microphoneError = startMicrophone();
            } catch (const std::exception& failure) { // as start() takes it, not a lost queue
                microphoneError = CaptureError::startFailed(failure.what());
            }
        });
    } else if (mode == StereoMixer::Mode::microphone) {
        if (auto error = startMicrophone())
            return error;
    }
    // The application side is kept at real time from here on.
    const double now = clock_();
    timeline_ = CaptureTimeline(now);
    lastRealAppAudio_ = now;
    lastAppPush_ = now;
    std::optional<CaptureError> error;
    if (mode != StereoMixer::Mode::microphone)
        error = startTap();
    microphoneStart.reset(); // the microphone's start has ended
    // The microphone's failure is the one to tell: it is what the user can fix first.
    return microphoneError ? microphoneError : error;
}

std::optional<CaptureError> CaptureSession::startWriter(std::uint32_t preRollSeconds) {
    if (!configuration_.outputPath)
        return std::nullopt;
    // Written on its own queue; a write error or a disk that falls behind
    // ends the take at once through the fatal path.
    try {
        auto file = std::make_shared<AudioFileWriter>(*configuration_.outputPath, configuration_.preset,
                                                      configuration_.title, configuration_.comment);
        file->setFallbackFolder(configuration_.fallbackFolder);
        file_ = file;
        writer_ = std::make_shared<BufferedFileWriter>(
            file,
            [hop = hop()](const WriterError& error) {
                hop.post(
                    [error](CaptureSession& self) { self.reportFatal(CaptureError::fromWriter(error)); });
            },
            BufferedFileWriter::defaultBufferSeconds + preRollSeconds);
    } catch (const WriterError& error) {
        return CaptureError::fromWriter(error);
    }
    return std::nullopt;
}

void CaptureSession::watchConnection() {
    const Hop hop = this->hop();
    connectionWatch_ =
        server_.subscribe(GraphChange::connection, hop.executor(), [weak = hop.session](GraphChange) {
            if (auto self = weak.lock())
                self->reportFatal(CaptureError::connectionLost());
        });
}

std::function<void(const CaptureError&)> CaptureSession::streamFailure() {
    return [hop = hop()](const CaptureError& error) {
        hop.post([error](CaptureSession& self) { self.reportFatal(error); });
    };
}

std::optional<CaptureError> CaptureSession::startMicrophone() {
    microphone_ = std::make_unique<MicrophoneCapture>(server_);
    microphone_->setOnStreamFailed(streamFailure());
    microphone_->setNodeGroup(nodeGroup_);
    try {
        microphone_->start(configuration_.micDeviceUID);
    } catch (const CaptureError& error) {
        return error;
    }
    // Blocks the ring took before this wait for the next one, or the first tick.
    microphone_->feed()->ring().wakeAfter(wake_.get(), 0);
    return std::nullopt;
}

std::optional<CaptureError> CaptureSession::startTap() {
    // Only through a sound server that answers now: the listing's copy may
    // still show one that has gone.
    if (!server_.snapshot())
        return CaptureError::noSoundServer();
    auto tap =
        std::make_shared<ProcessTapCapture>(configuration_.appIdentity, configuration_.appPID, server_);
    tap->setOnStreamFailed(streamFailure());
    tap->setNodeGroup(nodeGroup_);
    tap->feed().ring().wakeAfter(wake_.get(), 0);
    try {
        tap->start();
    } catch (const CaptureError& error) {
        return error; // the unstored tap has undone itself
    }
    // Without a tap the application is reached through the streams it plays:
    // with none playing now there is nothing to follow it by.
    if (!server_.capturesByProcessTap() && tap->linkCount() == 0) {
        tap->stop();
        return CaptureError::appNotFound(configuration_.appIdentity);
    }
    std::lock_guard lock(tapMutex_);
    processTap_ = std::move(tap);
    return std::nullopt;
}

void CaptureSession::startTicker() {
    // A tick is skipped while the previous one still waits on the queue, so
    // a busy queue never piles them up.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    ticker_ = ticks_(tickIntervalSeconds, wake_, [hop = hop(), pending] {
        if (pending->exchange(true))
            return;
        hop.post([pending](CaptureSession& self) {
            pending->store(false);
            self.tickOnQueue();
        });
    });
}

CaptureSession::TeardownOutcome CaptureSession::teardownOnQueue(Discard discard) {
    stopCaptureOnQueue();
    return finishOnQueue(discard);
}

void CaptureSession::stopCaptureOnQueue() {
    running_ = false;
    connectionWatch_.cancel();
    ticker_.reset();
    std::shared_ptr<ProcessTapCapture> tap;
    {
        std::lock_guard lock(tapMutex_);
        tap = std::move(processTap_);
    }
    if (tap)
        tap->stop();
    if (microphone_)
        microphone_->stop();
    // Nothing writes into the rings any more: what they hold is the end of the take.
    fillCaptureGap(tap.get(), true); // a stop asked for as the process resumed
    drainRings(tap.get());
    microphone_.reset();
}

CaptureSession::TeardownOutcome CaptureSession::finishOnQueue(Discard discard) {
    TeardownOutcome outcome = WriterError::noAudio();
    if (writer_) {
        if (mixer_)
            mixer_->flush();
        std::shared_ptr<BufferedFileWriter> writer = std::move(writer_);
        mixer_.reset();
        // Read by the file's finish on the writer queue, which the finish below hands over to.
        if (file_)
            file_->setMarkers(std::move(markers_));
        file_.reset();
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
    preRoll_.reset();
    meter_->reset();
    return outcome;
}

void CaptureSession::drainRings(ProcessTapCapture* tap) {
    if (!mixer_)
        return;
    CaptureFeed* feeds[2] = {microphone_ ? microphone_->feed() : nullptr, tap ? &tap->feed() : nullptr};
    for (int side = 0; side < 2; ++side) {
        CaptureFeed* feed = feeds[side];
        if (!feed)
            continue;
        const std::size_t pushed = feed->drainInto(*mixer_);
        if (!heard_[side] && pushed > 0) {
            heard_[side] = true;
            feed->ring().wakeAfter(wake_.get(), drainIntervalSeconds); // from now on, in batches
        }
        const std::uint64_t delivered =
            deliveredFrames_[side].fetch_add(pushed, std::memory_order_relaxed) + pushed;
        if (feed->takePeak() >= soundThreshold)
            framesAtLastSound_[side].store(delivered, std::memory_order_relaxed);
        if (feed->sawSignal())
            deliveredSignal_[side].store(true, std::memory_order_relaxed);
        if (side == 1 && pushed > 0) {
            lastRealAppAudio_ = clock_();
            lastAppPush_ = lastRealAppAudio_;
        }
        timeline_.advance(side, pushed);
        noteDrops(side, *feed);
    }
    logVoipClocks(tap);
}

void CaptureSession::logVoipClocks(ProcessTapCapture* tap) {
    if (clocksLogged_ || configuration_.mode != StereoMixer::Mode::voip || !heard_[0] || !heard_[1])
        return;
    const std::optional<std::uint32_t> microphone = microphone_ ? microphone_->clockId() : std::nullopt;
    const std::optional<std::uint32_t> application = tap ? tap->clockId() : std::nullopt;
    if (!microphone || !application)
        return; // a server that tells no clock, or a side whose node has not run yet
    // The server moves the side that ran first under the group's driver a
    // few cycles after the second joins: what they run by then is the answer.
    const double now = clock_();
    if (!clocksHeardAt_)
        clocksHeardAt_ = now;
    if (*microphone != *application && now - *clocksHeardAt_ < clockSettleSeconds)
        return;
    clocksLogged_ = true;
    RLog::write([&] {
        return "voip clocks: microphone driver " + std::to_string(*microphone) + ", application driver " +
               std::to_string(*application);
    });
}

void CaptureSession::noteDrops(int side, const CaptureFeed& feed) {
    const std::uint64_t dropped = feed.droppedFrames();
    if (dropped == reportedDrops_[side])
        return;
    const std::uint64_t lost = dropped - reportedDrops_[side];
    reportedDrops_[side] = dropped;
    lostFrames_.fetch_add(lost, std::memory_order_relaxed);
    RLog::write([&] {
        return std::string("capture: the ") + (side == 0 ? "microphone" : "application") +
               " ring was full; the take has a gap of " + std::to_string(lost) + " frames";
    });
}

bool CaptureSession::fillCaptureGap(ProcessTapCapture* tap, bool ending) {
    if (!mixer_)
        return true;
    const double now = clock_();
    const std::optional<std::uint64_t> found = timeline_.missingFrames(
        now,
        {microphone_ && microphone_->feed() ? microphone_->feed()->pendingFrames() : 0,
         tap ? tap->feed().pendingFrames() : 0},
        ending);
    if (!found || *found == 0)
        return found.has_value();
    const std::uint64_t missing = *found;
    // Where the take's audio stopped: what was written and what the side ahead still holds.
    const std::uint64_t at =
        fileFrames() + std::max(mixer_->pendingMicrophoneFrames(), mixer_->pendingApplicationFrames());
    mixer_->insertSilence(missing);
    timeline_.advanceAll(missing);
    lastAppPush_ = now; // the filler goes on from the gap's end
    // While paused the silence goes nowhere: paused time is not part of the take.
    if (writer_ && !mixer_->paused())
        RLog::write([&] { return CaptureTimeline::describeGap(missing, at); });
    return true;
}

void CaptureSession::tickOnQueue() {
    if (!fillCaptureGap(processTap_.get(), false))
        return;                    // the rings keep what comes until what the server kept meanwhile is in
    drainRings(processTap_.get()); // this queue alone changes processTap_
    if (configuration_.mode != StereoMixer::Mode::microphone)
        fillSilenceIfIdle(clock_());
    timeline_.settle(clock_());
}

void CaptureSession::fillSilenceIfIdle(double now) {
    if (!mixer_)
        return;
    if (!(now - lastRealAppAudio_ > idleThresholdSeconds))
        return; // application audio is flowing
    // The fraction of a frame lost to truncation is not carried over.
    auto frames = static_cast<std::int64_t>((now - lastAppPush_) * StereoMixer::sampleRate);
    lastAppPush_ = now;
    if (frames > 0 && !silence_) {
        silence_ = PcmBuffer::make(StereoMixer::stereoFormat(), fillerChunkFrames); // made zeroed
        if (!silence_)
            return;
    }
    timeline_.advance(1, static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)));
    while (frames > 0) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, fillerChunkFrames));
        silence_->setFrameLength(chunk);
        mixer_->pushApplication(*silence_);
        frames -= chunk;
    }
}

void CaptureSession::reportFatal(const CaptureError& error) {
    if (!running_)
        return;
    failing_ = true; // no hand-over from now on: the owner is told and ends it
    if (onFatalError_)
        onFatalError_(error);
}

} // namespace mavolin
