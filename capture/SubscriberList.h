#pragma once

#include "capture/AudioServer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mavolin {

// The change subscriptions of an audio server: notify() posts each
// subscriber's callback through its executor, skipping those cancelled in the
// meantime. Thread-safe. `Change` is a bit set with `&` and any().
template <typename Change> class SubscriberListOf {
public:
    Subscription add(Change mask, Executor executor, std::function<void(Change)> callback) {
        auto state = std::make_shared<Subscription::State>();
        std::lock_guard lock(mutex_);
        std::erase_if(subscribers_, [](const Subscriber& s) { return !s.state->active; });
        subscribers_.push_back({mask, std::move(executor),
                                std::make_shared<std::function<void(Change)>>(std::move(callback)), state});
        return Subscription(state);
    }

    // Answers how many subscribers it posted to.
    std::size_t notify(Change changes) {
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
                if (state->active)
                    (*callback)(relevant);
            });
        return targets.size();
    }

private:
    struct Subscriber {
        Change mask;
        Executor executor;
        std::shared_ptr<std::function<void(Change)>> callback;
        std::shared_ptr<Subscription::State> state;
    };

    std::mutex mutex_;
    std::vector<Subscriber> subscribers_;
};

using SubscriberList = SubscriberListOf<GraphChange>;

} // namespace mavolin
