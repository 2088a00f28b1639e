/*
 * Carries signal numbers from an asynchronous handler into the Qt event loop, one byte each.
 * onSignal() writes to the pipe, the notifier wakes drain(), and drain() emits received() for each
 * byte. The pipe sits at file scope because a handler gets no object to work on, and it outlives
 * the object.
 */
#include "control/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace mavolin {

namespace {

int pipeFds[2] = {-1, -1};
std::vector<int> handledSignals;

void onSignal(int signal) {
    // The interrupted code may be about to read errno, which write() can change.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already carries a pending request; nothing is lost.
    [[maybe_unused]] auto written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent) {
    // Non-blocking at both ends: the handler never stalls, and drain() stops once the pipe is
    // empty.
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : signalNumbers) {
        if (::sigaction(signal, &action, nullptr) == 0)
            handledSignals.push_back(signal);
    }
}

TerminationSignals::~TerminationSignals() {
    // Back to the default: a signal after this point ends the process at once.
    for (int signal : handledSignals)
        std::signal(signal, SIG_DFL);
    handledSignals.clear();
}

void TerminationSignals::drain() {
    unsigned char byte = 0;
    while (::read(pipeFds[0], &byte, 1) == 1)
        emit received(byte);
}

} // namespace mavolin
