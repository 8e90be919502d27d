// File contents: local copies, working copies, reading, writing and handing changes to the extension.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/FileProviderHost.h"

#include "platform/fileprovider/host/ErrnoTable.h"
#include "platform/fileprovider/host/KernelNotifier.h"
#include "platform/fileprovider/host/detail/SlowRequest.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrune::fp::host {
namespace {

qint64 nowNs(const Clock& clock) {
    return qint64(clock.now() * 1e9);
}

QString localPath(const QString& fileUrl) {
    return fileUrl.startsWith(QLatin1String("file:")) ? QUrl(fileUrl).toLocalFile() : fileUrl;
}

// Moves a downloaded file into the cache folder; the download's own folder goes with it when empty.
void adoptDownload(const QString& from, const QString& to) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::rename(src.constData(), dst.constData()) != 0) {
        const int err = errno;
        if (err != EXDEV || !QFile::copy(from, to)) {
            QFile::remove(from);
            throw Error::fromErrno(err, QStringLiteral("Lokale Kopie"));
        }
        QFile::remove(from);
    }
    QDir().rmdir(QFileInfo(from).absolutePath());
}

}  // namespace

void FileProviderHost::markWritten(Node& node, qint64 newSize) {
    node.dirty = true;
    node.bumpWriteGeneration();
    node.size = newSize;
    node.mtimeNs = nowNs(clock_);
    cache_.setDirty(node.ino, true);
    cache_.setSize(node.ino, newSize);
}

void FileProviderHost::Stream::wake() {
    SharedResult<bool> step = moved;
    moved = {};
    step.setValue(true);
}

QCoro::Task<void> FileProviderHost::ensureLocalCopy(Inode ino) {
    for (;;) {
        Node& node = need(ino);
        if (node.isDir) {
            throw Error::fromErrno(EISDIR);
        }
        ContentsCache::Entry* entry = cache_.find(ino);
        if (entry && (entry->dirty || node.isLocal() || entry->version == node.contentVersion)) {
            cache_.touch(ino);
            co_return;
        }
        if (node.isLocal()) {
            // A file that exists only here always has its copy; losing it would be a bug, not a cache miss.
            throw Error::fromErrno(EIO, QStringLiteral("Lokale Kopie fehlt"));
        }
        const SharedResult<bool> ended = startDownload(ino)->ended;
        co_await ended;
    }
}

std::shared_ptr<FileProviderHost::Stream> FileProviderHost::startDownload(Inode ino) {
    if (const auto running = downloads_.find(ino); running != downloads_.end()) {
        return running->second;
    }
    auto stream = std::make_shared<Stream>();
    downloads_[ino] = stream;
    std::shared_ptr<Stream> started = stream;
    launch(runDownload(ino, started));
    return stream;
}

