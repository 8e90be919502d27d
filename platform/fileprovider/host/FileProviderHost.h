#pragma once

#include "base/Async.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/SharedResult.h"
#include "platform/fileprovider/host/ConflictCopies.h"
#include "platform/fileprovider/host/ConflictLog.h"
#include "platform/fileprovider/host/ContentFetcher.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/EditSender.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/HostOptions.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/host/KernelCaches.h"
#include "platform/fileprovider/host/NodeAttributes.h"
#include "platform/fileprovider/host/OfflineKeeper.h"
#include "platform/fileprovider/host/OfflineMarks.h"
#include "platform/fileprovider/host/OpenHandles.h"
#include "platform/fileprovider/host/Renamer.h"
#include "platform/fileprovider/host/TreeSync.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/ReplicatedExtension.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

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
// answered from the extension's items. The host is the FUSE front (replies, handles, dispatch); behind it,
// on one inode table, contents cache and journal of unsent edits, TreeSync keeps the tree in step with the
// server, ContentFetcher brings file contents, EditSender sends the edits made here and Renamer makes
// renames. Every request is answered asynchronously; the extension's failures become errno values through
// one table (ErrnoTable).
class FileProviderHost : public QObject {
    Q_OBJECT
public:
    using Options = HostOptions;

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
    // The conflicts with changes made by others (for the sync report).
    const ConflictLog& conflicts() const { return conflictLog_; }
    // The account's user name, once known (see HostOptions::userName).
    void setUserName(const QString& name) { options_.userName = name; }
    // The user's choices: uploads held or resumed, the local copies' bound.
    void applySettings(const DriveSettings& settings);
    // What is kept offline (for the status on the control socket).
    OfflineReport offlineReport() { return keeper_.report(); }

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
    // Extended attributes: the offline mark and the item's state (FileProviderHostOffline.cpp).
    void getxattr(fuse_req* req, Inode ino, const char* name, size_t size);
    void setxattr(fuse_req* req, Inode ino, const char* name, const char* value, size_t size, int flags);
    void listxattr(fuse_req* req, Inode ino, size_t size);
    void removexattr(fuse_req* req, Inode ino, const char* name);

private:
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
    QCoro::Task<void> doStreamRead(fuse_req* req, quint64 fh, size_t size, off_t offset);
    QCoro::Task<void> doMarkOffline(fuse_req* req, Inode ino);
    QCoro::Task<void> doNeededBytes(fuse_req* req, Inode ino, size_t size);
    void replyAttributeValue(fuse_req* req, const QByteArray& value, size_t size);

    void replyFromFile(fuse_req* req, int fd, size_t size, off_t offset);
    void replyAttributes(fuse_req* req, const Node& node);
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
    const NodeAttributes attributes_;
    InodeTable table_;
    WorkingCopies copies_;  // before cache_: the cache keeps the copies the journal names
    OfflineMarks marks_;    // before cache_: the cache keeps the copies of files kept offline
    ContentsCache cache_;
    KernelCaches kernel_;
    // The concerns behind the FUSE front, each on the tables above (and on each other, by reference).
    TreeSync tree_;
    ContentFetcher content_;
    ConflictLog conflictLog_;
    ConflictCopies conflictCopies_;
    EditSender edits_;
    Renamer renamer_;
    OfflineKeeper keeper_;
    std::unique_ptr<FuseSession> session_;
    std::unique_ptr<KernelNotifier> notifier_;
    OpenHandles handles_;
};

}  // namespace kestrune::fp::host
