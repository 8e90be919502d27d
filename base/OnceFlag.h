#pragma once

#include "base/Mutex.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <memory>
#include <optional>

namespace kestrune {

// Thread-safe. Guards one waiting asynchronous operation that several callbacks (a state change, a timer, a
// reply, an error handler) may try to finish: the first finish() decides, later ones are ignored. The waiter
// co_awaits the flag on the application's thread and is resumed there, whichever thread finished it.
// Hold it in a std::shared_ptr so that late callbacks can still reach it after the waiter moved on.
template <typename T>
class OnceFlag : public std::enable_shared_from_this<OnceFlag<T>> {
public:
    // The application object outlives every waiter its loop resumes, so a finishing thread may post to it;
    // a QPointer to some other object could be cleared on that object's thread while this one reads it.
    OnceFlag() : application_(QCoreApplication::instance()) {}

    // Returns whether this call decided the result.
    bool finish(T value) {
        std::coroutine_handle<> waiter;
        {
            const MutexLock lock(lock_);
            if (used_) {
                return false;
            }
            used_ = true;
            result_ = std::move(value);
            waiter = std::exchange(waiter_, {});
        }
        if (waiter) {
            // Resume on the waiter's thread, after the finishing callback has returned.
            QMetaObject::invokeMethod(
                application_, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
        return true;
    }

    bool used() const {
        const MutexLock lock(lock_);
        return used_;
    }

    // co_await flag → the value of the first finish().
    auto operator co_await() {
        struct Awaiter {
            OnceFlag* flag;
            bool await_ready() const { return flag->used(); }
            bool await_suspend(std::coroutine_handle<> handle) {
                const MutexLock lock(flag->lock_);
                if (flag->used_) {
                    return false;
                }
                flag->waiter_ = handle;
                return true;
            }
            T await_resume() {
                const MutexLock lock(flag->lock_);
                return *flag->result_;
            }
        };
        return Awaiter{this};
    }

private:
    mutable Mutex lock_;  // leaf lock: no other lock is taken under it
    bool used_ GUARDED_BY(lock_) = false;
    std::optional<T> result_ GUARDED_BY(lock_);
    std::coroutine_handle<> waiter_ GUARDED_BY(lock_);
    QObject* const application_;
};

}  // namespace kestrune
