#include "platform/fileprovider/host/ContentFetcher.h"

#include "base/Async.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/KernelCaches.h"
#include "platform/fileprovider/host/TreeSync.h"
#include "platform/fileprovider/host/WorkingCopies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace kestrune::fp::host {
namespace {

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

// An empty working copy for `ino` in the cache, for a file replaced from scratch.
void insertEmptyCopy(ContentsCache& cache, const Node& node) {
    const QString path = cache.newPath(node.ino);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw Error::fromErrno(EIO, QStringLiteral("Arbeitskopie"));
    }
    cache.insert(node.ino, path, node.contentVersion, 0);
}

}  // namespace

void ContentFetcher::Stream::wake() {
    SharedResult<bool> step = moved;
    moved = {};
    step.setValue(true);
}

ContentFetcher::ContentFetcher(InodeTable& table, ContentsCache& cache, WorkingCopies& copies,
                               ExtensionCalls& calls, KernelCaches& kernel, TreeSync& tree, Clock& clock,
                               std::function<void(Inode)> landed)
    : table_(table),
      cache_(cache),
      copies_(copies),
      calls_(calls),
      kernel_(kernel),
      tree_(tree),
      clock_(clock),
      landed_(std::move(landed)) {}

void ContentFetcher::markWritten(Node& node, qint64 newSize) {
    node.dirty = true;
    node.bumpWriteGeneration();
    node.size = newSize;
    node.mtimeNs = qint64(clock_.now() * 1e9);
    cache_.setDirty(node.ino, true);
    cache_.setSize(node.ino, newSize);
}

ContentsCache::Entry* ContentFetcher::currentCopy(const Node& node) {
    ContentsCache::Entry* entry = cache_.find(node.ino);
    if (entry && (entry->dirty || node.isLocal() || entry->version == node.contentVersion)) {
        return entry;
    }
    return nullptr;
}

QCoro::Task<void> ContentFetcher::ensureLocalCopy(Inode ino) {
    for (;;) {
        Node& node = table_.need(ino);
        if (node.isDir) {
            throw Error::fromErrno(EISDIR);
        }
        if (currentCopy(node)) {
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

std::shared_ptr<ContentFetcher::Stream> ContentFetcher::startDownload(Inode ino) {
    if (const auto running = downloads_.find(ino); running != downloads_.end()) {
        return running->second;
    }
    auto stream = std::make_shared<Stream>();
    downloads_[ino] = stream;
    std::shared_ptr<Stream> started = stream;
    launch(runDownload(ino, started));
    return stream;
}

QCoro::Task<void> ContentFetcher::runDownload(Inode ino, std::shared_ptr<Stream> stream) {
    std::exception_ptr failure;
    try {
        const Node& node = table_.need(ino);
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
            const int change = tree_.applyItem(*current, *item);
            if (change != TreeSync::kNoChange) {
                kernel_.invalidateInode(ino, change & TreeSync::kContents);
            }
            cache_.insert(ino, target, item->itemVersion().contentVersion, QFileInfo(target).size());
            current->contentVersion = item->itemVersion().contentVersion;
            landed_(ino);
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

QCoro::Task<ContentFetcher::Streamed> ContentFetcher::openStream(Inode ino) {
    // The download this open waits for: its failure is the open's (a new one is not started for it).
    std::shared_ptr<Stream> stream;
    for (;;) {
        Node& node = table_.need(ino);
        if (currentCopy(node)) {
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

QCoro::Task<ContentFetcher::Streamed> ContentFetcher::openCopy(Inode ino, bool writing, bool truncating) {
    Node& node = table_.need(ino);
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
    Streamed streamed;
    if (truncating) {
        // Replaced from scratch: nothing to download (a download still running is discarded).
        if (!entry) {
            insertEmptyCopy(cache_, node);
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
    if (!table_.get(ino)) {
        if (streamed.fd >= 0) {
            ::close(streamed.fd);
        }
        throw Error::fromErrno(ENOENT);
    }
    if (!streamed.stream) {
        entry = cache_.find(ino);
        if (!entry) {
            throw Error::fromErrno(EIO, QStringLiteral("Lokale Kopie fehlt"));
        }
        streamed.fd =
            ::open(QFile::encodeName(entry->path).constData(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (streamed.fd < 0) {
            throw Error::fromErrno(errno, QStringLiteral("Lokale Kopie"));
        }
        cache_.pin(ino);
    }
    co_return streamed;
}

std::pair<Node*, int> ContentFetcher::createFile(Node& folder, const QString& name, int mode) {
    Node& node =
        table_.createLocal(false, folder.isLocal() ? SyncState::LocalOnly : SyncState::PendingCreate);
    table_.attachReplacing(folder, node, name);  // the name was checked free by the caller
    const QString path = cache_.newPath(node.ino);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        table_.detachAndRelease(node);
        throw Error::fromErrno(err, QStringLiteral("Arbeitskopie"));
    }
    cache_.insert(node.ino, path, QByteArray(), 0);
    markWritten(node, 0);
    // The mode the program asked for (the kernel has applied its umask): git, tar, cp and unzip create
    // executables this way.
    node.more().localMode = mode;
    cache_.pin(node.ino);
    return {&node, fd};
}

QCoro::Task<void> ContentFetcher::ensureCopyToResize(Inode ino, qint64 size) {
    if (size == 0 && !cache_.find(ino)) {
        insertEmptyCopy(cache_, table_.need(ino));
    } else {
        co_await ensureLocalCopy(ino);
    }
}

QCoro::Task<ContentFetcher::StreamStep> ContentFetcher::streamStep(std::shared_ptr<Stream> stream,
                                                                   qint64 offset, qint64 size) {
    // A read this far beyond the bytes that have landed asks the server for its range instead of waiting.
    constexpr qint64 kRangeDistance = 2 << 20;
    if (stream->error) {
        std::rethrow_exception(stream->error);
    }
    if (stream->done || stream->available >= offset + size) {
        co_return StreamStep{true, std::nullopt};
    }
    if (stream->acceptsRanges && !stream->rangesFailed && offset > stream->available + kRangeDistance) {
        const QString identifier = stream->identifier;
        const ItemVersion version = stream->version;
        std::optional<QByteArray> bytes;
        try {
            bytes = co_await calls_.fetchPartialContents(identifier, version, offset, size);
        } catch (...) {
            // Not fatal: the download brings these bytes too.
            stream->rangesFailed = true;
        }
        co_return StreamStep{false, std::move(bytes)};
    }
    const SharedResult<bool> moved = stream->moved;
    co_await moved;
    co_return StreamStep{};
}

}  // namespace kestrune::fp::host
