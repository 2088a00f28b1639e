#include "control/CaptureSessionAdapter.h"

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

namespace mavolin {

namespace {

// A one-shot result handed from the capture queue to an awaiting coroutine.
template <typename T> std::shared_ptr<QPromise<T>> startedPromise() {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    return promise;
}

template <typename T> void fulfil(QPromise<T>& promise, T value) {
    promise.addResult(std::move(value));
    promise.finish();
}

} // namespace

CaptureSessionAdapter::CaptureSessionAdapter(std::shared_ptr<LevelMeter> meter, AudioServer& server)
    : session_(CaptureSession::create(std::move(meter), server)) {}

SessionError CaptureSessionAdapter::toSessionError(const CaptureError& error) {
    SessionError result{QString::fromStdString(error.description()), kCaptureErrorDomain,
                        static_cast<int>(error.kind())};
    switch (error.kind()) {
    case CaptureError::Kind::serverFailed:
    case CaptureError::Kind::tap:
        // The server's own status, so that a refused permission shows as one.
        if (error.status() != 0) {
            result.domain = kSoundServerErrorDomain;
            result.code = error.status();
        }
        break;
    case CaptureError::Kind::writer:
        if (error.writerError())
            return toSessionError(*error.writerError());
        break;
    default:
        break;
    }
    return result;
}

SessionError CaptureSessionAdapter::toSessionError(const WriterError& error) {
    return {QString::fromStdString(error.description()), kWriterErrorDomain, static_cast<int>(error.kind())};
}

void CaptureSessionAdapter::setOnFatalError(FatalErrorHandler handler) {
    session_->setOnFatalError([handler = std::move(handler)](const CaptureError& error) {
        if (handler)
            handler(toSessionError(error));
    });
}

QCoro::Task<std::optional<SessionError>> CaptureSessionAdapter::start(SessionConfiguration config) {
    CaptureSession::Configuration configuration;
    configuration.mode = config.mode;
    configuration.appBundleID = config.appBundleID;
    configuration.appPID = config.appPID;
    configuration.micDeviceUID = config.micDeviceUID;
    if (config.outputURL)
        configuration.outputURL = std::filesystem::path(config.outputURL->toStdString());
    configuration.preset = config.preset;
    configuration.title = config.title.toStdString();
    configuration.comment = config.comment.toStdString();

    auto promise = startedPromise<std::optional<SessionError>>();
    QFuture<std::optional<SessionError>> future = promise->future();
    session_->start(std::move(configuration), [promise](std::optional<CaptureError> error) {
        std::optional<SessionError> failure;
        if (error)
            failure = toSessionError(*error);
        fulfil(*promise, std::move(failure));
    });
    co_return co_await future;
}

void CaptureSessionAdapter::setPaused(bool paused) {
    session_->setPaused(paused);
}

QCoro::Task<TeardownResult> CaptureSessionAdapter::teardown(Discard discard) {
    auto promise = startedPromise<TeardownResult>();
    QFuture<TeardownResult> future = promise->future();
    session_->teardown(discard == Discard::yes ? CaptureSession::Discard::yes : CaptureSession::Discard::no,
                       [promise](CaptureSession::TeardownOutcome outcome) {
                           if (const auto* file = std::get_if<std::filesystem::path>(&outcome))
                               fulfil(*promise, TeardownResult(QString::fromStdString(file->string())));
                           else
                               fulfil(*promise,
                                      TeardownResult(toSessionError(std::get<WriterError>(outcome))));
                       });
    co_return co_await future;
}

bool CaptureSessionAdapter::usesProcessTap() const {
    return session_->usesProcessTap();
}

bool CaptureSessionAdapter::tapSawSignal() const {
    auto tap = session_->processTap();
    return tap && tap->sawSignal();
}

bool CaptureSessionAdapter::tapTargetIsPlaying() const {
    auto tap = session_->processTap();
    return tap && tap->targetIsPlaying();
}

SessionFactory captureSessionFactory() {
    return [](std::shared_ptr<LevelMeter> meter) -> std::shared_ptr<RecordingSession> {
        return std::make_shared<CaptureSessionAdapter>(std::move(meter));
    };
}

} // namespace mavolin
