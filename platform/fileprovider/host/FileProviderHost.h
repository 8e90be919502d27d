#pragma once

#include "base/Async.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/SharedResult.h"
#include "platform/fileprovider/host/ChangePassSchedule.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/fileprovider/protocol/ReplicatedExtension.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

struct fuse_req;
struct fuse_file_info;
struct fuse_bufvec;
struct fuse_conn_info;
struct fuse_forget_data;
struct fuse_entry_param;
struct stat;

namespace kestrune::fp::host {

class FuseSession;
class KernelNotifier;

// Main-thread only. The file-provider service of one domain on Linux: a FUSE file system whose requests are
// answered from the extension's items. It keeps an inode table and a node cache of the folders it has
// enumerated (kept current by change passes), local copies of file contents, and working copies of files
// changed in the mount, which it hands to the extension when they are closed. Every request is answered
// asynchronously; the extension's failures become errno values through one table (ErrnoTable).
class FileProviderHost : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString displayName;
        // Local copies and the journal of unsent edits. Kept across starts: the copies of edits the server
        // has not accepted yet are taken over again, everything else in it is removed at start.
        QString dataDirectory;
        int uploadSettleMs = 300;  // a closed file waits this long for its times and a rename to follow
        qint64 cacheLimitBytes = 10LL << 30;
        int changePassIntervalMs = 60'000;  // change passes of the host's own schedule
        double folderRelistSeconds = 600;   // a folder opened after this long is listed again
        // The folders the extension's change passes keep current: the most recently listed ones, up to this
        // many and this old. A name looked up in any other folder is looked up in a fresh listing.
        int trackedFolders = 60;
        double trackedAgeSeconds = 43'200;
        double kernelTimeoutSeconds = 60;  // how long the kernel may keep names and attributes
    };

    FileProviderHost(ReplicatedExtension& extension, Options options, Clock& clock = Clock::system(),
                     QObject* parent = nullptr);
    ~FileProviderHost() override;

    // Mounts the file system at `mountPoint` (an existing, empty folder); throws Error.
    void mount(const QString& mountPoint);
    // Unmounts; requests still running are not answered any more. Idempotent.
    void unmount();
    bool isMounted() const;

    // The working set changed (or may have): runs a change pass now, or right after the running one.
    void signalWorkingSet();
    // The account problem is solved: server calls are made again, starting with a change pass.
    void errorResolved();

    // Runs one change pass; completes when its changes are applied (for tests and the signal).
    QCoro::Task<void> changePass();

    // The unsent edits (for the sync report on the control socket).
    const WorkingCopies& workingCopies() const { return copies_; }

signals:
    // The kernel ended the session (the folder was unmounted from outside).
    void unmountedExternally();

public:
    // --- FUSE operations (called by the operations table in FuseOps.cpp). ---
    void init(fuse_conn_info* conn);
    void lookup(fuse_req* req, Inode parent, const char* name);
    void forget(Inode ino, quint64 nlookup);
    void forgetMulti(size_t count, fuse_forget_data* forgets);
    void getattr(fuse_req* req, Inode ino);
    void setattr(fuse_req* req, Inode ino, const struct stat* attr, int toSet, fuse_file_info* fi);
    void opendir(fuse_req* req, Inode ino, fuse_file_info* fi);
    void readdir(fuse_req* req, Inode ino, size_t size, off_t offset, fuse_file_info* fi, bool plus);
    void releasedir(fuse_req* req, Inode ino, fuse_file_info* fi);
    void open(fuse_req* req, Inode ino, fuse_file_info* fi);
    void create(fuse_req* req, Inode parent, const char* name, mode_t mode, fuse_file_info* fi);
    void read(fuse_req* req, Inode ino, size_t size, off_t offset, fuse_file_info* fi);
    void write(fuse_req* req, Inode ino, fuse_bufvec* bufs, off_t offset, fuse_file_info* fi);
    void flush(fuse_req* req, Inode ino, fuse_file_info* fi);
    void release(fuse_req* req, Inode ino, fuse_file_info* fi);
    void fsync(fuse_req* req, Inode ino, fuse_file_info* fi);
    void mkdir(fuse_req* req, Inode parent, const char* name, mode_t mode);
    void unlink(fuse_req* req, Inode parent, const char* name);
    void rmdir(fuse_req* req, Inode parent, const char* name);
    void rename(fuse_req* req, Inode parent, const char* name, Inode newParent, const char* newName,
                unsigned int flags);
    void statfs(fuse_req* req, Inode ino);

