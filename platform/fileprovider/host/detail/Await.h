#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace kestrune::fp::host::detail {

// Main-thread only. The outcome of one operation that any number of coroutines may await: a download or a
// folder enumeration shared by every request that needs it. Waiters are resumed from the event loop, never
// from inside the completion that settles the result, so a completion handler of the extension never runs
// host code re-entrantly.
template <typename T>
class SharedResult {
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    bool isDone() const { return state_->done; }

    void setValue(T value) {
        if (state_->done) {
            return;
        }
        state_->value = std::move(value);
        settle();
    }
    void setError(std::exception_ptr error) {
        if (state_->done) {
            return;
        }
        state_->error = std::move(error);
        settle();
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume() const {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    void settle() {
        state_->done = true;
        auto waiters = std::move(state_->waiters);
        state_->waiters.clear();
        for (auto handle : waiters) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrune::fp::host::detail
