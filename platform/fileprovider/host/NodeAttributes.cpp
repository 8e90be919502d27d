#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/NodeAttributes.h"

#include "platform/fileprovider/host/TreeSync.h"

#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::fp::host {

void NodeAttributes::fill(const Node& node, struct stat* st) const {
    *st = {};
    st->st_ino = node.ino;
    int permissions = TreeSync::serverPermissions(node);
    if (node.localMode() >= 0) {
        // A mode set in the mount: execute bits as set, read and write never beyond what the server allows.
        permissions = node.localMode() & (permissions | 0111);
    }
    st->st_mode = (node.isDir ? S_IFDIR : S_IFREG) | permissions;
    st->st_nlink = node.isDir ? 2 : 1;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_size = node.isDir ? 0 : node.size;
    // Programs size their buffers by it (cp, rsync): one FUSE request per megabyte written, not per 128 KiB.
    st->st_blksize = 1024 * 1024;
    st->st_blocks = (st->st_size + 511) / 512;
    const qint64 mtimeNs = (node.isDir && node.mtimeNs == 0) ? startedAtNs_ : node.mtimeNs;
    // Floor division: a time before 1970 still needs 0 <= tv_nsec < 10^9.
    const qint64 remainder = ((mtimeNs % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
    st->st_mtim.tv_sec = (mtimeNs - remainder) / 1'000'000'000;
    st->st_mtim.tv_nsec = remainder;
    st->st_ctim = st->st_mtim;
    st->st_atim = st->st_mtim;
}

void NodeAttributes::fillEntry(const Node& node, fuse_entry_param* entry) const {
    *entry = fuse_entry_param{};
    entry->ino = node.ino;
    entry->generation = 1;
    fill(node, &entry->attr);
    entry->attr_timeout = timeoutSeconds_;
    entry->entry_timeout = timeoutSeconds_;
}

}  // namespace kestrune::fp::host