private:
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
    struct FileHandle {
        Inode ino = 0;
        int fd = -1;
        bool writable = false;
        bool pinned = true;              // holds a pin on the local copy
        std::shared_ptr<Stream> stream;  // reads still follow a running download
    };
    struct DirHandle {
        std::vector<std::pair<QByteArray, Inode>> entries;
    };

    // Coroutine bodies of the operations that may wait for the extension. They outlive the call that starts
    // them, so they take their arguments by value, always from named values.
    QCoro::Task<void> doLookup(fuse_req* req, Inode parent, QString name);
    QCoro::Task<void> doSetattr(fuse_req* req, Inode ino, qint64 size, bool hasSize, qint64 mtimeNs,
                                bool hasMtime, int mode, std::optional<quint64> fh);
    QCoro::Task<void> doOpendir(fuse_req* req, Inode ino, fuse_file_info fi);
    QCoro::Task<void> doOpen(fuse_req* req, Inode ino, fuse_file_info fi);
    QCoro::Task<void> doFlush(fuse_req* req, Inode ino, bool always);
    QCoro::Task<void> doMkdir(fuse_req* req, Inode parent, QString name);
    QCoro::Task<void> doUnlink(fuse_req* req, Inode parent, QString name, bool directory);
    QCoro::Task<void> doRename(fuse_req* req, Inode parent, QString name, Inode newParent, QString newName,
                               unsigned int flags);
    QCoro::Task<void> uploadInBackground(Inode ino);
    // Sends an edit replayed from the journal whose item is not in the tree; never throws.
    QCoro::Task<void> uploadUnattached(qint64 key);
    // Makes a move the last run journaled and may not have finished (each of its calls changes nothing when
    // done already); retried with a back-off; never throws.
    QCoro::Task<void> replayMove(qint64 key);
    // The rename of a file or folder the server does not know yet, and of one it does.
    QCoro::Task<void> renameLocal(Inode sourceIno, Inode targetIno, Inode newParent, QString newName);
    QCoro::Task<void> renameOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                     Inode newParent, QString newName);
    QCoro::Task<void> moveOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                   Inode newParent, QString newName);
    // The calls of moveOnServer; `journaled` receives the key of the move it journals (when it replaces).
    QCoro::Task<void> moveOverOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                       Inode newParent, QString newName, qint64& journaled);

    // The node `ino`, or ENOENT.
    Node& need(Inode ino);
    // A writable folder (EACCES when the item does not allow adding or removing entries).
    Node& needWritableFolder(Inode ino);

    // The folder's children, enumerated through the extension when they are not known (or older than
    // maxAgeSeconds, when that is not negative). Concurrent callers share one enumeration.
    QCoro::Task<void> ensureEnumerated(Inode folder, double maxAgeSeconds);
    void applyEnumeration(Inode folder, const QList<ItemPtr>& items);
    // Whether `name` in `folder` is a file or folder the server has not taken yet, or an unsent edit, other
    // than `except`: a server item never displaces such local work.
    bool holdsLocalWork(const Node& folder, const QString& name, const Node* except);
    // Whether change passes keep the folder's listing current (see Options::trackedFolders).
    bool tracked(const Node& folder) const;

    // A local copy of the file's current contents; concurrent callers share one download.
    QCoro::Task<void> ensureLocalCopy(Inode ino);
    // The running download of the file's contents, started when none runs.
    std::shared_ptr<Stream> startDownload(Inode ino);
    QCoro::Task<void> runDownload(Inode ino, std::shared_ptr<Stream> stream);
    // For reading: nothing when the complete local copy is there, else the download to read along with and a
    // descriptor of its file, as soon as its first bytes are written.
    struct Streamed {
        std::shared_ptr<Stream> stream;
        int fd = -1;
    };
    QCoro::Task<Streamed> openStream(Inode ino);
    QCoro::Task<void> doStreamRead(fuse_req* req, quint64 fh, size_t size, off_t offset);
    void replyFromFile(fuse_req* req, int fd, size_t size, off_t offset);
    // Hands the working copy to the extension (createItem or modifyItem) unless it is clean. Throws the
    // extension's error; the copy then stays dirty and is tried again later.
    QCoro::Task<void> upload(Inode ino);
    // A file created under another name or place than a creation whose answer was lost, or deleted here: what
    // that creation may have left on the server is taken off again, if it is there with what was sent.
    void removeUnconfirmed(Node& node, const QString& keptParentId, const QString& keptName);
    // Takes a file this drive created off the server again (renamed or deleted here meanwhile), retrying
    // passing failures for about half a minute.
    QCoro::Task<void> removeCreated(ItemIdentifier id, ItemVersion version, QString name);
    QCoro::Task<void> removeUnconfirmedCreate(UnconfirmedCreate create);
    void markWritten(Node& node, qint64 newSize);
    // Journals the node's unsent edit (durably, before returning) and returns its key, or 0 for a file the
    // server never sees. Throws Error when the journal cannot be written.
    qint64 recordEdit(Inode ino);
    // The same for the place a rename is about to give the file (item `identifier`, empty for a new file):
    // written before the rename changes anything, it takes over the edit of the file it replaces in one step.
    qint64 recordEditAs(Inode ino, const QString& identifier, const QString& parentIdentifier,
                        const QString& name);
    // Journals the edit and has it sent after the settle delay.
    void queueUpload(Inode ino);
    // The node's edit will never be sent (deleted, replaced): it leaves the journal.
    void dropEdit(Inode ino, const char* why);
    void editDue(qint64 key);
    // A replayed edit takes its place in the tree once its item (or, for a new file, its folder) is known.
    void adoptEdits(Node& node);
    void adoptNewFiles(Node& folder);

    // Applies an item's attributes to its node; returns whether the kernel's view changed (and how).
    enum Change : int { kNoChange = 0, kAttributes = 1, kContents = 2 };
    int applyItem(Node& node, const FileProviderItem& item);
    Node& nodeForItem(const ItemPtr& item);
    // What a program set on the file that the server does not keep (the mode, a time finer than the
    // listing's whole seconds), to be kept for its item; nothing when the server's values say it all.
    static std::optional<WorkingCopies::Kept> keptFor(const Node& node);
    // A node made for an item takes what was kept for it (in this run or an earlier one).
    void restoreKept(Node& node);
    // The permission bits the server's flags allow, before any mode set here.
    static int serverPermissions(const Node& node);
    // A server name longer than NAME_MAX bytes cannot be a directory entry here: such items are left out.
    static bool fitsFileSystem(const QString& name);
    static void logOverlongName(const FileProviderItem& item);

