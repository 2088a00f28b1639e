#pragma once

#include "audio/LevelMeter.h"
#include "capture/CaptureConfiguration.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace mavolin {

// A capture failure as the user is told it (made by toSessionError in
// CaptureSessionAdapter.h, the one place that words a CaptureError).
struct SessionError {
    enum class Kind {
        failed,                 // `description` tells the user what went wrong
        applicationAudioDenied, // the sound server refused us the applications' audio
    };

    QString description;
    Kind kind = Kind::failed;

    bool operator==(const SessionError&) const = default;
};

// Where a finished session's file went, or why there is none.
using TeardownResult = std::variant<QString, SessionError>;

// What a running monitor's hand-over to a take came to.
struct HandOverResult {
    bool handedOver = false;             // else still a monitor, for its owner to tear down
    std::optional<SessionError> failure; // the take's file could not be made
    double preRollSeconds = 0;           // what the take's file begins with
};

// One run of capture as the recorder drives it: started once, torn down once.
// Both awaitables resume on the main thread.
class RecordingSession {
public:
    // Called on any thread when capture stops on its own; the owner still has
    // to tear the session down.
    using FatalErrorHandler = std::function<void(const SessionError&)>;

    virtual ~RecordingSession() = default;

    // Set before start().
    virtual void setOnFatalError(FatalErrorHandler handler) = 0;
    // Absent on success; on failure the session has already cleaned up.
    virtual QCoro::Task<std::optional<SessionError>> start(CaptureConfiguration config) = 0;
    virtual void setPaused(bool paused) = 0;
    virtual QCoro::Task<TeardownResult> teardown(Discard discard) = 0;

    // A marker set in a take: its number (from 1) and where it is in the
    // file, in frames at 48 kHz.
    struct Marker {
        std::size_t number = 0;
        std::int64_t frame = 0;
    };
    // Sets a marker at the take's current point in its file and keeps it for
    // the finished file and for a recovery; absent when no take runs.
    virtual QCoro::Task<std::optional<Marker>> addMarker() = 0;
    // A monitor keeps the last `seconds` of what it hears (0: nothing) for a
    // take to begin with; any time. Sessions without a pre-roll ignore it.
    virtual void setPreRoll(int seconds) { (void)seconds; }
    // Makes this running monitor the take `take` without stopping its
    // capture: the file begins with the pre-roll and goes on from it, and
    // `handler` replaces the monitor's. Refused by a monitor without a
    // pre-roll, one that met a fatal error, or one of another capture.
    virtual QCoro::Task<HandOverResult> handOver(CaptureConfiguration take, FatalErrorHandler handler) {
        (void)take;
        (void)handler;
        co_return HandOverResult{};
    }

    // Whether application audio comes from a process tap, and whether the
    // application has a running stream on the server now.
    virtual bool usesProcessTap() const = 0;
    virtual bool tapTargetIsPlaying() const = 0;

    // What one side of the capture has delivered so far: frames from the
    // server (never inserted silence), and whether any was not digital silence.
    // framesAtLastSound is `frames` as it stood after the last block that
    // reached -60 dBFS: 0 while none has, unchanged while the side is quiet.
    struct SideActivity {
        std::uint64_t frames = 0;
        bool sawSignal = false;
        std::uint64_t framesAtLastSound = 0;
    };
    virtual SideActivity applicationActivity() const = 0;
    virtual SideActivity microphoneActivity() const = 0;
};

using SessionFactory = std::function<std::shared_ptr<RecordingSession>(std::shared_ptr<LevelMeter> meter)>;

// Sessions on the sound server.
SessionFactory captureSessionFactory();

} // namespace mavolin