QCoro::Task<void> FileProviderHost::runDownload(Inode ino, std::shared_ptr<Stream> stream) {
    std::exception_ptr failure;
    try {
        const Node& node = need(ino);
        stream->identifier = node.id;
        stream->version = ItemVersion{node.contentVersion, {}};
        ProgressPtr progress;
        QCoro::Task<std::pair<QString, ItemPtr>> fetching =
            calls_.fetchContents(stream->identifier, stream->version, &progress);
        if (progress) {
            // The observer lives in the progress: it must hold neither the progress nor the stream.
            const std::weak_ptr<Stream> weak = stream;
            Progress* const steps = progress.get();
            steps->setObserver([weak, steps] {
                const std::shared_ptr<Stream> reading = weak.lock();
                if (!reading || reading->done) {
                    return;
                }
                const Progress::FileProgress now = steps->fileProgress();
                reading->file = now.file;
                reading->available = now.bytes;
                reading->acceptsRanges = now.acceptsRanges;
                reading->wake();
            });
        }
        const std::pair<QString, ItemPtr> fetched = co_await fetching;
        const QString downloaded = localPath(fetched.first);
        const ItemPtr& item = fetched.second;
        Node* current = table_.get(ino);
        ContentsCache::Entry* now = cache_.find(ino);
        if (!current || (now && now->dirty)) {
            // Removed, or rewritten from scratch meanwhile: the local bytes win.
            QFile::remove(downloaded);
            QDir().rmdir(QFileInfo(downloaded).absolutePath());
        } else {
            const QString target = cache_.newPath(ino);
            adoptDownload(downloaded, target);
            const int change = applyItem(*current, *item);
            if (change != kNoChange) {
                invalidateInode(ino, change & kContents);
            }
            cache_.insert(ino, target, item->itemVersion().contentVersion, QFileInfo(target).size());
            current->contentVersion = item->itemVersion().contentVersion;
            // Handles opened while the bytes were landing read the same file: they hold the copy from now on.
            for (auto& [id, handle] : files_) {
                if (handle.ino == ino && !handle.pinned) {
                    cache_.pin(ino);
                    handle.pinned = true;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
        // What readers were given of a broken download is not kept for the next open.
        if (Node* current = table_.get(ino)) {
            current->keepCache = false;
        }
    }
    if (const auto it = downloads_.find(ino); it != downloads_.end() && it->second == stream) {
        downloads_.erase(it);
    }
    stream->done = true;
    stream->error = failure;
    if (failure) {
        stream->ended.setError(failure);
    } else {
        stream->ended.setValue(true);
    }
    stream->wake();
}

QCoro::Task<FileProviderHost::Streamed> FileProviderHost::openStream(Inode ino) {
    // The download this open waits for: its failure is the open's (a new one is not started for it).
    std::shared_ptr<Stream> stream;
    for (;;) {
        Node& node = need(ino);
        ContentsCache::Entry* entry = cache_.find(ino);
        if (entry && (entry->dirty || node.isLocal() || entry->version == node.contentVersion)) {
            cache_.touch(ino);
            co_return Streamed{};
        }
        if (node.isLocal()) {
            throw Error::fromErrno(EIO, QStringLiteral("Lokale Kopie fehlt"));
        }
        if (!stream) {
            stream = startDownload(ino);
        }
        if (stream->done) {
            if (stream->error) {
                std::rethrow_exception(stream->error);
            }
            stream.reset();
            continue;
        }
        if (!stream->file.isEmpty()) {
            const int fd = ::open(QFile::encodeName(stream->file).constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                co_return Streamed{stream, fd};
            }
            // ENOENT: the download has just moved its complete file; its end is announced next.
            if (errno != ENOENT) {
                throw Error::fromErrno(errno, QStringLiteral("Lokale Kopie"));
            }
        }
        const SharedResult<bool> moved = stream->moved;
        co_await moved;
    }
}

// --- Operations ---

void FileProviderHost::open(fuse_req* req, Inode ino, fuse_file_info* fi) {
    launch(doOpen(req, ino, *fi));
}

QCoro::Task<void> FileProviderHost::doOpen(fuse_req* req, Inode ino, fuse_file_info fi) {
    const detail::SlowRequest slow("open", ino);
    Streamed streamed;
    try {
        Node& node = need(ino);
        if (node.isDir) {
            throw Error::fromErrno(EISDIR);
        }
        const bool writing = (fi.flags & O_ACCMODE) != O_RDONLY;
        const bool truncating = writing && (fi.flags & O_TRUNC);
        if (writing && !node.writable()) {
            throw Error::fromErrno(EACCES);
        }
        ContentsCache::Entry* entry = cache_.find(ino);
        if (writing && node.openCount == 0 && entry && copies_.forInode(ino)) {
            // The journal's copy is the last closed contents, which a crash must not find half rewritten
            // (and an upload may be reading): the new writes go to a copy of their own.
            const QString fresh = cache_.newPath(ino);
            const bool made =
                truncating ? QFile(fresh).open(QIODevice::WriteOnly) : QFile::copy(entry->path, fresh);
            if (!made) {
                QFile::remove(fresh);
                throw Error::fromErrno(EIO, QStringLiteral("Arbeitskopie"));
            }
            cache_.repoint(ino, fresh, truncating ? 0 : QFileInfo(fresh).size());
            entry = cache_.find(ino);
            node.keepCache = false;
        }
        if (truncating) {
            // Replaced from scratch: nothing to download (a download still running is discarded).
            if (!entry) {
                const QString path = cache_.newPath(ino);
                QFile file(path);
                if (!file.open(QIODevice::WriteOnly)) {
                    throw Error::fromErrno(EIO, QStringLiteral("Arbeitskopie"));
                }
                cache_.insert(ino, path, node.contentVersion, 0);
            } else if (::truncate(QFile::encodeName(entry->path).constData(), 0) != 0) {
                throw Error::fromErrno(errno, QStringLiteral("Arbeitskopie"));
            }
            markWritten(node, 0);
        } else if (!writing) {
            // A reader starts as soon as the download has: its reads wait only for the bytes they need.
            streamed = co_await openStream(ino);
        } else {
            co_await ensureLocalCopy(ino);
        }
        Node& opened = need(ino);
        int fd = streamed.fd;
        if (!streamed.stream) {
            entry = cache_.find(ino);
            if (!entry) {
                throw Error::fromErrno(EIO, QStringLiteral("Lokale Kopie fehlt"));
            }
            fd =
                ::open(QFile::encodeName(entry->path).constData(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (fd < 0) {
                throw Error::fromErrno(errno, QStringLiteral("Lokale Kopie"));
            }
            cache_.pin(ino);
        }
        streamed.fd = -1;
        ++opened.openCount;
        cache_.evict();
        const quint64 handle = nextHandle_++;
        files_[handle] = FileHandle{ino, fd, writing, !streamed.stream, streamed.stream};
        fi.fh = handle;
        fi.keep_cache = opened.keepCache ? 1 : 0;
        fi.direct_io = 0;
        opened.keepCache = true;
        if (!replying() || fuse_reply_open(req, &fi) != 0) {
            const bool pinned = files_[handle].pinned;
            files_.erase(handle);
            ::close(fd);
            --opened.openCount;
            if (pinned) {
                cache_.unpin(ino);
            }
        }
    } catch (...) {
        if (streamed.fd >= 0) {
            ::close(streamed.fd);
        }
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::create(fuse_req* req, Inode parent, const char* name, mode_t mode,
                              fuse_file_info* fi) {
    try {
        Node& folder = needWritableFolder(parent);
        const QString fileName = QString::fromUtf8(name);
        if (table_.child(folder, fileName)) {
            throw Error::fromErrno(EEXIST);
        }
        Node& node = table_.create(table_.localIdentifier(), false);
        node.sync = folder.isLocal() ? SyncState::LocalOnly : SyncState::PendingCreate;
        node.flags = kUserReadable | kUserWritable;
        node.capabilities =
            kAllowsReading | kAllowsWriting | kAllowsReparenting | kAllowsRenaming | kAllowsDeleting;
        if (Node* displaced = table_.attach(folder, node, fileName)) {
            detachAndRelease(*displaced);  // not expected: the name was checked free just above
        }

        const QString path = cache_.newPath(node.ino);
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            const Inode ino = node.ino;
            table_.detach(node);
            table_.releaseIfUnused(ino);
            throw Error::fromErrno(err, QStringLiteral("Arbeitskopie"));
        }
        cache_.insert(node.ino, path, QByteArray(), 0);
        markWritten(node, 0);
        // The mode the program asked for (the kernel has applied its umask): git, tar, cp and unzip create
        // executables this way.
        node.more().localMode = int(mode & 07777);
        cache_.pin(node.ino);
        ++node.openCount;
        node.keepCache = true;
        const quint64 handle = nextHandle_++;
        files_[handle] = FileHandle{node.ino, fd, true, true, nullptr};
        fi->fh = handle;

        if (!replying()) {
            return;
        }
        fuse_entry_param entry;
        fillEntry(node, &entry);
        if (fuse_reply_create(req, &entry, fi) != 0) {
            files_.erase(handle);
            ::close(fd);
            --node.openCount;
            cache_.unpin(node.ino);
            table_.forget(node.ino, 1);
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::read(fuse_req* req, Inode, size_t size, off_t offset, fuse_file_info* fi) {
    auto handle = files_.find(fi->fh);
    if (handle == files_.end()) {
        replyErrno(req, EBADF);
        return;
    }
    const std::shared_ptr<Stream>& stream = handle->second.stream;
    if (stream && (!stream->done || stream->error)) {
        launch(doStreamRead(req, fi->fh, size, offset));
        return;
    }
    replyFromFile(req, handle->second.fd, size, offset);
}

void FileProviderHost::replyFromFile(fuse_req* req, int fd, size_t size, off_t offset) {
    // What FUSE_BUFVEC_INIT gives, without its C-only compound literal.
    fuse_bufvec buffer{};
    buffer.count = 1;
    buffer.buf[0].size = size;
    buffer.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = fd;
    buffer.buf[0].pos = offset;
    if (replying()) {
        fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
    }
}

QCoro::Task<void> FileProviderHost::doStreamRead(fuse_req* req, quint64 fh, size_t size, off_t offset) {
    const detail::SlowRequest slow("read", fh);
    // A read this far beyond the bytes that have landed asks the server for its range instead of waiting.
    constexpr qint64 kRangeDistance = 2 << 20;
    try {
        for (;;) {
            const auto handle = files_.find(fh);
            if (handle == files_.end()) {
                throw Error::fromErrno(EBADF);
            }
            const int fd = handle->second.fd;
            const std::shared_ptr<Stream> stream = handle->second.stream;
            if (stream->error) {
                std::rethrow_exception(stream->error);
            }
            if (stream->done || stream->available >= qint64(offset) + qint64(size)) {
                replyFromFile(req, fd, size, offset);
                co_return;
            }
            if (stream->acceptsRanges && !stream->rangesFailed &&
                qint64(offset) > stream->available + kRangeDistance) {
                const QString identifier = stream->identifier;
                const ItemVersion version = stream->version;
                std::optional<QByteArray> bytes;
                try {
                    bytes = co_await calls_.fetchPartialContents(identifier, version, qint64(offset),
                                                                 qint64(size));
                } catch (...) {
                    // Not fatal: the download brings these bytes too.
                    stream->rangesFailed = true;
                }
                if (bytes) {
                    if (replying()) {
                        fuse_reply_buf(req, bytes->constData(), size_t(bytes->size()));
                    }
                    co_return;
                }
                continue;
            }
            const SharedResult<bool> moved = stream->moved;
            co_await moved;
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::write(fuse_req* req, Inode ino, fuse_bufvec* bufs, off_t offset, fuse_file_info* fi) {
    auto handle = files_.find(fi->fh);
    Node* node = table_.get(ino);
    if (handle == files_.end() || !handle->second.writable || !node) {
        replyErrno(req, EBADF);
        return;
    }
    // Into the copy without passing through a buffer of ours (spliced when the kernel hands the data over
    // in a pipe).
    fuse_bufvec target{};
    target.count = 1;
    target.buf[0].size = fuse_buf_size(bufs);
    target.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    target.buf[0].fd = handle->second.fd;
    target.buf[0].pos = offset;
    const ssize_t written = fuse_buf_copy(&target, bufs, fuse_buf_copy_flags(0));
    if (written < 0) {
        replyErrno(req, int(-written));
        return;
    }
    markWritten(*node, std::max<qint64>(node->size, qint64(offset) + written));
    if (replying()) {
        fuse_reply_write(req, size_t(written));
    }
}

void FileProviderHost::flush(fuse_req* req, Inode ino, fuse_file_info*) {
    launch(doFlush(req, ino, false));
}

void FileProviderHost::fsync(fuse_req* req, Inode ino, fuse_file_info*) {
    launch(doFlush(req, ino, true));
}

QCoro::Task<void> FileProviderHost::doFlush(fuse_req* req, Inode ino, bool always) {
    const detail::SlowRequest slow(always ? "fsync" : "flush", ino);
    try {
        Node& node = need(ino);
        if (always) {
            // fsync: done when the server holds the contents, or the reason it does not.
            if (node.dirty) {
                recordEdit(ino);
                co_await upload(ino);
            }
        } else if (node.dirty && node.openCount <= 1) {
            // The last close: the edit is journaled and sent in the background. Only the last close sends the
            // file, so an editor holding it open twice saves once.
            queueUpload(ino);
        }
        replyErrno(req, 0);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::release(fuse_req* req, Inode ino, fuse_file_info* fi) {
    if (auto handle = files_.find(fi->fh); handle != files_.end()) {
        ::close(handle->second.fd);
        const bool pinned = handle->second.pinned;
        files_.erase(handle);
        if (Node* node = table_.get(ino)) {
            --node->openCount;
            if (pinned) {
                cache_.unpin(ino);
            }
            if (node->dirty && node->openCount == 0 && node->sync != SyncState::LocalOnly &&
                node->parent != 0) {
                // Written after the last flush (mapped files), or a flush that could not journal: queued now.
                try {
                    queueUpload(ino);
                } catch (const Error& error) {
                    log::error("Journal: %s", qUtf8Printable(error.description()));
                }
            }
            table_.releaseIfUnused(ino);
        }
    }
    replyErrno(req, 0);
}

void FileProviderHost::setattr(fuse_req* req, Inode ino, const struct stat* attr, int toSet,
                               fuse_file_info* fi) {
    const bool hasSize = toSet & FUSE_SET_ATTR_SIZE;
    const bool hasMtime = toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
    qint64 mtimeNs = 0;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        mtimeNs = nowNs(clock_);
    } else if (hasMtime) {
        mtimeNs = qint64(attr->st_mtim.tv_sec) * 1'000'000'000 + attr->st_mtim.tv_nsec;
    }
    std::optional<quint64> handle;
    if (fi) {
        handle = fi->fh;
    }
    const int mode = (toSet & FUSE_SET_ATTR_MODE) ? int(attr->st_mode & 07777) : -1;
    launch(doSetattr(req, ino, attr->st_size, hasSize, mtimeNs, hasMtime, mode, handle));
}

QCoro::Task<void> FileProviderHost::doSetattr(fuse_req* req, Inode ino, qint64 size, bool hasSize,
                                              qint64 mtimeNs, bool hasMtime, int mode,
                                              std::optional<quint64> fh) {
    const detail::SlowRequest slow("setattr", ino);
    try {
        Node& node = need(ino);
        if (hasSize) {
            if (node.isDir) {
                throw Error::fromErrno(EISDIR);
            }
            if (!node.writable()) {
                throw Error::fromErrno(EACCES);
            }
            if (size == 0 && !cache_.find(ino)) {
                const QString path = cache_.newPath(ino);
                QFile file(path);
                if (!file.open(QIODevice::WriteOnly)) {
                    throw Error::fromErrno(EIO, QStringLiteral("Arbeitskopie"));
                }
                cache_.insert(ino, path, node.contentVersion, 0);
            } else {
                co_await ensureLocalCopy(ino);
            }
            Node& current = need(ino);
            auto handle = fh ? files_.find(*fh) : files_.end();
            int result;
            if (handle != files_.end() && handle->second.writable) {
                result = ::ftruncate(handle->second.fd, size);
            } else {
                result = ::truncate(QFile::encodeName(cache_.find(ino)->path).constData(), size);
            }
            if (result != 0) {
                throw Error::fromErrno(errno, QStringLiteral("Arbeitskopie"));
            }
            markWritten(current, size);
            if (current.openCount == 0) {
                // No close will follow: the change is journaled and sent like a closed file.
                queueUpload(ino);
            }
        }
        if (mode >= 0 && !need(ino).isDir) {
            // The server keeps no permissions: the mode holds in this drive (and its journal) for as long as
            // the item exists, so that chmod +x on a script works here.
            need(ino).more().localMode = mode;
        }
        if (hasMtime && !need(ino).isDir && need(ino).mtimeNs != mtimeNs) {
            // The server keeps times only through uploads: a new time is sent with the contents, by the
            // upload still waiting or by one of its own.
            Node& node = need(ino);
            if (!node.dirty && node.writable() && node.sync == SyncState::Synced) {
                co_await ensureLocalCopy(ino);
                Node& fetched = need(ino);
                fetched.dirty = true;
                fetched.bumpWriteGeneration();
                cache_.setDirty(ino, true);
            }
            Node& changed = need(ino);
            changed.mtimeNs = mtimeNs;
            if (changed.dirty) {
                // An upload running now carries the old time: the file is sent again after it.
                changed.bumpWriteGeneration();
            }
            if (changed.dirty && changed.openCount == 0) {
                queueUpload(ino);
            } else if (changed.dirty && copies_.forInode(ino)) {
                recordEdit(ino);
            }
        }
        Node& current = need(ino);
        if (hasMtime && current.isDir) {
            current.mtimeNs = mtimeNs;
        }
        if (mode >= 0 && !current.isDir) {
            if (copies_.forInode(ino)) {
                recordEdit(ino);  // the unsent edit carries it
            } else if (!current.dirty && current.sync == SyncState::Synced) {
                copies_.keep(current.id, keptFor(current));
            }
        }
        if (replying()) {
            struct stat st;
            fillAttributes(current, &st);
            fuse_reply_attr(req, &st, options_.kernelTimeoutSeconds);
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

}  // namespace kestrune::fp::host
