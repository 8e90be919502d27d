#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <QCoro/QCoroTask>
#include <coroutine>
#include <utility>

namespace kestrune {

// Main-thread only. Resumes the awaiting coroutine on a later turn of the event loop. Entry points await it
// first, so that they have returned to their caller before any completion handler runs.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// The one spelling of fire-and-forget work: starts a coroutine without awaiting it; it runs to its first
// suspension now and frees itself when it ends. The coroutine must catch everything itself (what escapes it
// is lost), and whatever it uses must outlive it.
template <typename T>
void launch(QCoro::Task<T>&& task) {
    QCoro::Task<T> detached = std::move(task);
}

}  // namespace kestrune
