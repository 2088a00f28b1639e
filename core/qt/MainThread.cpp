#include "core/qt/MainThread.h"

#include <QCoreApplication>

#include <mutex>

namespace mavolin {

namespace {

// The application object to post to, known from its constructor to the
// start of its destructor: a worker holding the lock never posts to an
// application that is being torn down, which instance() alone cannot promise.
struct Receiver {
    std::mutex mutex;
    QCoreApplication* application = nullptr;
};

Receiver& receiver() {
    static Receiver shared;
    return shared;
}

void forgetApplication() {
    Receiver& r = receiver();
    std::lock_guard lock(r.mutex);
    r.application = nullptr;
}

// Runs in every application object's constructor (and at once if one exists
// already); the post routine runs at the start of its destructor.
void learnApplication() {
    Receiver& r = receiver();
    {
        std::lock_guard lock(r.mutex);
        r.application = QCoreApplication::instance();
    }
    qAddPostRoutine(&forgetApplication);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(learnApplication)

void postToMainThread(std::function<void()> task) {
    Receiver& r = receiver();
    std::unique_lock lock(r.mutex);
    if (!r.application) {
        lock.unlock();
        return; // `task` and what it holds go here, outside the lock
    }
    QMetaObject::invokeMethod(r.application, std::move(task), Qt::QueuedConnection);
}

} // namespace mavolin
