#include "platform/credentials/detail/SecretWorkers_p.h"

#include <QObject>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace kestrune::credentials::detail {

SecretWorkers& SecretWorkers::instance() {
    // Never destroyed: a thread may still sit in a keyring call while the process exits.
    static SecretWorkers* const workers = new SecretWorkers;
    return *workers;
}

void SecretWorkers::post(std::function<void()> job) {
    {
        MutexLock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > size_t(idle_) && threads_ < kMaxThreads) {
            // Started under the lock (it waits for the lock before taking a job), so that a failed start can
            // take back exactly the job just queued: another caller's may stand behind it otherwise.
            try {
                std::thread([this] { run(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                // Without any thread the job would wait forever; with one, it runs there later.
                if (threads_ == 0) {
                    jobs_.pop_back();
                    throw;
                }
            }
        }
    }
    wake_.notify_one();
}

void SecretWorkers::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !jobs_.empty(); });
        --idle_;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // the job's captures go before the lock is taken again
        lock.lock();
    }
}

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void EventFd::signal() const {
    const std::uint64_t one = 1;
    // Plain write(2), not eventfd_write(): the sanitizer sees the write/read pair only through its own hooks.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

EventFdWait::EventFdWait(int fd) : fd_(fd) {}

EventFdWait::~EventFdWait() {
    // The coroutine may end inside the notifier's own signal: deleted from the loop, and silenced first so
    // that it never resumes a frame that is gone.
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }
}

void EventFdWait::suspend(std::coroutine_handle<> awaiting) {
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this, awaiting] {
        std::uint64_t count = 0;
        ssize_t got = 0;
        while ((got = ::read(fd_, &count, sizeof count)) < 0 && errno == EINTR) {
        }
        if (got != sizeof count) {
            return;  // not written yet (EAGAIN): keep waiting
        }
        notifier_->setEnabled(false);
        awaiting.resume();
    });
}

}  // namespace kestrune::credentials::detail
