#pragma once

#include "capture/GraphServer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mavolin {

// The change subscriptions of an audio server: notify() posts each
// subscriber's callback through its executor, skipping those cancelled in the
// meantime. Thread-safe.
class SubscriberList {
public:
    Subscription add(GraphChange mask, Executor executor, std::function<void(GraphChange)> callback);
    void notify(GraphChange changes);

private:
    struct Subscriber {
        GraphChange mask;
        Executor executor;
        std::shared_ptr<std::function<void(GraphChange)>> callback;
        std::shared_ptr<Subscription::State> state;
    };

    std::mutex mutex_;
    std::vector<Subscriber> subscribers_;
};

} // namespace mavolin
