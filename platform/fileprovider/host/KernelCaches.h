#pragma once

#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/host/KernelNotifier.h"

#include <QByteArray>

namespace kestrune::fp::host {

// Main-thread only. What the kernel is told when names or attributes it may hold go stale: through the
// notifier while mounted, nothing at all otherwise (a change pass may resume after the unmount).
class KernelCaches {
public:
    void setNotifier(KernelNotifier* notifier) { notifier_ = notifier; }

    void invalidateEntry(Inode parent, const QByteArray& name) {
        if (notifier_) {
            notifier_->invalidateEntry(parent, name);
        }
    }
    void invalidateInode(Inode ino, bool contents) {
        if (notifier_) {
            notifier_->invalidateInode(ino, contents);
        }
    }
    // Takes `node` out of the tree, telling the kernel its name is gone, and releases it when unused.
    void detachAndRelease(InodeTable& table, Node& node) {
        if (node.parent != 0) {
            invalidateEntry(node.parent, node.name.toUtf8());
        }
        table.detachAndRelease(node);
    }

private:
    KernelNotifier* notifier_ = nullptr;
};

}  // namespace kestrune::fp::host
