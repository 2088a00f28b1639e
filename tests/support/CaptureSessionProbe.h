#pragma once

// What the tests see of a capture session beyond its public face.

#include "capture/CaptureSession.h"
#include "core/SerialQueue.h"

namespace mavolin {

struct CaptureSessionProbe {
    // Returns once every task already posted to the session's capture queue
    // has run: tests step a session deterministically with it.
    static void drainQueue(CaptureSession& session) { session.queue_->drain(); }
};

} // namespace mavolin
