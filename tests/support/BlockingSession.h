/*
 * Turns the session's callback-style start and teardown into calls that return what the callback
 * delivers, by pairing a promise with a future and waiting on it.
 */
#pragma once

// Start and teardown of a capture session, waited for on the calling thread.

#include "capture/CaptureSession.h"

#include <future>
#include <optional>

namespace mavolin::testsupport {

inline std::optional<CaptureError> startBlocking(CaptureSession& session, CaptureConfiguration config) {
    std::promise<std::optional<CaptureError>> done;
    auto result = done.get_future();
    // The callback refers to the local promise, so this frame must outlive it; the get() below
    // waits until the value is set.
    session.start(std::move(config),
                  [&](std::optional<CaptureError> error) { done.set_value(std::move(error)); });
    return result.get();
}

inline CaptureSession::TeardownOutcome teardownBlocking(CaptureSession& session,
                                                        Discard discard = Discard::no) {
    std::promise<CaptureSession::TeardownOutcome> done;
    auto result = done.get_future();
    session.teardown(discard,
                     [&](CaptureSession::TeardownOutcome outcome) { done.set_value(std::move(outcome)); });
    return result.get();
}

} // namespace mavolin::testsupport
