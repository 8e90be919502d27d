// The drive's extended attributes: the offline mark of an item (set, read, removed by scripts, file managers
// and `kestrune offline`) and its state, both answered by the OfflineKeeper.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/FileProviderHost.h"

#include "platform/fileprovider/host/ErrnoTable.h"
#include "platform/fileprovider/protocol/OfflineMarksFile.h"
#include "platform/log/Log.h"

#include <fuse_lowlevel.h>

#include <sys/xattr.h>
#include <cerrno>
#include <cstring>

namespace kestrune::fp::host {
namespace {

bool named(const char* name, const char* attribute) {
    return std::strcmp(name, attribute) == 0;
}

}  // namespace

void FileProviderHost::replyAttributeValue(fuse_req* req, const QByteArray& value, size_t size) {
    if (!replying()) {
        return;
    }
    if (size == 0) {
        fuse_reply_xattr(req, size_t(value.size()));
    } else if (size < size_t(value.size())) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.constData(), size_t(value.size()));
    }
}

void FileProviderHost::getxattr(fuse_req* req, Inode ino, const char* name, size_t size) {
    Node* node = table_.get(ino);
    if (!node) {
        replyErrno(req, ENOENT);
    } else if (named(name, kStateAttribute)) {
        replyAttributeValue(req, offlineStateText(keeper_.stateOf(*node)).toUtf8(), size);
    } else if (named(name, kOfflineAttribute)) {
        if (keeper_.markedItself(*node)) {
            replyAttributeValue(req, QByteArrayLiteral("1"), size);
        } else {
            replyErrno(req, ENODATA);
        }
    } else if (named(name, kOfflineNeededAttribute)) {
        launch(doNeededBytes(req, ino, size));
    } else {
        // Asked for every write (security.capability) and by programs copying attributes: none here.
        replyErrno(req, ENODATA);
    }
}

QCoro::Task<void> FileProviderHost::doNeededBytes(fuse_req* req, Inode ino, size_t size) {
    try {
        const qint64 needed = co_await keeper_.neededBytes(ino);
        replyAttributeValue(req, QByteArray::number(needed), size);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::setxattr(fuse_req* req, Inode ino, const char* name, const char* value, size_t size,
                                int flags) {
    Node* node = table_.get(ino);
    if (!node) {
        replyErrno(req, ENOENT);
        return;
    }
    if (named(name, kStateAttribute) || named(name, kOfflineNeededAttribute)) {
        replyErrno(req, EPERM);  // read-only
        return;
    }
    if (!named(name, kOfflineAttribute)) {
        replyErrno(req, ENOTSUP);  // the server keeps no attributes
        return;
    }
    const QByteArray text = QByteArray(value, qsizetype(size)).trimmed();
    const bool marked = keeper_.markedItself(*node);
    if ((flags & XATTR_CREATE) && marked) {
        replyErrno(req, EEXIST);
    } else if ((flags & XATTR_REPLACE) && !marked) {
        replyErrno(req, ENODATA);
    } else if (text == "1") {
        launch(doMarkOffline(req, ino));
    } else if (text == "0") {
        removexattr(req, ino, name);
    } else {
        replyErrno(req, EINVAL);
    }
}

QCoro::Task<void> FileProviderHost::doMarkOffline(fuse_req* req, Inode ino) {
    try {
        co_await keeper_.mark(ino);
        replyErrno(req, 0);
    } catch (...) {
        const Error error = currentExceptionAsError(std::current_exception());
        log::error("Offline verfügbar machen: %s", qUtf8Printable(error.description()));
        replyError(req, error);
    }
}

void FileProviderHost::removexattr(fuse_req* req, Inode ino, const char* name) {
    if (named(name, kStateAttribute) || named(name, kOfflineNeededAttribute)) {
        replyErrno(req, EPERM);
        return;
    }
    if (!named(name, kOfflineAttribute)) {
        replyErrno(req, ENODATA);
        return;
    }
    // Taking the mark away frees the space of the local copies too ("Speicherplatz freigeben").
    try {
        keeper_.freeUp(ino);
        replyErrno(req, 0);
    } catch (...) {
        const Error error = currentExceptionAsError(std::current_exception());
        log::error("Speicherplatz freigeben: %s", qUtf8Printable(error.description()));
        replyError(req, error);
    }
}

void FileProviderHost::listxattr(fuse_req* req, Inode ino, size_t size) {
    if (!table_.get(ino)) {
        replyErrno(req, ENOENT);
        return;
    }
    // The attributes are read by name only. Listed, `cp -a`, `rsync -X` and tar would copy them: onto local
    // files (where they mean nothing) and onto new files in the drive (where setting them marks or fails).
    replyAttributeValue(req, QByteArray(), size);
}

}  // namespace kestrune::fp::host
