#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrune::tunnels {

// Thread-safe. Guards one waiting asynchronous operation that several callbacks (a state change, a timer, a
// reply, an error handler) may try to finish: the first finish() decides, later ones are ignored. The waiter
// co_awaits the flag on the thread of `context` and is resumed there, whichever thread finished it.
// Hold it in a std::shared_ptr so that late callbacks can still reach it after the waiter moved on.
template <typename T>
class OnceFlag : public std::enable_shared_from_this<OnceFlag<T>> {
public:
    explicit OnceFlag(QObject* context = QCoreApplication::instance()) : context_(context) {}

    // Returns whether this call decided the result.
    bool finish(T value) {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(lock_);  // leaf lock: no other lock is taken under it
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
                context_.data() ? context_.data() : QCoreApplication::instance(),
                [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
        return true;
    }

    bool used() const {
        std::lock_guard lock(lock_);
        return used_;
    }

    // co_await flag → the value of the first finish().
    auto operator co_await() {
        struct Awaiter {
            OnceFlag* flag;
            bool await_ready() const { return flag->used(); }
            bool await_suspend(std::coroutine_handle<> handle) {
                std::lock_guard lock(flag->lock_);
                if (flag->used_) {
                    return false;
                }
                flag->waiter_ = handle;
                return true;
            }
            T await_resume() {
                std::lock_guard lock(flag->lock_);
                return *flag->result_;
            }
        };
        return Awaiter{this};
    }

private:
    mutable std::mutex lock_;
    bool used_ = false;
    std::optional<T> result_;
    std::coroutine_handle<> waiter_;
    QPointer<QObject> context_;
};

}  // namespace kestrune::tunnels
