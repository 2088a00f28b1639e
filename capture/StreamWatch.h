#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace mavolin {

// The state of one stream of ours as the server's callbacks report it: a
// start waits on it, and a stream that dies after the start is reported
// exactly once. Backends share it; the server's thread calls update(), the
// owner's thread the rest.
class StreamWatch {
public:
    enum class State {
        closed,     // not connected (yet, or any more)
        connecting, // the server is making it
        ready,      // connected, not flowing (a node of ours waiting for links)
        streaming,  // blocks flow
        error,      // the server gave up on it
    };

    // From the server's thread. True exactly once: for the first change after
    // arm() that means the stream died (an error, or closed after it was open).
    bool update(State state, const std::string& error = {});
    // Waits until `reached(state)` holds, at most `seconds`; the state then.
    State waitFor(const std::function<bool(State)>& reached, double seconds);
    // From now on a death counts; before it a start is still in progress and
    // reports its own failure. True when the stream has died already: the
    // server may end it after the start's wait saw it open and before this
    // call, and that death must fail the start rather than go unheard.
    bool arm();
    void disarm();

    State state() const;
    std::string error() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::closed;
    std::string error_;
    bool armed_ = false;
    bool died_ = false;
    bool reported_ = false;
};

} // namespace mavolin
