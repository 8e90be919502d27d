// The table of FUSE low-level operations: each entry hands the request to the host that owns the session.
#define FUSE_USE_VERSION 312
#include "base/Mutex.h"
#include "platform/fileprovider/host/FileProviderHost.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>

namespace kestrune::fp::host {
namespace {

FileProviderHost& host(fuse_req_t req) {
    // Every kernel request enters here; the host is main-thread only.
    assertMainThread();
    return *static_cast<FileProviderHost*>(fuse_req_userdata(req));
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = [](void* userdata, fuse_conn_info* conn) {
        static_cast<FileProviderHost*>(userdata)->init(conn);
    };
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        host(req).lookup(req, parent, name);
    };
    ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
        host(req).forget(ino, nlookup);
        fuse_reply_none(req);
    };
    ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
        host(req).forgetMulti(count, forgets);
        fuse_reply_none(req);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { host(req).getattr(req, ino); };
    ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
        host(req).setattr(req, ino, attr, toSet, fi);
    };
    ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { host(req).opendir(req, ino, fi); };
    ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        host(req).readdir(req, ino, size, off, fi, false);
    };
    ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        host(req).readdir(req, ino, size, off, fi, true);
    };
    ops.releasedir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        host(req).releasedir(req, ino, fi);
    };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { host(req).open(req, ino, fi); };
    ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
        host(req).create(req, parent, name, mode, fi);
    };
    ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        host(req).read(req, ino, size, off, fi);
    };
    ops.write_buf = [](fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bufs, off_t off, fuse_file_info* fi) {
        host(req).write(req, ino, bufs, off, fi);
    };
    ops.flush = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { host(req).flush(req, ino, fi); };
    ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { host(req).release(req, ino, fi); };
    ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
        host(req).fsync(req, ino, fi);
    };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
        host(req).mkdir(req, parent, name, mode);
    };
    ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        host(req).unlink(req, parent, name);
    };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        host(req).rmdir(req, parent, name);
    };
    ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                    const char* newName,
                    unsigned int flags) { host(req).rename(req, parent, name, newParent, newName, flags); };
    ops.statfs = [](fuse_req_t req, fuse_ino_t ino) { host(req).statfs(req, ino); };
    ops.getxattr = [](fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
        host(req).getxattr(req, ino, name, size);
    };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                      int flags) { host(req).setxattr(req, ino, name, value, size, flags); };
    ops.listxattr = [](fuse_req_t req, fuse_ino_t ino, size_t size) { host(req).listxattr(req, ino, size); };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t ino, const char* name) {
        host(req).removexattr(req, ino, name);
    };
    // Links of either kind have no counterpart on the server.
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); };
    ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); };
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& fuseOperations() {
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

void FileProviderHost::init(fuse_conn_info* conn) {
    // O_TRUNC arrives with open, so a file replaced from scratch is never downloaded first.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
    }
    // Reads are answered from a local file: let the kernel move its pages instead of copying them, and
    // read ahead in large steps.
    // Written data is not spliced in (FUSE_CAP_SPLICE_READ): for a large copy into the drive it was not
    // faster than one read and one pwrite per request.
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    conn->max_readahead = std::max<unsigned>(conn->max_readahead, 1u << 20);
}

}  // namespace kestrune::fp::host
