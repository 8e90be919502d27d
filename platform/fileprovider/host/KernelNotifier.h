#pragma once

#include "base/Mutex.h"
#include "platform/fileprovider/host/InodeTable.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <thread>

struct fuse_session;

namespace kestrune::fp::host {

// Thread-safe. Tells the kernel to drop cached names and attributes. A notification can block in the kernel
// until a request of the same folder has been answered, and requests are answered on the Qt thread, so the
// notifications are written by a thread of their own; callers only queue them.
class KernelNotifier {
public:
    explicit KernelNotifier(fuse_session* session);
    ~KernelNotifier();

    // The name `name` in folder `parent` (also a cached "does not exist").
    void invalidateEntry(Inode parent, const QByteArray& name);
    // The attributes of `ino`, and with `data` also its cached contents.
    void invalidateInode(Inode ino, bool data);

    // Drops the queued notifications and stops the thread, waiting at most `timeoutMs` for a notification
    // already in the kernel; false when it is stuck there.
    bool stop(int timeoutMs) NO_THREAD_SAFETY_ANALYSIS;

private:
    struct Item {
        Inode ino;
        QByteArray name;  // empty: an inode notification
        bool data;
    };
    // Waits on condition variables, which the analysis cannot follow; it holds mutex_ except around the
    // kernel call.
    void run() NO_THREAD_SAFETY_ANALYSIS;

    fuse_session* session_;
    Mutex mutex_;  // guards queue_, stopping_, done_; taken by no other lock
    std::condition_variable_any wake_;
    std::condition_variable_any finished_;
    std::deque<Item> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool done_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace kestrune::fp::host
