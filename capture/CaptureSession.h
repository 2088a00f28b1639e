#pragma once

#include "audio/AudioFileWriter.h"
#include "audio/FormatPreset.h"
#include "audio/LevelMeter.h"
#include "audio/StereoMixer.h"
#include "audio/WriterError.h"
#include "capture/AudioServer.h"
#include "capture/CaptureConfiguration.h"
#include "capture/CaptureError.h"
#include "capture/CaptureTimeline.h"
#include "capture/MicrophoneCapture.h"
#include "capture/ProcessTapCapture.h"
#include "core/Clock.h"
#include "core/Ticker.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace mavolin {

class BufferedFileWriter;
class PreRollRing;
class SerialQueue;

// One run of capture: application audio (a process tap), microphone audio or
// both, mixed to stereo into the shared meter and, for a take, into a file. A
// session is started once, torn down once, and never reused; a monitor run is a
// session without an output file, until a hand-over makes it a take.
//
// Which inputs run, by mode:
//   application  tap + silence filler
//   microphone   microphone
//   voip         microphone (started first) + tap + silence filler
// The sound server's thread only copies each block into the input's ring
// (CaptureFeed), and the ring wakes the session once a batch waits (a side's
// first block at once). Each wake drains every ring into the mixer; a tick
// every tickIntervalSeconds without one is the take's clock as well: while
// application audio is expected, the filler inserts silence whenever the
// application has sent nothing for idleThresholdSeconds, so that the
// application side keeps pace with real time while the server does not run
// our tap at all. A longer stretch nothing stood for (the process was
// stopped) is filled with silence on every side before the next drain, and
// logged.
//
// Threads: every call may come from any thread. start and teardown run on the
// session's capture queue (identifier + ".capture") and call their completion
// there; so does everything touching the mixer and the writer. Owners must
// call teardown before dropping a session (the recorder wraps both calls into
// awaitable futures).
class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    // Nothing on success, else why capture could not start. When start fails
    // the session has already torn itself down with Discard::yes: no stream is
    // left running and no file is left behind.
    using StartCompletion = std::function<void(std::optional<CaptureError>)>;
    // The written file's location, or the error: the writer's failure to
    // finish, or noAudio for a monitor session (or a take that heard nothing).
    using TeardownOutcome = std::variant<std::filesystem::path, WriterError>;
    using TeardownCompletion = std::function<void(TeardownOutcome)>;
    using FatalErrorCallback = std::function<void(const CaptureError&)>;
    // What a monitor's hand-over to a take came to (see handOver).
    struct HandOver {
        bool handedOver = false;
        std::optional<CaptureError> error; // the take's file could not be made
        std::uint64_t preRollFrames = 0;   // what the file begins with, at 48 kHz
    };
    using HandOverCompletion = std::function<void(HandOver)>;

    // 0.3 s of missing application audio before silence is inserted.
    static constexpr double idleThresholdSeconds = 0.3;
    // How much audio a ring gathers before it wakes the drain, once its side
    // has been heard (its first block wakes it at once): a block waits about
    // this long, and the rings (2 s) never come close to full.
    static constexpr double drainIntervalSeconds = 0.02;
    // The pace of the ticks while no ring wakes the drain: the filler's and
    // the gap check's while nothing comes.
    static constexpr double tickIntervalSeconds = 0.05;
    // How long a VoIP take's two sides may run by different drivers before
    // the log says so: the server regroups them within a few cycles.
    static constexpr double clockSettleSeconds = 1.0;
    // 0.1 s at 48 kHz: the largest block of inserted silence.
    static constexpr std::uint32_t fillerChunkFrames = 4800;

    // The capture queue's ticks (drain and silence filler): when `wake` is
    // raised, else every `intervalSeconds`; `tick` only posts to the capture
    // queue. Dropping the source stops the ticks; none runs once its
    // destructor has returned. Tests inject a source they fire by hand.
    class TickSource {
    public:
        virtual ~TickSource() = default;
    };
    using TickSourceFactory = std::function<std::unique_ptr<TickSource>(
        double intervalSeconds, std::shared_ptr<WakeSignal> wake, std::function<void()> tick)>;
    // Ticks from a thread of their own (core's Ticker).
    static TickSourceFactory threadTicks();

    static std::shared_ptr<CaptureSession> create(std::shared_ptr<LevelMeter> meter,
                                                  AudioServer& server = audioServer(),
                                                  Clock clock = systemClock(),
                                                  TickSourceFactory ticks = threadTicks());
    ~CaptureSession();

    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Set before start. Called on the capture queue when the connection to the
    // sound server or one of the session's streams dies while the session runs;
    // the owner decides what follows and must still call teardown.
    void setOnFatalError(FatalErrorCallback callback);

    // Call once. The completion runs on the capture queue.
    void start(CaptureConfiguration configuration, StartCompletion completion);
    // Call once; never fails. On the capture queue: stops the ticks, the tap
    // and the microphone, drains what their rings still hold into the mixer,
    // flushes the mixer and finishes the writer (removing the file for
    // Discard::yes), and resets the meter. The completion runs on the capture
    // queue.
    void teardown(Discard discard, TeardownCompletion completion);
    // Capture keeps running while paused; the mixer stops writing.
    void setPaused(bool paused);

    // A marker: its number in the take (from 1) and where it is in the file,
    // in frames at the mixer's 48 kHz.
    struct Marker {
        std::size_t number = 0;
        std::int64_t frame = 0;
    };
    using MarkerCompletion = std::function<void(std::optional<Marker>)>;
    // Sets a marker at the file's current point (the pause point while
    // paused); teardown hands the markers to the writer's finish. The
    // completion runs on the capture queue, with nothing for a session that
    // writes no file or has ended.
    void addMarker(MarkerCompletion completion);
    // While no file is written: keeps the last `seconds` of what the mixer
    // makes (0: nothing, the default), in a ring made now and on every
    // change, for a take to begin with. Any time, from any thread.
    void setPreRoll(std::uint32_t seconds);
    // Makes this running monitor the take of `take` without stopping its
    // capture: the file is opened, the pre-roll written into it and then
    // everything the mixer makes from then on, and `onFatal` replaces the
    // monitor's handler. Refused (handedOver false, no error) unless the
    // monitor runs with a pre-roll, has met no fatal error and captures
    // what `take` asks for (mode, application, input); the error when the
    // file cannot be made. Either way it is then still a monitor. The
    // completion runs on the capture queue.
    void handOver(CaptureConfiguration take, FatalErrorCallback onFatal, HandOverCompletion completion);
    // Capture queue only: the frames the take's file holds so far, its
    // pre-roll included (48 kHz); 0 without a file.
    std::uint64_t fileFrames() const;

    // What the recorder checks a few seconds into a take: the running tap
    // (null in microphone mode, before start and after teardown). Its
    // sawSignal(), targetIsPlaying(), ioCycles() and lastInputBufferCount()
    // may be read from any thread.
    std::shared_ptr<ProcessTapCapture> processTap() const;
    // Whether application audio comes from a per-process tap (false on the
    // stream path of a PulseAudio server, and without application audio).
    bool usesProcessTap() const { return server_.capturesByProcessTap() && processTap() != nullptr; }

    // What one side has delivered so far: frames taken from the server (never
    // the filler's silence) and whether any of them was not digital silence;
    // framesAtLastSound is `frames` after the last drain whose peak reached
    // soundThreshold (0 while none has). Kept by the capture queue as it
    // drains; read from any thread.
    struct SideActivity {
        std::uint64_t frames = 0;
        bool sawSignal = false;
        std::uint64_t framesAtLastSound = 0;
    };
    // -60 dBFS: quieter than this, a side counts as having no sound.
    static constexpr float soundThreshold = 0.001f;
    SideActivity microphoneActivity() const { return activity(0); }
    SideActivity applicationActivity() const { return activity(1); }

    // Frames the rings had no room for so far (the capture queue fell behind
    // by more than they hold); each gap is logged when a drain finds it.
    std::uint64_t lostFrames() const { return lostFrames_.load(std::memory_order_relaxed); }

