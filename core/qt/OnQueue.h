#pragma once

#include "core/SerialQueue.h"
#include "core/qt/MainThread.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace mavolin {

template <typename T> class MainThreadAnswer;

// A worker's answer to a coroutine that waits on the main thread. Copies
// share one answer: the first value or error given wins, and the coroutine
// resumes from the main thread's event loop, never inside the call. When the
// last copy goes unanswered (a queue or a server dropped the call), the
// coroutine gets the awaitable's `unanswered` value, or, without one, keeps
// waiting; so does one answered once the application object is gone.
template <typename T> class Answer {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    void operator()(Value value) const { settle(*keeper_->state, std::move(value)); }
    void operator()() const requires std::is_void_v<T> { settle(*keeper_->state, std::monostate{}); }
    void fail(std::exception_ptr error) const { settle(*keeper_->state, std::move(error)); }

private:
    friend class MainThreadAnswer<T>;
    struct State : std::enable_shared_from_this<State> {
        std::atomic<bool> settled{false};
        std::optional<Value> value;
        std::exception_ptr error;
        std::optional<Value> unanswered;
        std::coroutine_handle<> awaiting;
    };
    // Shared by the copies; the last one to go answers for them all.
    struct Keeper {
        explicit Keeper(std::shared_ptr<State> answered) : state(std::move(answered)) {}
        std::shared_ptr<State> state;
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;
        ~Keeper() {
            if (state->unanswered)
                settle(*state, std::move(*state->unanswered));
        }
    };
    explicit Answer(std::shared_ptr<State> state) : keeper_(std::make_shared<Keeper>(std::move(state))) {}

    template <typename Outcome> static void settle(State& state, Outcome&& outcome) {
        if (state.settled.exchange(true))
            return;
        if constexpr (std::is_same_v<std::decay_t<Outcome>, std::exception_ptr>)
            state.error = std::forward<Outcome>(outcome);
        else
            state.value.emplace(std::forward<Outcome>(outcome));
        // The event queue's lock orders the writes above before the read on the main thread.
        postToMainThread([shared = state.shared_from_this()] { shared->awaiting.resume(); });
    }

    std::shared_ptr<Keeper> keeper_;
};

// Awaited on the main thread: hands an Answer to `start` (at once, while the
// coroutine suspends) and resumes on the main thread with what the answer
// carries, rethrowing an error given instead. The answer's state is shared,
// so a worker may answer after the awaiting coroutine's owner is gone;
// coroutines re-check their own state after the resumption.
template <typename T> class MainThreadAnswer {
    using State = typename Answer<T>::State;

public:
    using Start = std::function<void(Answer<T>)>;
    explicit MainThreadAnswer(Start start) : start_(std::move(start)) {}
    // `unanswered`: what the coroutine gets when every copy of the answer is
    // dropped without being called.
    template <typename Value> MainThreadAnswer(Start start, Value unanswered) : start_(std::move(start)) {
        state_->unanswered.emplace(std::move(unanswered));
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        state_->awaiting = awaiting;
        start_(Answer<T>(state_));
    }
    T await_resume() {
        if (state_->error)
            std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*state_->value);
    }

private:
    Start start_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// `co_await onQueue(queue, work)`: runs `work` on `queue` and resumes the
// awaiting coroutine on the main thread with what it returned (or with what
// it threw, rethrown). The queue is only used while the coroutine suspends;
// a queue destroyed with the work pending still runs it (it drains), so the
// coroutine still resumes. Name a capturing lambda before the co_await: GCC 12
// destroys one written inside the co_await expression twice.
template <typename Work> auto onQueue(SerialQueue& queue, Work work) {
    using Result = std::invoke_result_t<Work&>;
    return MainThreadAnswer<Result>([&queue, work = std::move(work)](Answer<Result> answer) mutable {
        queue.async([work = std::move(work), answer = std::move(answer)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    answer();
                } else {
                    answer(work());
                }
            } catch (...) {
                answer.fail(std::current_exception());
            }
        });
    });
}

} // namespace mavolin
