#pragma once

#include "platform/fileprovider/host/ContentFetcher.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/InodeTable.h"

#include <QByteArray>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::fp::host {

// Main-thread only. The handles the kernel holds open: for a file, the descriptor of the copy it reads and
// writes and whether it keeps that copy pinned; for a folder, the entries it lists, fixed when it was
// opened. A file handle counts in its node's openCount for as long as it is open.
class OpenHandles {
public:
    struct File {
        Inode ino = 0;
        int fd = -1;
        bool writable = false;
        bool pinned = true;                              // holds a pin on the local copy
        std::shared_ptr<ContentFetcher::Stream> stream;  // reads still follow a running download
    };
    using Entries = std::vector<std::pair<QByteArray, Inode>>;

    explicit OpenHandles(ContentsCache& cache) : cache_(cache) {}
    ~OpenHandles();
    OpenHandles(const OpenHandles&) = delete;
    OpenHandles& operator=(const OpenHandles&) = delete;

    // Takes `fd` over as a new handle of `node` and counts it in the node's openCount. Without a stream the
    // caller has pinned the copy already; with one the pin comes when the download lands (pinLanded).
    quint64 openFile(Node& node, int fd, bool writable, std::shared_ptr<ContentFetcher::Stream> stream);
    // Null when the kernel named no open handle.
    File* file(quint64 fh);
    // Closes the handle: its descriptor, and, when `node` (the handle's) is still in the table, its count
    // and its pin.
    void closeFile(quint64 fh, Node* node);
    // Handles opened while a download was landing read its file: they hold the local copy from now on.
    void pinLanded(Inode ino);
    // Closes every file handle's descriptor (at unmount; nodes and pins are left as they are).
    void closeAllFiles();

    // A handle listing `folder` as it is now, with "." and "..".
    quint64 openFolder(const Node& folder);
    // Null when the kernel named no open folder handle.
    const Entries* folderEntries(quint64 fh) const;
    void closeFolder(quint64 fh);

private:
    ContentsCache& cache_;
    std::unordered_map<quint64, File> files_;
    std::unordered_map<quint64, Entries> folders_;
    quint64 next_ = 1;
};

}  // namespace kestrune::fp::host
