#pragma once

#include "base/Clock.h"
#include "base/SharedResult.h"
#include "platform/fileprovider/host/ChangePassSchedule.h"
#include "platform/fileprovider/host/HostOptions.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/fileprovider/protocol/ReplicatedExtension.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <optional>

namespace kestrune::fp::host {

class ContentsCache;
class ExtensionCalls;

class KernelCaches;

// Main-thread only. Keeps the inode tree in step with the server: folders listed through the extension (one
// listing per folder at a time), the working set's changes applied by change passes, and the attributes of
// items put on their nodes. Local work (new files, unsent edits) always keeps its name against the server.
class TreeSync {
public:
    // Where local work meets the tree: an edit the journal holds for a node's item, or new files it holds
    // for a folder, take their place there.
    struct LocalWork {
        std::function<void(Node&)> nodeMade;
        std::function<void(Node&)> folderListed;
        std::function<void()> passApplied;  // a change pass has been applied (not called when it failed)
    };

    TreeSync(ReplicatedExtension& extension, InodeTable& table, ContentsCache& cache, WorkingCopies& copies,
             ExtensionCalls& calls, KernelCaches& kernel, Clock& clock, const HostOptions& options,
             LocalWork localWork);

    // Change passes: the working set's anchor is fetched, then passes run on the schedule and when asked.
    void start();
    void stop();
    void requestPass() { schedule_.request(); }
    // Runs one change pass; completes when its changes are applied.
    QCoro::Task<void> changePass() { return schedule_.run(); }

    // The folder's children, enumerated through the extension when they are not known (or older than
    // maxAgeSeconds, when that is not negative). Concurrent callers share one enumeration.
    QCoro::Task<void> ensureEnumerated(Inode folder, double maxAgeSeconds);
    // Whether change passes keep the folder's listing current (see HostOptions::trackedFolders).
    bool tracked(const Node& folder) const;

    // A folder made here: on the server first (unless it lies in a local folder or the server excludes the
    // name), then in the tree. Throws Error.
    QCoro::Task<Inode> makeFolder(Inode parent, QString name);

    // Applies an item's attributes to its node; returns whether the kernel's view changed (and how).
    enum Change : int { kNoChange = 0, kAttributes = 1, kContents = 2 };
    int applyItem(Node& node, const FileProviderItem& item);
    Node& nodeForItem(const ItemPtr& item);
    // A node made for an item takes what was kept for it (in this run or an earlier one).
    void restoreKept(Node& node);
    // An item deleted on the server (or gone from its listing) while its file was edited here: the edit is
    // kept and will be created anew.
    void keepDeletedEdit(Node& node);

    // What a program set on the file that the server does not keep (the mode, a time finer than the
    // listing's whole seconds), to be kept for its item; nothing when the server's values say it all.
    static std::optional<WorkingCopies::Kept> keptFor(const Node& node);
    // The permission bits the server's flags allow, before any mode set here.
    static int serverPermissions(const Node& node);
    // A server name longer than NAME_MAX bytes cannot be a directory entry here: such items are left out.
    static bool fitsFileSystem(const QString& name);
    // A content date as nanoseconds since 1970, held within what 64 bits can count.
    static qint64 nanosecondsSinceEpoch(const QDateTime& time);

private:
    void applyEnumeration(Inode folder, const QList<ItemPtr>& items);
    // Whether `name` in `folder` is a file or folder the server has not taken yet, or an unsent edit, other
    // than `except`: a server item never displaces such local work.
    bool holdsLocalWork(const Node& folder, const QString& name, const Node* except);
    // A node for an item not in the table yet.
    Node& createForItem(const ItemPtr& item);
    // One change pass: the working set's changes applied to the nodes. Never throws.
    QCoro::Task<void> runChangePass();
    void applyUpdate(const ItemPtr& item);
    void applyDeletion(const QString& identifier);
    void dropLocalCopy(Node& node);
    void invalidate(Inode ino, int change);
    static void logOverlongName(const FileProviderItem& item);

    ReplicatedExtension& extension_;
    InodeTable& table_;
    ContentsCache& cache_;
    WorkingCopies& copies_;
    ExtensionCalls& calls_;
    KernelCaches& kernel_;
    Clock& clock_;
    const HostOptions& options_;
    LocalWork localWork_;

    SingleFlight<Inode> enumerations_;
    std::deque<Inode> recentlyListed_;  // newest first, at most HostOptions::trackedFolders
    QByteArray anchor_;
    ChangePassSchedule schedule_;
};

}  // namespace kestrune::fp::host
