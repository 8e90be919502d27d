#pragma once

#include "base/ThreadAnnotations.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>

namespace kestrune {

// Thread-safe. std::mutex as a capability the compiler's thread-safety analysis knows.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // For std::condition_variable_any and std::unique_lock.
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Any thread, not shared. Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Debug builds: stops at once when a main-thread-only class is entered from another thread (its first-line
// thread rule broken). Nothing in release builds.
inline void assertMainThread() {
    Q_ASSERT_X(
        !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread(),
        "kestrune", "main-thread-only code entered from another thread");
}

}  // namespace kestrune
