#pragma once

#include "platform/fileprovider/host/HostOptions.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/protocol/OfflineMarksFile.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <set>

namespace kestrune::fp::host {

class ContentFetcher;
class ContentsCache;
class OfflineMarks;
class TreeSync;
class WorkingCopies;

// How an item stands with this computer, as `user.kestrune.state` and the status tell it.
enum class OfflineState {
    OnlineOnly,   // "nur online": not marked; its contents are fetched when opened
    Loading,      // "wird geladen": marked, not (all) here yet
    Available,    // "offline verfügbar": marked, and everything of it is here
    NotUploaded,  // "nicht übertragen": made or changed here, and the server does not have it yet
};
QString offlineStateText(OfflineState state);

// Main-thread only. Keeps the items marked "offline verfügbar" on this computer: a marked folder covers
// everything below it, also what is added later. The files it covers are downloaded in the background (a few
// at a time), are never given up by the contents cache's bound, keep their copies across starts, and are
// downloaded again when a change pass finds a newer version on the server. Marking more than the local disk
// can take (its free space less a reserve) is refused before anything is downloaded.
class OfflineKeeper {
public:
    // How many covered files are downloaded at the same time.
    static constexpr int kParallelDownloads = 4;

    OfflineKeeper(InodeTable& table, ContentsCache& cache, ContentFetcher& content, TreeSync& tree,
                  WorkingCopies& copies, OfflineMarks& marks, const HostOptions& options);
    ~OfflineKeeper();

    // The drive is mounted: the marked items are found again (by the places they had) and brought up to date.
    void start();
    // A change pass has been applied: new and changed files below marks are downloaded now.
    void passEnded();
    // A node was made for an item: a copy kept for it in an earlier run becomes its local copy again.
    void nodeMade(Node& node);
    // Whether the contents cache must keep the copy of `ino` whatever its bound.
    bool keeps(Inode ino);

    bool markedItself(const Node& node) const;
    // The node or a folder above it is marked.
    bool covered(const Node& node);
    OfflineState stateOf(Node& node);

    // Marks the item; its folder's whole tree is listed first, and the mark is refused (Error ENOSPC) when
    // its files that are not here yet would not fit. Throws Error.
    QCoro::Task<void> mark(Inode ino);
    // "Speicherplatz freigeben": takes the item's mark away and removes the local copies of it and below it,
    // except copies that are open or hold changes the server has not accepted yet. Returns the bytes freed.
    // Throws Error (EPERM) for an item that lies in a marked folder without being marked itself.
    qint64 freeUp(Inode ino);
    // The bytes marking the item would download (its tree is listed first). Throws Error.
    QCoro::Task<qint64> neededBytes(Inode ino);

    // What is kept and what is still coming, over every mark.
    OfflineReport report();

private:
    struct Walk;
    QCoro::Task<void> refresh();
    QCoro::Task<void> locate(QString identifier, QString path);
    // Every node of the trees below `roots`, folders listed where they are not current (when `relist`, also
    // those no change pass keeps current); listing stops at the first failure, which is thrown when
    // `strict`.
    QCoro::Task<std::vector<Inode>> collect(std::vector<Inode> roots, bool relist, bool strict);
    void consider(Node& node);
    bool hasCurrentCopy(const Node& node);
    void recordCopy(Node& node);
    void enqueue(Inode ino);
    void pump();
    QCoro::Task<void> download(Inode ino);
    QString pathOf(const Node& node);
    qint64 queuedBytes();

    InodeTable& table_;
    ContentsCache& cache_;
    ContentFetcher& content_;
    TreeSync& tree_;
    WorkingCopies& copies_;
    OfflineMarks& marks_;
    const HostOptions& options_;

    std::deque<Inode> queue_;
    std::set<Inode> waiting_;  // queued or downloading
    int running_ = 0;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    bool reportedFailure_ = false;  // one log line per run of failed downloads
    // Coroutines still running when the keeper goes find this false and end.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrune::fp::host
