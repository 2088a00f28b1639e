#include "core/SerialQueue.h"
#include "core/qt/MainThread.h"
#include "core/qt/OnQueue.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace mavolin;

namespace {

// Each test makes its own application object, so that some can do without
// one or see it go.
class Application {
public:
    Application() : app_(argc_, argv_) {}
    QThread* thread() const { return app_.thread(); }

private:
    int argc_ = 1;
    char name_[16] = "core_qt_tests";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_;
};

// A generous guard: the condition normally holds after a few event loop turns.
bool runUntil(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 20000);
}

// Set once by the test, waited for on a worker.
class Latch {
public:
    void open() { open_.store(true); }
    void wait() const {
        while (!open_.load())
            std::this_thread::yield();
    }

private:
    std::atomic<bool> open_{false};
};

} // namespace

TEST(MainThread, TasksFromManyThreadsRunOnTheMainThreadEachThreadsInOrder) {
    Application app;
    std::vector<int> seen; // touched only on the main thread
    std::atomic<int> offMain{0};
    auto record = [&](int value) {
        return [&, value] {
            if (QThread::currentThread() != app.thread())
                ++offMain;
            seen.push_back(value);
        };
    };
    std::vector<std::thread> producers;
    for (int p = 1; p <= 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 250; ++i)
                postToMainThread(record(p * 1000 + i));
        });
    // The main thread's own posts queue up as well, never running inline.
    for (int i = 0; i < 250; ++i) {
        postToMainThread(record(i));
        ASSERT_EQ(seen.size(), 0u);
    }
    for (auto& producer : producers)
        producer.join();
    ASSERT_TRUE(runUntil([&] { return seen.size() == 1250; }));
    EXPECT_EQ(offMain.load(), 0);
    std::vector<int> last(5, -1);
    for (int value : seen) {
        EXPECT_GT(value % 1000, last[value / 1000]) << value;
        last[value / 1000] = value % 1000;
    }
}

TEST(MainThread, WithoutAnApplicationObjectTasksAreDroppedAndALaterOneRunsThemAgain) {
    auto held = std::make_shared<int>(0);
    auto post = [&] { postToMainThread([held] { ++*held; }); };

    post(); // before any application object: dropped on the spot
    EXPECT_EQ(held.use_count(), 1);
    {
        Application app;
        post(); // still waiting when the application object goes
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1) << "a task left waiting is released with the application object";
    std::thread([&] { post(); }).join(); // after it, from a worker
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);

    Application again;
    post();
    ASSERT_TRUE(runUntil([&] { return *held == 1; }));
}

// A worker that keeps posting while application objects come and go must
// never reach one that is being torn down (ASan tells when it does).
TEST(MainThread, PostingWhileTheApplicationObjectGoesIsHarmless) {
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::thread worker([&] {
        while (!stop.load()) {
            postToMainThread([&ran] { ++ran; });
            std::this_thread::sleep_for(std::chrono::microseconds(50)); // keeps the backlog small
        }
    });
    for (int round = 0; round < 20; ++round) {
        Application app;
        const int before = ran.load();
        ASSERT_TRUE(runUntil([&] { return ran.load() > before; }));
    }
    stop.store(true);
    worker.join();
}

TEST(OnQueue, RunsTheWorkOnTheQueueAndResumesOnTheMainThreadWithItsResult) {
    Application app;
    SerialQueue queue("test.onqueue");
    std::atomic<bool> workOnQueue{false};
    struct Resumed {
        int value = 0;
        bool onMain = false;
        bool voidDone = false;
        std::optional<std::string> error;
    } resumed;
    auto run = [&]() -> QCoro::Task<> {
        resumed.value = co_await onQueue(queue, [&] {
            workOnQueue.store(queue.isCurrent());
            return 42;
        });
        resumed.onMain = QThread::currentThread() == app.thread();
        co_await onQueue(queue, [] {});
        resumed.voidDone = true;
        try {
            co_await onQueue(queue, []() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& error) {
            resumed.error = error.what();
        }
    };
    QCoro::waitFor(run());
    EXPECT_TRUE(workOnQueue.load());
    EXPECT_EQ(resumed.value, 42);
    EXPECT_TRUE(resumed.onMain);
    EXPECT_TRUE(resumed.voidDone);
    EXPECT_EQ(resumed.error, std::optional<std::string>("refused"));
}

// Coroutines waiting on one queue resume in the order their work ran, and
// never before the main thread's event loop turns.
TEST(OnQueue, AwaitersResumeInTheOrderTheirWorkRan) {
    Application app;
    SerialQueue queue("test.onqueue.order");
    std::vector<int> resumed;
    auto await = [&](int value) -> QCoro::Task<> {
        resumed.push_back(co_await onQueue(queue, [value] { return value; }));
    };
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(await(i));
    queue.drain();
    EXPECT_TRUE(resumed.empty()) << "resumed inside the worker's call";
    ASSERT_TRUE(runUntil([&] { return resumed.size() == 5; }));
    EXPECT_EQ(resumed, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The owner of a queue may let it go while work for a coroutine waits on it:
// the queue drains, so the coroutine still gets its answer.
TEST(OnQueue, AQueueDestroyedWithTheWorkPendingStillAnswers) {
    Application app;
    auto queue = std::make_unique<SerialQueue>("test.onqueue.gone");
    Latch ownerLeaving;
    queue->async([&] { ownerLeaving.wait(); }); // holds the work below back
    std::atomic<bool> workRan{false};
    std::optional<int> answer;
    auto run = [&]() -> QCoro::Task<> {
        answer = co_await onQueue(*queue, [&workRan] {
            workRan.store(true);
            return 7;
        });
    };
    QCoro::Task<> task = run();
    ownerLeaving.open();
    queue.reset();
    EXPECT_TRUE(workRan.load()) << "destruction ran the pending work";
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, 7);
}

// A worker that drops the answer without giving it (its queue or server let
// the call go) must not leave the coroutine waiting for ever.
TEST(MainThreadAnswer, AnAnswerDroppedUnansweredResumesWithTheUnansweredValue) {
    Application app;
    SerialQueue queue("test.answer.dropped");
    std::optional<int> got;
    auto dropOnQueue = [&queue](Answer<int> answer) { queue.async([answer] { (void)answer; }); };
    auto run = [&]() -> QCoro::Task<> {
        MainThreadAnswer<int> dropped(dropOnQueue, -1);
        got = co_await dropped;
    };
    QCoro::Task<> task = run();
    queue.drain();
    EXPECT_FALSE(got) << "resumed inside the worker's call";
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got, -1);

    // An answer given wins over the fallback, even when its copies go afterwards.
    auto answerOnQueue = [&queue](Answer<int> answer) { queue.async([answer] { answer(5); }); };
    got.reset();
    auto answered = [&]() -> QCoro::Task<> {
        MainThreadAnswer<int> given(answerOnQueue, -1);
        got = co_await given;
    };
    QCoro::waitFor(answered());
    EXPECT_EQ(got, 5);
}
