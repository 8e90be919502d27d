#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/KernelNotifier.h"

#include <fuse_lowlevel.h>

#include <chrono>

namespace kestrune::fp::host {

KernelNotifier::KernelNotifier(fuse_session* session) : session_(session), thread_([this] { run(); }) {}

KernelNotifier::~KernelNotifier() {
    // A thread still stuck in the kernel at exit is left behind; the process ends right after.
    if (thread_.joinable() && !stop(2000) && thread_.joinable()) {
        thread_.detach();
    }
}

void KernelNotifier::invalidateEntry(Inode parent, const QByteArray& name) {
    {
        MutexLock lock(mutex_);
        queue_.push_back({parent, name, false});
    }
    wake_.notify_one();
}

void KernelNotifier::invalidateInode(Inode ino, bool data) {
    {
        MutexLock lock(mutex_);
        queue_.push_back({ino, {}, data});
    }
    wake_.notify_one();
}

bool KernelNotifier::stop(int timeoutMs) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // What is still queued goes with the mount, which ends next.
    queue_.clear();
    wake_.notify_one();
    const bool ended = finished_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [this]() NO_THREAD_SAFETY_ANALYSIS { return done_; });
    if (ended && thread_.joinable()) {
        lock.unlock();
        thread_.join();
    }
    return ended;
}

void KernelNotifier::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            break;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Errors (-ENOENT for names the kernel does not hold, -ENODEV after unmount) need no handling: the
        // kernel then holds nothing that could be stale.
        if (item.name.isEmpty()) {
            fuse_lowlevel_notify_inval_inode(session_, item.ino, item.data ? 0 : -1, 0);
        } else {
            fuse_lowlevel_notify_inval_entry(session_, item.ino, item.name.constData(), item.name.size());
        }
        lock.lock();
    }
    done_ = true;
    finished_.notify_all();
}

}  // namespace kestrune::fp::host
