#pragma once

// The threads that run the credential store's blocking libsecret calls, and the hand-back of a call's result
// to the coroutine awaiting it. Include only from platform/credentials.

#include "base/Mutex.h"

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

class QSocketNotifier;

namespace kestrune::credentials::detail {

// Thread-safe. Runs jobs on threads of its own, up to kMaxThreads at once, so that a call stuck in a hung
// keyring never holds up the next one while that one's time-out is already running. Plain std::threads and a
// std::mutex queue instead of a QThreadPool: the sanitizer build sees this hand-over, whereas the one inside
// QtConcurrent (uninstrumented Qt) made every call look like a data race. The threads live as long as the
// process and wait idle between calls.
class SecretWorkers {
public:
    static constexpr int kMaxThreads = 4;

    static SecretWorkers& instance();
    void post(std::function<void()> job);

private:
    SecretWorkers() = default;
    // Waits on the condition variable, which the analysis cannot follow; it holds mutex_ except around a job.
    void run() NO_THREAD_SAFETY_ANALYSIS;

    Mutex mutex_;  // guards jobs_, idle_, threads_; taken by no other lock
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    int idle_ GUARDED_BY(mutex_) = 0;
    int threads_ GUARDED_BY(mutex_) = 0;
};

// Main-thread only (the thread of the awaiting coroutine). Resumes the coroutine once the eventfd `fd` has
// been written, on that coroutine's own thread; the wake-up is a read of the fd, which the sanitizer also
// counts as an edge. Lives in the coroutine's frame: a frame destroyed while waiting takes the wake-up with
// it.
class EventFdWait {
public:
    explicit EventFdWait(int fd);
    ~EventFdWait();
    EventFdWait(const EventFdWait&) = delete;
    EventFdWait& operator=(const EventFdWait&) = delete;

    // What is co_awaited. A plain pointer, as GCC 12 copies an awaiter named in a co_await.
    struct Awaiter {
        EventFdWait* wait;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting) { wait->suspend(awaiting); }
        void await_resume() const noexcept {}
    };
    Awaiter awaiter() { return Awaiter{this}; }

private:
    void suspend(std::coroutine_handle<> awaiting);

    int fd_;
    QSocketNotifier* notifier_ = nullptr;
};

// Thread-safe: signal() from any thread. Owns an eventfd; fd() is -1 when none could be made.
class EventFd {
public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return fd_; }
    void signal() const;

private:
    const int fd_;
};

// Thread-safe. Where a worker leaves one call's result for the awaiting coroutine: written once by the
// worker, then taken by the caller after the eventfd woke it.
template <typename Result>
class Completion {
public:
    bool valid() const { return done_.fd() >= 0; }
    int fd() const { return done_.fd(); }

    void finish(Result result) {
        {
            MutexLock lock(mutex_);
            result_ = std::move(result);
        }
        done_.signal();
    }
    void fail(std::exception_ptr error) {
        {
            MutexLock lock(mutex_);
            error_ = std::move(error);
        }
        done_.signal();
    }
    // The result, or the worker's exception thrown again.
    Result take() {
        MutexLock lock(mutex_);
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(*result_);
    }

private:
    EventFd done_;
    Mutex mutex_;  // guards result_, error_; taken by no other lock
    std::optional<Result> result_ GUARDED_BY(mutex_);
    std::exception_ptr error_ GUARDED_BY(mutex_);
};

}  // namespace kestrune::credentials::detail
