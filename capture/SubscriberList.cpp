/*
 * Registers change callbacks and posts them through each subscriber's executor, checking for
 * cancellation both when posting and when the task runs.
 */
#include "capture/SubscriberList.h"

#include <algorithm>

namespace mavolin {

Subscription SubscriberList::add(GraphChange mask, Executor executor,
                                 std::function<void(GraphChange)> callback) {
    auto state = std::make_shared<Subscription::State>();
    std::lock_guard lock(mutex_);
    // Cancelled subscribers are purged here only, so the list shrinks at the next add() and
    // notify() just skips them.
    std::erase_if(subscribers_, [](const Subscriber& s) { return !s.state->active; });
    subscribers_.push_back({mask, std::move(executor),
                            std::make_shared<std::function<void(GraphChange)>>(std::move(callback)), state});
    return Subscription(state);
}

void SubscriberList::notify(GraphChange changes) {
    std::vector<Subscriber> targets;
    {
        std::lock_guard lock(mutex_);
        for (const Subscriber& s : subscribers_)
            if (s.state->active && any(s.mask & changes))
                targets.push_back(s);
    }
    // Executors run outside the lock: one may post straight back into the server.
    for (Subscriber& s : targets)
        s.executor([callback = s.callback, state = s.state, relevant = s.mask & changes] {
            // Checked again because the subscription may have been cancelled while the task was
            // queued.
            if (state->active)
                (*callback)(relevant);
        });
}

} // namespace mavolin
