#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kestrune {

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

// Main-thread only. At most one running operation per key (a download per file, an enumeration per folder):
// a caller finds the running one's outcome to await, or begins the operation and settles it through its
// Flight. The key is free again as soon as the outcome is settled.
template <typename Key>
class SingleFlight {
public:
    class Flight {
    public:
        Flight(SingleFlight* owner, Key key, SharedResult<bool> result)
            : owner_(owner), key_(std::move(key)), result_(std::move(result)) {}
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;
        // An operation abandoned without an outcome (its coroutine destroyed) must not strand its waiters.
        ~Flight() {
            if (!result_.isDone()) {
                fail(std::make_exception_ptr(std::runtime_error("abandoned")));
            }
        }

        void succeed() {
            owner_->running_.erase(key_);
            result_.setValue(true);
        }
        void fail(std::exception_ptr error) {
            owner_->running_.erase(key_);
            result_.setError(std::move(error));
        }

    private:
        SingleFlight* owner_;
        Key key_;
        SharedResult<bool> result_;
    };

    // The outcome of the operation running for `key`, if one runs.
    std::optional<SharedResult<bool>> running(const Key& key) const {
        const auto it = running_.find(key);
        return it == running_.end() ? std::nullopt : std::optional<SharedResult<bool>>(it->second);
    }
    bool isRunning(const Key& key) const { return running_.count(key) != 0; }

    // Marks `key` as running; the caller settles it through the returned flight.
    std::unique_ptr<Flight> begin(const Key& key) {
        SharedResult<bool> result;
        running_.emplace(key, result);
        return std::make_unique<Flight>(this, key, result);
    }

private:
    std::unordered_map<Key, SharedResult<bool>> running_;
};

}  // namespace kestrune
