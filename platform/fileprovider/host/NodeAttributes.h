#pragma once

#include "platform/fileprovider/host/InodeTable.h"

struct fuse_entry_param;
struct stat;

namespace kestrune::fp::host {

// Any thread, not shared. What the kernel is shown of a node: its attributes, and the entry a lookup or a
// listing hands out, with how long the kernel may keep them.
class NodeAttributes {
public:
    // Folders the server gives no date (the root, the shares) show `startedAtNs` (when the drive started),
    // not 1970.
    NodeAttributes(qint64 startedAtNs, double timeoutSeconds)
        : startedAtNs_(startedAtNs), timeoutSeconds_(timeoutSeconds) {}

    double timeoutSeconds() const { return timeoutSeconds_; }
    void fill(const Node& node, struct stat* st) const;
    // The entry of `node`; the caller counts the kernel lookup it hands out.
    void fillEntry(const Node& node, fuse_entry_param* entry) const;

private:
    qint64 startedAtNs_;
    double timeoutSeconds_;
};

}  // namespace kestrune::fp::host