public:
    // A content date as nanoseconds since 1970, held within what 64 bits can count.
    static qint64 nanosecondsSinceEpoch(const QDateTime& time);

private:
    // One change pass: the working set's changes applied to the nodes, then pending uploads retried. Never
    // throws.
    QCoro::Task<void> runChangePass();
    // The kernel's cached entry or attributes (and pages) are stale; nothing once unmounted.
    void invalidateEntry(Inode parent, const QByteArray& name);
    void invalidateInode(Inode ino, bool contents);
    void applyUpdate(const ItemPtr& item);
    void applyDeletion(const QString& identifier);
    void dropLocalCopy(Node& node);
    void detachAndRelease(Node& node);

    std::shared_ptr<const FileProviderItem> templateFor(const Node& node, const Node& parent) const;
    void fillAttributes(const Node& node, struct stat* st) const;
    // Fills the entry handed to the kernel for `node`; counts one kernel lookup, which the caller takes back
    // (table_.forget) when the reply fails.
    void fillEntry(Node& node, fuse_entry_param* entry);
    bool replyEntry(fuse_req* req, Node& node);
    void replyError(fuse_req* req, const Error& error);
    void replyErrno(fuse_req* req, int err);
    bool replying() const;

    ReplicatedExtension& extension_;
    ExtensionCalls calls_;
    Options options_;
    Clock& clock_;
    InodeTable table_;
    WorkingCopies copies_;  // before cache_: the cache keeps the copies the journal names
    ContentsCache cache_;
    std::unique_ptr<FuseSession> session_;
    std::unique_ptr<KernelNotifier> notifier_;

    std::unordered_map<quint64, FileHandle> files_;
    std::unordered_map<quint64, DirHandle> dirs_;
    quint64 nextHandle_ = 1;

    SingleFlight<Inode> enumerations_;
    std::deque<Inode> recentlyListed_;  // newest first, at most Options::trackedFolders
    std::unordered_map<Inode, std::shared_ptr<Stream>> downloads_;  // running downloads, one per file
    SingleFlight<Inode> uploads_;
    // Uploads by item identifier (or parent and name for new files), also of replayed edits: a second upload
    // of the same item waits for the running one, so that the newer contents are sent last.
    SingleFlight<QString> replays_;
    static QString replayKey(const QString& identifier, const QString& parentIdentifier, const QString& name);

    QByteArray anchor_;
    ChangePassSchedule schedule_;
};

}  // namespace kestrune::fp::host
