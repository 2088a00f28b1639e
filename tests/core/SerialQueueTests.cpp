/*
 * Pins down how tasks submitted to a SerialQueue are ordered, waited for and disposed of. Tasks
 * write to locals captured by reference, and the test thread reads these once sync, drain, a
 * future or the end of the queue's scope shows that the tasks are done. Two tests use asyncAfter,
 * whose tasks follow other rules at destruction than plain ones.
 */
#include "core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace mavolin;

TEST(SerialQueue, RunsTasksInSubmissionOrderFromManyThreads) {
    SerialQueue queue("test.order");
    std::vector<int> seen; // touched only on the queue
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            // Producer p submits p * 1000 + i with i below 250, so 3007 splits into producer 3 and
            // task 7 by v / 1000 and v % 1000 further down.
            for (int i = 0; i < 250; ++i)
                queue.async([&seen, p, i] { seen.push_back(p * 1000 + i); });
        });
    for (auto& t : producers)
        t.join();
    // seen has no lock, so the test thread may read it only after the queue has worked through its
    // tasks.
    queue.drain();
    ASSERT_EQ(seen.size(), 1000u);
    // Each producer's own tasks keep their order.
    std::vector<int> last(4, -1);
    for (int v : seen) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(SerialQueue, SyncWaitsForEarlierTasksAndRunsOnTheWorker) {
    SerialQueue queue("test.sync");
    std::atomic<int> counter{0};
    for (int i = 0; i < 100; ++i)
        queue.async([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++counter;
        });
    int observed = -1;
    bool onWorker = false;
    queue.sync([&] {
        observed = counter.load();
        onWorker = queue.isCurrent();
    });
    EXPECT_EQ(observed, 100);
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncFromInsideATaskRunsInlineInsteadOfDeadlocking) {
    SerialQueue queue("test.reentrant");
    int order = 0;
    int inner = -1;
    // The outer task waits for the inner one on the same worker. Run inline, the inner one takes 0
    // and leaves order at 1, and the outer then makes it 2.
    queue.sync([&] {
        queue.sync([&] { inner = order++; });
        ++order;
    });
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(order, 2);
}

TEST(SerialQueue, SyncPropagatesTheTasksException) {
    SerialQueue queue("test.throw");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The worker has to survive the exception, so a second sync must still run.
    int after = 0;
    queue.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

TEST(SerialQueue, DestructionRunsEveryTaskAlreadySubmitted) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.drain");
        for (int i = 0; i < 50; ++i)
            queue.async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueue, DestroyedFromItsOwnTaskFinishesTheRemainingTasksSafely) {
    // Given a queue owned by one of its own tasks (a session released on its
    // capture queue), when that task drops the last reference, the tasks
    // already queued still run and nothing touches the freed object.
    auto queue = std::make_unique<SerialQueue>("test.self");
    std::promise<void> lastRan;
    auto last = lastRan.get_future();
    SerialQueue* raw = queue.get();
    std::promise<void> gate; // holds the worker until everything is queued
    auto opened = gate.get_future().share();
    raw->async([opened] { opened.wait(); });
    // The task holds the last reference, so reset() destroys the queue on its own worker. A
    // shared_ptr keeps the closure copyable, which a captured unique_ptr would not.
    raw->async([owned = std::shared_ptr<SerialQueue>(std::move(queue))]() mutable { owned.reset(); });
    raw->async([&] { lastRan.set_value(); });
    // Opened only now, because raw may dangle as soon as the second task can run.
    gate.set_value();
    ASSERT_EQ(last.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(SerialQueue, DelayedTasksRunInTheOrderTheyFallDueAndABusyQueueStillRunsThem) {
    SerialQueue queue("test.delayed");
    std::vector<int> seen; // touched only on the queue
    std::promise<void> done;
    // Submitted first but due last, so plain submission order would give {2, 1}.
    queue.asyncAfter(0.15, [&] {
        seen.push_back(2);
        done.set_value();
    });
    queue.asyncAfter(0.05, [&] { seen.push_back(1); });
    // A queue kept busy with plain tasks must not starve the delayed ones.
    std::atomic<bool> stop{false};
    // Submits itself again through the captured reference, so there is a plain task waiting until
    // stop is set.
    std::function<void()> busy = [&] {
        if (!stop)
            queue.async(busy);
    };
    queue.async(busy);
    done.get_future().wait();
    stop = true;
    queue.drain();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, DestructionDropsDelayedTasksThatAreNotDue) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        SerialQueue queue("test.dropped");
        queue.asyncAfter(3600, [ran] { *ran = true; });
        queue.drain();
    }
    EXPECT_FALSE(*ran);
}
