/*
 * Puts a capture session behind the recorder's coroutine interface and turns its errors into
 * sentences for the user. An asynchronous call goes out through a lambda that holds the session by
 * shared pointer; its completion passes an answer to a MainThreadAnswer, and the awaiting
 * coroutine resumes with it. Around this runs the life of the recovery marker: made before the
 * session is asked to write, added to with markers, and dropped when a start or hand-over fails or
 * the teardown is over. The coroutines use marker_ after their await, so the adapter must outlive
 * them.
 */
#include "control/CaptureSessionAdapter.h"

#include "control/TakeRecovery.h"

#include "audio/TakeFile.h"
#include "core/qt/OnQueue.h"

#include <QDateTime>

#include <algorithm>

namespace mavolin {

namespace {

SessionError toSessionError(const WriterError& error) {
    return {QString::fromStdString(error.description())};
}

// The fallback answer for a completion that was dropped uncalled, so that an awaiting coroutine
// ends with an error instead of waiting forever.
SessionError unanswered() {
    return {QStringLiteral("The capture ended without an answer.")};
}

std::string streamEndedText(const CaptureError& error) {
    // The microphone's stream ends only with its device; the server's words add nothing.
    const std::string reason =
        error.side() == CaptureError::Side::microphone ? "the audio input device was closed"
        : error.detail().empty() ? "the sound server closed the application audio stream"
                                 : error.detail();
    return "The sound server stopped the capture: " + reason + ".";
}

} // namespace

std::string captureErrorText(const CaptureError& error) {
    using Kind = CaptureError::Kind;
    switch (error.kind()) {
    case Kind::appNotFound:
        // Without an identity the sentence reads "The application is not running anymore. Choose
        // another source."
        return error.appIdentity().value_or("The application") +
               " is not running anymore. Choose another source.";
    case Kind::noSoundServer:
        return "No sound server is available for application audio.";
    case Kind::micUnavailable:
        return "The audio input device is not available.";
    case Kind::step:
        // A failed step with status -13 on the application side reads "Could not", the step's
        // text, "for the application's audio (error -13)."; on the microphone side the middle part
        // is left out.
        return std::string("Could not ") + stepText(error.step()) +
               (error.side() == CaptureError::Side::application ? " for the application's audio" : "") +
               " (error " + std::to_string(error.status()) + ").";
    case Kind::alreadyStarted:
        return "This capture was already started.";
    case Kind::startFailed:
        return "Capture could not start: " + error.detail() + ".";
    case Kind::connectionLost:
        return "The connection to the sound server was lost.";
    case Kind::streamEnded:
        return streamEndedText(error);
    case Kind::writer:
        return error.writerError()->description();
    }
    // Reached only by a kind the switch does not list; the cases above all return.
    return error.what();
}

SessionError toSessionError(const CaptureError& error) {
    // Only the application's audio asks for a permission the user can grant
    // here; a refused microphone has its own way to ask (Permissions).
    const bool denied = error.kind() == CaptureError::Kind::step && error.permissionDenied() &&
                        error.side() == CaptureError::Side::application;
    return {QString::fromStdString(captureErrorText(error)),
            denied ? SessionError::Kind::applicationAudioDenied : SessionError::Kind::failed};
}

CaptureSessionAdapter::CaptureSessionAdapter(std::shared_ptr<LevelMeter> meter, AudioServer& server,
                                             std::optional<std::filesystem::path> markerFolder)
    : session_(CaptureSession::create(std::move(meter), server)),
      markerFolder_(markerFolder ? std::move(*markerFolder) : TakeRecovery::markerFolder()) {}

CaptureSessionAdapter::~CaptureSessionAdapter() = default;

namespace {

// Wraps a handler that takes a SessionError into one the session can call with its own error. An
// empty handler is accepted and the error then goes nowhere. The wrapper does not change threads:
// the handler runs wherever the session calls it.
CaptureSession::FatalErrorCallback worded(RecordingSession::FatalErrorHandler handler) {
    return [handler = std::move(handler)](const CaptureError& error) {
        if (handler)
            handler(toSessionError(error));
    };
}

} // namespace

void CaptureSessionAdapter::setOnFatalError(FatalErrorHandler handler) {
    session_->setOnFatalError(worded(std::move(handler)));
}

// Without an output path the session is a monitor: marker_ stays null, and the other methods read
// that as "no take here". With one, the record carries what is known of the take before its file
// exists.
void CaptureSessionAdapter::markTake(const CaptureConfiguration& config) {
    if (!config.outputPath)
        return;
    TakeRecord record;
    record.file = *config.outputPath;
    record.preset = config.preset;
    record.title = QString::fromStdString(config.title);
    record.comment = QString::fromStdString(config.comment);
    record.startTime = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    marker_ = TakeMarker::create(markerFolder_, std::move(record));
    // Only a container other than wave is looked at for fragments in teardown().
    crashSafeM4a_ = presets::encoderParameters(config.preset).container != Container::wave;
}

QCoro::Task<std::optional<SessionError>> CaptureSessionAdapter::start(CaptureConfiguration config) {
    // Has to come before the session starts, since a crash between the file's creation and a later
    // marker would leave a file nobody looks for. It also reads config before the lambda below
    // moves it away.
    markTake(config);

    // The completion runs on the capture queue; one dropped without being
    // called (its queue went away, or the task threw) still answers.
    auto startSession = [session = session_, config = std::move(config)](
                            const Answer<std::optional<SessionError>>& answer) mutable {
        session->start(std::move(config), [answer](std::optional<CaptureError> error) {
            std::optional<SessionError> failure;
            if (error)
                failure = toSessionError(*error);
            answer(std::move(failure));
        });
    };
    // Named first: GCC 12 destroys what a co_await expression builds from a lambda twice.
    MainThreadAnswer<std::optional<SessionError>> started(std::move(startSession),
                                                          std::optional<SessionError>(unanswered()));
    auto failure = co_await started;
    if (failure)
        marker_.reset(); // the failed start left no file
    co_return failure;
}

void CaptureSessionAdapter::setPaused(bool paused) {
    session_->setPaused(paused);
}

void CaptureSessionAdapter::setPreRoll(int seconds) {
    // Clamped before the cast: -5 becomes 0, where the bare cast to unsigned would make it
    // 4294967291.
    session_->setPreRoll(static_cast<std::uint32_t>(std::max(seconds, 0)));
}

QCoro::Task<HandOverResult> CaptureSessionAdapter::handOver(CaptureConfiguration take,
                                                            FatalErrorHandler handler) {
    // A hand-over turns a running monitor into a take, so it needs a file to write and a session
    // that is not a take already. Otherwise the default result goes back and the session is not
    // touched.
    if (!take.outputPath || marker_)
        co_return HandOverResult{};
    // Marked before the session can create the file, and before the lambda below moves the
    // configuration away.
    markTake(take);
    auto handOver = [session = session_, take = std::move(take),
                     onFatal = worded(std::move(handler))](const Answer<HandOverResult>& answer) mutable {
        session->handOver(std::move(take), std::move(onFatal), [answer](CaptureSession::HandOver outcome) {
            HandOverResult result;
            result.handedOver = outcome.handedOver;
            if (outcome.error)
                result.failure = toSessionError(*outcome.error);
            // Frames to seconds; at a rate of 48000, for example, 72000 frames would be 1.5 s. The
            // conversion to double comes first so that the fraction is kept.
            result.preRollSeconds = double(outcome.preRollFrames) / StereoMixer::sampleRate;
            answer(std::move(result));
        });
    };
    // A completion dropped uncalled counts as not handed over, which also drops the marker below.
    MainThreadAnswer<HandOverResult> handed(std::move(handOver), HandOverResult{false, unanswered()});
    HandOverResult result = co_await handed;
    if (!result.handedOver)
        marker_.reset(); // no file was made
    co_return result;
}

QCoro::Task<TeardownResult> CaptureSessionAdapter::teardown(Discard discard) {
    // A kept .m4a still in fragments (a full disk left no room for its
    // ordinary copy); looked at on the capture queue, before the answer.
    auto unfinished = std::make_shared<std::optional<std::filesystem::path>>();
    // Worked out here and captured by value, so that the callback on the capture queue does not
    // read the adapter's fields. A monitor has no marker and skips the look at the file.
    const bool checkFragments = marker_ && crashSafeM4a_;
    auto tearDown = [session = session_, discard, unfinished,
                     checkFragments](const Answer<TeardownResult>& answer) {
        session->teardown(discard,
                          [answer, unfinished, checkFragments](CaptureSession::TeardownOutcome outcome) {
                              // The outcome holds either the path of the file or the writer's
                              // error. Only a path can be checked for fragments, and unfinished is
                              // filled before answer() lets the coroutine go on to read it.
                              if (const auto* file = std::get_if<std::filesystem::path>(&outcome)) {
                                  if (checkFragments && TakeFile::isFragmented(*file))
                                      *unfinished = *file;
                                  answer(TeardownResult(QString::fromStdString(file->string())));
                              } else {
                                  answer(TeardownResult(toSessionError(std::get<WriterError>(outcome))));
                              }
                          });
    };
    MainThreadAnswer<TeardownResult> tornDown(std::move(tearDown), TeardownResult(unanswered()));
    TeardownResult result = co_await tornDown;
    // Finished (or gone): nothing left to recover. Still in fragments: the
    // next launch finishes it.
    if (marker_ && *unfinished)
        marker_->leaveForRecovery(**unfinished);
    marker_.reset();
    co_return result;
}

QCoro::Task<std::optional<RecordingSession::Marker>> CaptureSessionAdapter::addMarker() {
    auto mark = [session = session_](const Answer<std::optional<Marker>>& answer) {
        session->addMarker([answer](std::optional<CaptureSession::Marker> marker) {
            std::optional<Marker> set;
            if (marker)
                set = Marker{marker->number, marker->frame};
            answer(set);
        });
    };
    // An answer that never comes reads as no marker set, the same as when the session declines.
    MainThreadAnswer<std::optional<Marker>> marked(std::move(mark), std::optional<Marker>());
    std::optional<Marker> marker = co_await marked;
    // Into the recovery's record as soon as it is set: a crash keeps it too.
    if (marker && marker_)
        marker_->addMarker(marker->frame);
    co_return marker;
}

bool CaptureSessionAdapter::usesProcessTap() const {
    return session_->usesProcessTap();
}

bool CaptureSessionAdapter::tapTargetIsPlaying() const {
    // The local copy is tested and used as one, and without a tap the answer is false.
    auto tap = session_->processTap();
    return tap && tap->targetIsPlaying();
}

RecordingSession::SideActivity CaptureSessionAdapter::applicationActivity() const {
    const CaptureSession::SideActivity side = session_->applicationActivity();
    return {side.frames, side.sawSignal, side.framesAtLastSound};
}

RecordingSession::SideActivity CaptureSessionAdapter::microphoneActivity() const {
    const CaptureSession::SideActivity side = session_->microphoneActivity();
    return {side.frames, side.sawSignal, side.framesAtLastSound};
}

// Sessions made here use the adapter's defaults for the server and the marker folder.
SessionFactory captureSessionFactory() {
    return [](std::shared_ptr<LevelMeter> meter) -> std::shared_ptr<RecordingSession> {
        return std::make_shared<CaptureSessionAdapter>(std::move(meter));
    };
}

} // namespace mavolin