private:
    class CoreTicks;
    struct Hop;
    friend struct CaptureSessionProbe; // tests: steps the capture queue

    CaptureSession(std::shared_ptr<LevelMeter> meter, AudioServer& server, Clock clock,
                   TickSourceFactory ticks);

    // A way onto the capture queue for callbacks on other threads.
    Hop hop();
    // A stream's end, reported on the capture queue as fatal.
    std::function<void(const CaptureError&)> streamFailure();

    // The steps of a start, in their order; each returns why it failed.
    std::optional<CaptureError> startOnQueue();
    // `preRollSeconds` more may wait for the disk: a pre-roll arrives at once.
    std::optional<CaptureError> startWriter(std::uint32_t preRollSeconds = 0);
    void setPreRollOnQueue(std::uint32_t seconds);
    HandOver handOverOnQueue(CaptureConfiguration take, FatalErrorCallback onFatal);
    void watchConnection();
    // The microphone, the tap or both, as the mode asks.
    std::optional<CaptureError> startSides(StereoMixer::Mode mode);
    std::optional<CaptureError> startMicrophone();
    std::optional<CaptureError> startTap();
    void startTicker();
    // Once both sides of a VoIP take ran: which driver each ran by.
    void logVoipClocks(ProcessTapCapture* tap);

    TeardownOutcome teardownOnQueue(Discard discard);
    // The two steps of a teardown (see the order in the source).
    void stopCaptureOnQueue();
    TeardownOutcome finishOnQueue(Discard discard);
    // Moves what the rings hold into the mixer and logs any gap they left.
    void drainRings(ProcessTapCapture* tap);
    // Counts and logs the frames a side's ring had no room for since the last drain.
    void noteDrops(int side, const CaptureFeed& feed);
    // Before a drain: fills a stretch the capture missed (see CaptureTimeline)
    // with silence and logs it. False while the rings are to be held, unless `ending`.
    bool fillCaptureGap(ProcessTapCapture* tap, bool ending);
    void tickOnQueue();
    SideActivity activity(int side) const {
        return {deliveredFrames_[side].load(std::memory_order_relaxed),
                deliveredSignal_[side].load(std::memory_order_relaxed),
                framesAtLastSound_[side].load(std::memory_order_relaxed)};
    }
    void fillSilenceIfIdle(double now);
    void reportFatal(const CaptureError& error);
    // Where the take's file is now: the frames handed to the writer, at 48 kHz.
    std::int64_t filePositionFrames() const;

    const std::shared_ptr<LevelMeter> meter_;
    AudioServer& server_;
    const Clock clock_;
    const TickSourceFactory ticks_;
    std::shared_ptr<SerialQueue> queue_;
    CaptureConfiguration configuration_; // written by start on the queue before anything runs
    std::string nodeGroup_;              // VoIP: both sides' node group, so one driver runs them
    FatalErrorCallback onFatalError_;

    std::shared_ptr<WakeSignal> wake_; // raised by the rings; outlives the captures that write them
    mutable std::mutex tapMutex_;      // guards processTap_ against readers on other threads
    std::shared_ptr<ProcessTapCapture> processTap_;
    std::unique_ptr<MicrophoneCapture> microphone_;
    Subscription connectionWatch_;

    // Capture queue only.
    std::shared_ptr<StereoMixer> mixer_;
    std::shared_ptr<BufferedFileWriter> writer_;
    std::shared_ptr<AudioFileWriter> file_; // the writer's file, for the markers at its finish
    TakeFile::MarkerFrames markers_;
    std::uint32_t preRollSeconds_ = 0;
    std::shared_ptr<PreRollRing> preRoll_; // a monitor's, while it has one
    std::uint64_t preRollFrames_ = 0;      // what the file began with
    std::uint64_t writtenBeforeFile_ = 0;  // what the mixer made before the hand-over
    bool failing_ = false;                 // a fatal error was reported
    std::unique_ptr<TickSource> ticker_;
    std::shared_ptr<PcmBuffer> silence_; // the filler's block of zeros, made once
    double lastRealAppAudio_ = 0;
    double lastAppPush_ = 0;
    bool heard_[2] = {false, false}; // per ring (microphone, application): a drain has moved its audio
    std::uint64_t reportedDrops_[2] = {0, 0}; // per ring (microphone, application): logged so far
    bool started_ = false;
    bool clocksLogged_ = false;
    std::optional<double> clocksHeardAt_; // when both sides' clocks were first known
    CaptureTimeline timeline_;
    std::atomic<std::uint64_t> lostFrames_{0};
    std::atomic<std::uint64_t> deliveredFrames_[2] = {0, 0}; // per ring (microphone, application)
    std::atomic<bool> deliveredSignal_[2] = {false, false};
    std::atomic<std::uint64_t> framesAtLastSound_[2] = {0, 0};
    std::atomic<bool> running_{false}; // started, not yet torn down: fatal errors are reported
};

} // namespace mavolin
