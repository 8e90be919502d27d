#pragma once

#include "base/Clock.h"
#include "base/SharedResult.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kestrune::fp::host {

class ExtensionCalls;
class WorkingCopies;

class KernelCaches;
class TreeSync;

// Main-thread only. File contents: local copies fetched through the extension (one download per file at a
// time), read along with while they land, and the working copies that writes go to.
class ContentFetcher {
public:
    // A download readers may use before it completes: the extension writes the contents front to back into
    // `file`, and every step (and the end) wakes the readers waiting for bytes further on.
    struct Stream {
        QString identifier;
        ItemVersion version;
        QString file;  // empty until the first bytes are written
        qint64 available = 0;
        bool acceptsRanges = false;
        bool rangesFailed = false;  // a range request failed: readers wait for the download instead
        bool done = false;
        std::exception_ptr error;  // the download failed: every read fails with it
        SharedResult<bool> ended;  // settled when the download ends, with its error
        SharedResult<bool> moved;  // settled (and replaced) on every step
        void wake();
    };
    // An open file's descriptor: of the complete local copy (pinned), or of a download to read along with.
    struct Streamed {
        std::shared_ptr<Stream> stream;
        int fd = -1;
    };
    // One step of a read that follows a download.
    struct StreamStep {
        bool ready = false;               // the file holds the bytes asked for now
        std::optional<QByteArray> bytes;  // or the server sent them as a range
    };

    // `landed` hears of every file whose download has just become its local copy.
    ContentFetcher(InodeTable& table, ContentsCache& cache, WorkingCopies& copies, ExtensionCalls& calls,
                   KernelCaches& kernel, TreeSync& tree, Clock& clock, std::function<void(Inode)> landed);

    // A local copy of the file's current contents; concurrent callers share one download.
    QCoro::Task<void> ensureLocalCopy(Inode ino);
    // The copy an open of the file reads or writes, made ready: an empty one when it is truncated, a copy of
    // its own for writes to a file whose last contents wait in the journal, and for a reader the download
    // to read along with as soon as its first bytes are written. Throws Error.
    QCoro::Task<Streamed> openCopy(Inode ino, bool writing, bool truncating);
    // A new file made here, in the tree and with an empty working copy (pinned) open for writing at the
    // returned descriptor; `mode` is the one the program asked for. The name must be free. Throws Error.
    std::pair<Node*, int> createFile(Node& folder, const QString& name, int mode);
    // The local copy a change of the file's size to `size` is made in (an empty one for 0). Throws Error.
    QCoro::Task<void> ensureCopyToResize(Inode ino, qint64 size);
    // Waits for the bytes a read asks of a running download, or fetches them as a range when they are far
    // ahead of it; throws the download's error.
    QCoro::Task<StreamStep> streamStep(std::shared_ptr<Stream> stream, qint64 offset, qint64 size);
    // The node's working copy was written: it now differs from the server's contents.
    void markWritten(Node& node, qint64 newSize);

private:
    // The cached copy, if it holds the node's current contents (or the working copy of local changes).
    ContentsCache::Entry* currentCopy(const Node& node);
    // The running download of the file's contents, started when none runs.
    std::shared_ptr<Stream> startDownload(Inode ino);
    QCoro::Task<void> runDownload(Inode ino, std::shared_ptr<Stream> stream);
    // Nothing when the complete local copy is there, else the download to read along with and a descriptor
    // of its file, as soon as its first bytes are written.
    QCoro::Task<Streamed> openStream(Inode ino);

    InodeTable& table_;
    ContentsCache& cache_;
    WorkingCopies& copies_;
    ExtensionCalls& calls_;
    KernelCaches& kernel_;
    TreeSync& tree_;
    Clock& clock_;
    std::function<void(Inode)> landed_;
    std::unordered_map<Inode, std::shared_ptr<Stream>> downloads_;  // running downloads, one per file
};

}  // namespace kestrune::fp::host
