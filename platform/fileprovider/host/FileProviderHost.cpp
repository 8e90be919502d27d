// Answers the kernel's FUSE requests from the node table, the open handles and the parts that talk
// to the extension. Requests that may have to wait copy their arguments and launch a coroutine;
// the others are answered on the spot. Failures travel as exceptions to the end of the request,
// where replyError() makes an errno of them. Replies are sent only while the session is mounted,
// and lookups or handles given out in a reply the kernel did not take are taken back. The version
// macro must stay above the includes, since fuse_lowlevel.h chooses its interface by it.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/FileProviderHost.h"

#include "platform/fileprovider/host/ErrnoTable.h"
#include "platform/fileprovider/host/FuseSession.h"
#include "platform/fileprovider/host/KernelNotifier.h"
#include "platform/fileprovider/host/detail/SlowRequest.h"
#include "platform/fileprovider/protocol/OfflineMarksFile.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <QFile>

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <utility>

namespace kestrune::fp::host {

const fuse_lowlevel_ops& fuseOperations();  // FuseOps.cpp

namespace {

// The journal's path; its folder is made (private) first, since the journal opens before anything else.
QString journalPath(const QString& dataDirectory) {
    platform::makePrivateFolder(dataDirectory);
    return unsentEditsJournalFile(dataDirectory);
}

// The copies the cache keeps at start: those of unsent edits and those of files kept offline.
std::vector<QString> keptAtStart(const WorkingCopies& copies, const OfflineMarks& marks) {
    // Reads both stores as they were loaded from disk, so copies_ and marks_ must be built before
    // cache_. A path found in both appears twice.
    std::vector<QString> paths = copies.copyPaths();
    const std::vector<QString> offline = marks.copyPaths();
    paths.insert(paths.end(), offline.begin(), offline.end());
    return paths;
}

// Seconds to nanoseconds: 1.5 becomes 1500000000. The product is a double, so for present-day
// times the result moves in steps of 256 ns.
qint64 nowNs(const Clock& clock) {
    return qint64(clock.now() * 1e9);
}

}  // namespace

// Members are built in the order of their declaration, not of this list. Several take references
// to, or callbacks naming, members initialised further down (tree_ takes kernel_, and its
// callbacks name edits_ and keeper_), so those must not be used before they are built. When
// reordering, keep options_ ahead of the members that read it, and copies_ and marks_ ahead of
// cache_.
FileProviderHost::FileProviderHost(ReplicatedExtension& extension, Options options, Clock& clock,
                                   QObject* parent)
    : QObject(parent),
      extension_(extension),
      calls_(extension, std::chrono::milliseconds(options.extensionSilenceMs)),
      options_(std::move(options)),
      clock_(clock),
      attributes_(nowNs(clock), options_.kernelTimeoutSeconds),
      table_(kRootContainerItemIdentifier),
      copies_(
          journalPath(options_.dataDirectory), [this](qint64 key) { edits_.editDue(key); },
          options_.uploadSettleMs),
      marks_(offlineMarksFile(options_.dataDirectory)),
      cache_(options_.dataDirectory + QStringLiteral("/contents"), options_.cacheLimitBytes,
             keptAtStart(copies_, marks_)),
      tree_(extension, table_, cache_, copies_, calls_, kernel_, clock, options_,
            {[this](Node& node) {
                 // The replayed edit is taken back first, so keeper_ meets the node with its edit
                 // already in place.
                 edits_.adoptEdits(node);
                 keeper_.nodeMade(node);
             },
             [this](Node& folder) { edits_.adoptNewFiles(folder); }, [this] { keeper_.passEnded(); }}),
      content_(table_, cache_, copies_, calls_, kernel_, tree_, clock,
               [this](Inode ino) { handles_.pinLanded(ino); }),
      conflictLog_(options_.dataDirectory.isEmpty()
                       ? QString()
                       : options_.dataDirectory + QStringLiteral("/conflicts.json"),
                   clock),
      conflictCopies_(table_, copies_, calls_, kernel_, tree_, conflictLog_, options_, clock),
      edits_(table_, cache_, copies_, calls_, kernel_, tree_, content_, conflictCopies_),
      renamer_(table_, cache_, copies_, calls_, kernel_, tree_, edits_),
      keeper_(table_, cache_, content_, tree_, copies_, marks_, options_),
      handles_(cache_) {
    // The root gets its name and rights here: it can be read and entered, and no right to write is
    // set.
    Node& root = table_.root();
    root.name = options_.displayName;
    root.flags = kUserReadable | kUserExecutable;
    root.capabilities = kAllowsReading;
    // A callback rather than a fixed list, so the answer follows keeper_'s state at the moment of
    // asking.
    cache_.setKeeps([this](Inode ino) { return keeper_.keeps(ino); });
    // Runs for a node leaving the table. The edit goes before the copy, so the journal does not
    // hold an edit whose contents have just been deleted.
    table_.setEraseHandler([this](Inode ino) {
        edits_.dropEdit(ino, "aus dem Baum entfernt");
        cache_.remove(ino);
    });
    // Moves cut by the last run's end are finished first: the edits of the files they move or replace wait
    // for them. Replayed edits are sent at once; they take their place in the tree when their folders are
    // listed.
    renamer_.replayJournaledMoves();
    // Set before sendReplayed(), so that a drive started with uploads paused has the pause in
    // place when the replayed edits come up.
    copies_.setPaused(options_.uploadsPaused);
    edits_.sendReplayed();
}

void FileProviderHost::applySettings(const DriveSettings& settings) {
    copies_.setPaused(settings.uploadsPaused);
    // Megabytes to bytes by shifting: 512 becomes 536870912.
    cache_.setLimitBytes(settings.cacheLimitMb << 20);
}

FileProviderHost::~FileProviderHost() {
    // Also runs for a host that was never mounted: session_ and notifier_ are null then, and their
    // steps are skipped.
    unmount();
}

void FileProviderHost::mount(const QString& mountPoint) {
    // The session has to be mounted before the notifier is made from it. If mount() throws, no
    // notifier exists and neither the change passes nor keeper_ have started.
    session_ = std::make_unique<FuseSession>(fuseOperations(), this);
    session_->mount(mountPoint);
    notifier_ = std::make_unique<KernelNotifier>(session_->session());
    kernel_.setNotifier(notifier_.get());
    // The session ended without unmount() being called here. Passes stop before the signal goes
    // out, so its receivers find the tree at rest.
    connect(session_.get(), &FuseSession::ended, this, [this] {
        tree_.stop();
        emit unmountedExternally();
    });
    // Started after the notifier is in place, so that the first changes found can already be
    // reported to the kernel.
    tree_.start();
    keeper_.start();
}

void FileProviderHost::unmount() {
    // Passes stop first, as they are a source of the notifications that are cut off next.
    tree_.stop();
    // The notifier ends before the unmount closes the descriptor it writes to: a notification written after
    // the close could reach whatever file or socket got the same number in between.
    kernel_.setNotifier(nullptr);
    bool stuck = false;
    if (notifier_ && notifier_->stop(2000)) {
        notifier_.reset();
    } else if (notifier_) {
        // The session is still unmounted below; only destroying the two objects is left out.
        stuck = true;
    }
    if (session_) {
        session_->unmount();
    }
    if (stuck) {
        // Stuck in the kernel: leave it (and the session it uses) to the end of the process. It writes
        // nothing more once its call returns.
        (void)notifier_.release();
        (void)session_.release();
    }
    // Closed after the unmount, when the kernel can send no more requests for them. A streaming
    // read that resumes later finds its handle gone and ends with EBADF, which is then not sent.
    handles_.closeAllFiles();
}

bool FileProviderHost::isMounted() const {
    // After a stuck unmount session_ has been released and is null, so the host counts as
    // unmounted.
    return session_ && session_->isMounted();
}

// Asked before a reply, because a coroutine may resume after the unmount, when the session its
// request belongs to can no longer answer.
bool FileProviderHost::replying() const {
    return isMounted();
}

// --- Change passes ---

void FileProviderHost::signalWorkingSet() {
    copies_.retryAllNow();
    tree_.requestPass();
}

void FileProviderHost::errorResolved() {
    // The block is lifted first; otherwise the retries and the pass started next would fail at
    // once with notAuthenticated.
    calls_.errorResolved();
    signalWorkingSet();
}

QCoro::Task<void> FileProviderHost::changePass() {
    co_await tree_.changePass();
}

// --- Names and attributes ---

void FileProviderHost::lookup(fuse_req* req, Inode parent, const char* name) {
    // The kernel's string is valid only during this call, while the coroutine may outlive it. It
    // is copied into a named variable because temporaries passed by value into a coroutine are the
    // case ExtensionCalls.h warns about.
    const QString childName = QString::fromUtf8(name);
    launch(doLookup(req, parent, childName));
}

QCoro::Task<void> FileProviderHost::doLookup(fuse_req* req, Inode parent, QString name) {
    const detail::SlowRequest slow("lookup", parent);
    try {
        // A listing of any age will do here (-1); the call further down asks for a fresh one (0).
        co_await tree_.ensureEnumerated(parent, -1);
        // While blocked, a fresh listing would be refused at once, so the attempt is spared.
        if (!tree_.tracked(table_.need(parent)) && !calls_.isBlocked()) {
            // No change pass looks at this folder any more: its listing may miss what the server has now.
            try {
                co_await tree_.ensureEnumerated(parent, 0);
            } catch (const Error&) {
                // Offline: the listing there is still the best answer.
            }
        }
        // Looked up again rather than kept from above: the tree may have changed while the
        // coroutine was suspended.
        Node* child = table_.child(table_.need(parent), name);
        if (!child) {
            // Sent as an error, not as an entry with inode 0, so the kernel does not cache the
            // absence and asks again next time.
            replyErrno(req, ENOENT);
            co_return;
        }
        replyEntry(req, *child);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::forget(Inode ino, quint64 nlookup) {
    // Gives back lookups counted by fillEntry() and by readdir(). A node handed out three times is
    // let go by one forget of 3 or by several that add up to it.
    table_.forget(ino, nlookup);
}

void FileProviderHost::forgetMulti(size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) {
        table_.forget(forgets[i].ino, forgets[i].nlookup);
    }
}

void FileProviderHost::getattr(fuse_req* req, Inode ino) {
    // Answered from the table alone, without asking the server; a node already gone gives ENOENT.
    Node* node = table_.get(ino);
    if (!node) {
        replyErrno(req, ENOENT);
        return;
    }
    replyAttributes(req, *node);
}

void FileProviderHost::statfs(fuse_req* req, Inode) {
    // What a copy into the drive needs is room for its working copy on the local disk, so that disk's
    // figures are the honest answer (size and free space from one call, so they agree with each other).
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(options_.dataDirectory).constData(), &st) != 0) {
        // Saved at once, since a later call may overwrite errno.
        const int failure = errno;
        if (replying()) {
            fuse_reply_err(req, failure);
        }
        return;
    }
    // The drive's own limit for names replaces that of the local disk.
    st.f_namemax = 255;
    if (replying()) {
        fuse_reply_statfs(req, &st);
    }
}

// --- Listings ---

void FileProviderHost::opendir(fuse_req* req, Inode ino, fuse_file_info* fi) {
    // The structure is passed by value: libfuse's own lasts only for this call, and the coroutine
    // fills in the handle later.
    launch(doOpendir(req, ino, *fi));
}

QCoro::Task<void> FileProviderHost::doOpendir(fuse_req* req, Inode ino, fuse_file_info fi) {
    const detail::SlowRequest slow("opendir", ino);
    try {
        try {
            co_await tree_.ensureEnumerated(ino, options_.folderRelistSeconds);
        } catch (const Error&) {
            // A folder listed before stays browsable while the server cannot be reached.
            if (!table_.need(ino).enumerated) {
                // A folder never listed has nothing to show, and an empty listing would look like
                // an empty folder, so the error is passed on.
                throw;
            }
        }
        // The entries are fixed here. readdir() walks them by index, so an offset keeps its
        // meaning while the tree changes between two calls.
        fi.fh = handles_.openFolder(table_.need(ino));
        if (!replying() || fuse_reply_open(req, &fi) != 0) {
            // The kernel did not take the handle and will send no releasedir for it, so it is
            // closed here.
            handles_.closeFolder(fi.fh);
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::readdir(fuse_req* req, Inode, size_t size, off_t offset, fuse_file_info* fi,
                               bool plus) {
    const OpenHandles::Entries* listed = handles_.folderEntries(fi->fh);
    if (!listed) {
        replyErrno(req, EBADF);
        return;
    }
    const auto& entries = *listed;
    // The kernel may offer a megabyte; a smaller reply is asked for again. A buffer that large would stay in
    // the heap between calls and count against the drive's memory for the rest of its run.
    constexpr size_t kReplyLimit = 128 << 10;
    size = std::min(size, kReplyLimit);
    std::vector<char> buffer(size);
    // Stays 0 when the offset lies past the last entry; the empty reply tells the kernel that the
    // listing has ended.
    size_t used = 0;
    std::vector<Inode> counted;  // kernel lookups this reply hands out
    // The offset stored with an entry is the index of the one after it. With ".", "..", "a" and
    // "b", the entry "a" at index 2 carries 3, and a call with offset 3 goes on at "b".
    for (size_t i = size_t(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        const auto& [name, ino] = entries[i];
        Node* node = table_.get(ino);
        // The node has left the table since opendir. It is skipped, but its index still counts, so
        // the offsets of the others hold.
        if (!node) {
            continue;
        }
        // The first two entries are "." and "..". The kernel counts no lookup for them, so
        // counting one here would keep their nodes from ever being let go.
        const bool dot = i < 2;
        size_t needed;
        if (plus) {
            fuse_entry_param entry{};
            if (dot) {
                entry.attr.st_ino = ino;
                entry.attr.st_mode = S_IFDIR;
            } else {
                attributes_.fillEntry(*node, &entry);
            }
            needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.constData(), &entry,
                                            off_t(i + 1));
            // libfuse returns the size an entry needs even when it does not fit, and then writes
            // nothing. The entry is left for the next call, which starts at its index.
            if (needed > size - used) {
                break;
            }
            // Counted only once the entry is in the buffer; one that did not fit is not handed
            // out.
            if (!dot) {
                table_.addLookup(*node);
                counted.push_back(ino);
            }
        } else {
            struct stat st {};
            st.st_ino = ino;
            st.st_mode = node->isDir ? S_IFDIR : S_IFREG;
            needed = fuse_add_direntry(req, buffer.data() + used, size - used, name.constData(), &st,
                                       off_t(i + 1));
            if (needed > size - used) {
                break;
            }
        }
        used += needed;
    }
    // A reply the kernel did not take hands out no entries: take the lookups back.
    if (!replying() || fuse_reply_buf(req, buffer.data(), used) != 0) {
        for (Inode ino : counted) {
            table_.forget(ino, 1);
        }
    }
}

void FileProviderHost::releasedir(fuse_req* req, Inode, fuse_file_info* fi) {
    handles_.closeFolder(fi->fh);
    replyErrno(req, 0);
}

// --- Creating, removing, renaming ---

void FileProviderHost::mkdir(fuse_req* req, Inode parent, const char* name, mode_t) {
    const QString childName = QString::fromUtf8(name);
    launch(doMkdir(req, parent, childName));
}

QCoro::Task<void> FileProviderHost::doMkdir(fuse_req* req, Inode parent, QString name) {
    const detail::SlowRequest slow("mkdir", parent);
    try {
        const Inode made = co_await tree_.makeFolder(parent, name);
        replyEntry(req, table_.need(made));
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::unlink(fuse_req* req, Inode parent, const char* name) {
    const QString childName = QString::fromUtf8(name);
    launch(doUnlink(req, parent, childName, false));
}

void FileProviderHost::rmdir(fuse_req* req, Inode parent, const char* name) {
    const QString childName = QString::fromUtf8(name);
    launch(doUnlink(req, parent, childName, true));
}

QCoro::Task<void> FileProviderHost::doUnlink(fuse_req* req, Inode parent, QString name, bool directory) {
    const detail::SlowRequest slow("unlink", parent);
    try {
        // The reply waits until the server has accepted the removal, so a refusal reaches the
        // program that asked.
        co_await edits_.remove(parent, name, directory);
        replyErrno(req, 0);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::rename(fuse_req* req, Inode parent, const char* name, Inode newParent,
                              const char* newName, unsigned int flags) {
    const QString from = QString::fromUtf8(name);
    const QString to = QString::fromUtf8(newName);
    launch(doRename(req, parent, from, newParent, to, flags));
}

QCoro::Task<void> FileProviderHost::doRename(fuse_req* req, Inode parent, QString name, Inode newParent,
                                             QString newName, unsigned int flags) {
    const detail::SlowRequest slow("rename", parent);
    try {
        co_await renamer_.rename(parent, name, newParent, newName, flags);
        replyErrno(req, 0);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

// --- Operations ---

void FileProviderHost::open(fuse_req* req, Inode ino, fuse_file_info* fi) {
    launch(doOpen(req, ino, *fi));
}

QCoro::Task<void> FileProviderHost::doOpen(fuse_req* req, Inode ino, fuse_file_info fi) {
    const detail::SlowRequest slow("open", ino);
    // Declared outside the try block so that the catch below can close a descriptor nobody has
    // taken over yet.
    ContentFetcher::Streamed streamed;
    try {
        Node& node = table_.need(ino);
        if (node.isDir) {
            throw Error::fromErrno(EISDIR);
        }
        // O_RDWR and O_WRONLY both count as writing. O_TRUNC takes effect only together with one
        // of them; on a read-only open it is ignored.
        const bool writing = (fi.flags & O_ACCMODE) != O_RDONLY;
        const bool truncating = writing && (fi.flags & O_TRUNC);
        if (writing && !node.writable()) {
            throw Error::fromErrno(EACCES);
        }
        streamed = co_await content_.openCopy(ino, writing, truncating);
        // The node may have left the tree during the wait; need() then throws, and the catch
        // closes the descriptor.
        Node& opened = table_.need(ino);
        // Ownership passes to handles_. The -1 left behind keeps the catch from closing the same
        // descriptor a second time.
        const int fd = std::exchange(streamed.fd, -1);
        fi.fh = handles_.openFile(opened, fd, writing, streamed.stream);
        cache_.evict();
        // With 0 the kernel drops the pages it has cached for the file. The flag is set again
        // right after, so later opens keep their pages until something clears it.
        fi.keep_cache = opened.keepCache ? 1 : 0;
        fi.direct_io = 0;
        opened.keepCache = true;
        // If the open cannot be answered no release will follow, so the handle is closed here and
        // the node's open count stays right.
        if (!replying() || fuse_reply_open(req, &fi) != 0) {
            handles_.closeFile(fi.fh, &opened);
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
    // Needs no coroutine: the file is made in the local cache only, and the server hears of it
    // when its edit is sent.
    try {
        Node& folder = table_.needWritableFolder(parent);
        const QString fileName = QString::fromUtf8(name);
        if (table_.child(folder, fileName)) {
            throw Error::fromErrno(EEXIST);
        }
        const auto [made, fd] = content_.createFile(folder, fileName, int(mode & 07777));
        Node& node = *made;
        // The kernel's pages for a new file come from writes through this mount, so the next open
        // may keep them.
        node.keepCache = true;
        // Opened for writing, and without a stream, as there is nothing to download.
        fi->fh = handles_.openFile(node, fd, true, nullptr);

        if (!replying()) {
            return;
        }
        fuse_entry_param entry;
        fillEntry(node, &entry);
        if (fuse_reply_create(req, &entry, fi) != 0) {
            handles_.closeFile(fi->fh, &node);
            // Takes back the lookup that fillEntry() counted for an entry the kernel did not get.
            table_.forget(node.ino, 1);
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::read(fuse_req* req, Inode, size_t size, off_t offset, fuse_file_info* fi) {
    const OpenHandles::File* handle = handles_.file(fi->fh);
    if (!handle) {
        replyErrno(req, EBADF);
        return;
    }
    const std::shared_ptr<ContentFetcher::Stream>& stream = handle->stream;
    // A download that ended well is read from its file like any other copy. One still running or
    // failed goes through the coroutine, which can wait for the bytes or report the error.
    if (stream && (!stream->done || stream->error)) {
        launch(doStreamRead(req, fi->fh, size, offset));
        return;
    }
    replyFromFile(req, handle->fd, size, offset);
}

void FileProviderHost::replyFromFile(fuse_req* req, int fd, size_t size, off_t offset) {
    // What FUSE_BUFVEC_INIT gives, without its C-only compound literal.
    fuse_bufvec buffer{};
    buffer.count = 1;
    buffer.buf[0].size = size;
    // The position travels with the request instead of using the descriptor's own offset, so reads
    // at different places can share one descriptor.
    buffer.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = fd;
    buffer.buf[0].pos = offset;
    if (replying()) {
        fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
    }
}

QCoro::Task<void> FileProviderHost::doStreamRead(fuse_req* req, quint64 fh, size_t size, off_t offset) {
    const detail::SlowRequest slow("read", fh);
    try {
        for (;;) {
            // Looked up again in each round, because the handle may have been closed while the
            // last step was waiting.
            const OpenHandles::File* handle = handles_.file(fh);
            if (!handle) {
                throw Error::fromErrno(EBADF);
            }
            const int fd = handle->fd;
            // A copy of the pointer, not a reference into the handle: the stream must outlive the
            // wait even if the handle is closed meanwhile.
            const std::shared_ptr<ContentFetcher::Stream> stream = handle->stream;
            const ContentFetcher::StreamStep step =
                co_await content_.streamStep(stream, qint64(offset), qint64(size));
            // A step ends in one of three ways: the range can be read from the file, its bytes are
            // handed over directly, or neither, and the loop asks again.
            if (step.ready) {
                replyFromFile(req, fd, size, offset);
                co_return;
            }
            if (step.bytes) {
                if (replying()) {
                    fuse_reply_buf(req, step.bytes->constData(), size_t(step.bytes->size()));
                }
                co_return;
            }
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::write(fuse_req* req, Inode ino, fuse_bufvec* bufs, off_t offset, fuse_file_info* fi) {
    const OpenHandles::File* handle = handles_.file(fi->fh);
    Node* node = table_.get(ino);
    // A handle opened for reading is refused with EBADF, as write(2) does for such a descriptor.
    if (!handle || !handle->writable || !node) {
        replyErrno(req, EBADF);
        return;
    }
    // Into the copy without passing through a buffer of ours (spliced when the kernel hands the data over
    // in a pipe).
    fuse_bufvec target{};
    target.count = 1;
    target.buf[0].size = fuse_buf_size(bufs);
    target.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    target.buf[0].fd = handle->fd;
    target.buf[0].pos = offset;
    const ssize_t written = fuse_buf_copy(&target, bufs, fuse_buf_copy_flags(0));
    // fuse_buf_copy() returns the failure as a negative errno, so the sign is turned for the
    // reply.
    if (written < 0) {
        replyErrno(req, int(-written));
        return;
    }
    // Writing inside the file must not shrink it. With a size of 100, 20 bytes at offset 10 leave
    // 100, and 20 bytes at offset 90 give 110. A short write counts only the bytes that landed.
    content_.markWritten(*node, std::max<qint64>(node->size, qint64(offset) + written));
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
        Node& node = table_.need(ino);
        if (always) {
            // fsync: done when the server holds the contents, or the reason it does not.
            if (node.dirty && copies_.paused()) {
                // Held by the user: journaled (on disk here) is all fsync can promise until uploads resume;
                // waiting for the server would hang the program that asked.
                edits_.queueUpload(ino);
            } else if (node.dirty) {
                // Journaled before the upload starts, so the edit survives if the process ends
                // during it. An upload error is passed on as the result of fsync.
                edits_.recordEdit(ino);
                co_await edits_.upload(ino);
            }
        } else if (node.dirty && node.openCount <= 1) {
            // The last close: the edit is journaled and sent in the background. Only the last close sends the
            // file, so an editor holding it open twice saves once.
            edits_.queueUpload(ino);
        }
        replyErrno(req, 0);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::release(fuse_req* req, Inode ino, fuse_file_info* fi) {
    if (handles_.file(fi->fh)) {
        Node* node = table_.get(ino);
        handles_.closeFile(fi->fh, node);
        if (node) {
            // Left out are files the server never sees (LocalOnly) and nodes without a parent,
            // which have no place in the tree to be sent to.
            if (node->dirty && node->openCount == 0 && node->sync != SyncState::LocalOnly &&
                node->parent != 0) {
                // Written after the last flush (mapped files), or a flush that could not journal: queued now.
                try {
                    edits_.queueUpload(ino);
                } catch (const Error& error) {
                    // Logged only, since the kernel passes no error from release on to the
                    // program.
                    log::error("Journal: %s", qUtf8Printable(error.description()));
                }
            }
            // Last, because the node may be gone afterwards.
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
    // Tested first, so the drive's clock wins over a time in `attr` when both bits are set.
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        mtimeNs = nowNs(clock_);
    } else if (hasMtime) {
        mtimeNs = qint64(attr->st_mtim.tv_sec) * 1'000'000'000 + attr->st_mtim.tv_nsec;
    }
    std::optional<quint64> handle;
    if (fi) {
        handle = fi->fh;
    }
    // -1 stands for "no mode given", since 0 is a valid mode (chmod 000). The mask removes the
    // file type: 0100755 becomes 0755.
    const int mode = (toSet & FUSE_SET_ATTR_MODE) ? int(attr->st_mode & 07777) : -1;
    // The values are taken out of `attr` and `fi` here, as both pointers end with this call.
    launch(doSetattr(req, ino, attr->st_size, hasSize, mtimeNs, hasMtime, mode, handle));
}

QCoro::Task<void> FileProviderHost::doSetattr(fuse_req* req, Inode ino, qint64 size, bool hasSize,
                                              qint64 mtimeNs, bool hasMtime, int mode,
                                              std::optional<quint64> fh) {
    const detail::SlowRequest slow("setattr", ino);
    try {
        Node& node = table_.need(ino);
        if (hasSize) {
            if (node.isDir) {
                throw Error::fromErrno(EISDIR);
            }
            if (!node.writable()) {
                throw Error::fromErrno(EACCES);
            }
            co_await content_.ensureCopyToResize(ino, size);
            Node& current = table_.need(ino);
            // Looked up after the wait, since the handle may have been closed during it. Without a
            // writable one the copy is resized by its path.
            const OpenHandles::File* handle = fh ? handles_.file(*fh) : nullptr;
            int result;
            if (handle && handle->writable) {
                result = ::ftruncate(handle->fd, size);
            } else {
                result = ::truncate(QFile::encodeName(cache_.find(ino)->path).constData(), size);
            }
            if (result != 0) {
                throw Error::fromErrno(errno, QStringLiteral("Arbeitskopie"));
            }
            content_.markWritten(current, size);
            if (current.openCount == 0) {
                // No close will follow: the change is journaled and sent like a closed file.
                edits_.queueUpload(ino);
            }
        }
        // Set before the time, so that an edit sent by setTime() finds the new mode already on the
        // node.
        if (mode >= 0 && !table_.need(ino).isDir) {
            // The server keeps no permissions: the mode holds in this drive (and its journal) for as long as
            // the item exists, so that chmod +x on a script works here.
            table_.need(ino).more().localMode = mode;
        }
        // A time equal to the present one is skipped, which spares an upload that would change
        // nothing.
        if (hasMtime && !table_.need(ino).isDir && table_.need(ino).mtimeNs != mtimeNs) {
            co_await edits_.setTime(ino, mtimeNs);
        }
        Node& current = table_.need(ino);
        if (hasMtime && current.isDir) {
            // A folder has no contents to carry its time to the server, so the time is held in the
            // tree only.
            current.mtimeNs = mtimeNs;
        }
        if (mode >= 0 && !current.isDir) {
            edits_.keepMode(ino);
        }
        // The reply shows what now holds: a mode asked for on a folder was not applied, and the
        // old one comes back.
        replyAttributes(req, current);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

// --- Replies ---

void FileProviderHost::replyAttributes(fuse_req* req, const Node& node) {
    if (replying()) {
        struct stat st;
        attributes_.fill(node, &st);
        fuse_reply_attr(req, &st, attributes_.timeoutSeconds());
    }
}

// Counts a lookup along with filling the entry, as the kernel adds one reference for each entry it
// takes. A caller whose reply fails must give it back with forget(ino, 1).
void FileProviderHost::fillEntry(Node& node, fuse_entry_param* entry) {
    attributes_.fillEntry(node, entry);
    table_.addLookup(node);
}

bool FileProviderHost::replyEntry(fuse_req* req, Node& node) {
    // Checked before fillEntry(), so that no lookup is counted for a reply that will not be sent.
    if (!replying()) {
        return false;
    }
    fuse_entry_param entry;
    fillEntry(node, &entry);
    if (fuse_reply_entry(req, &entry) != 0) {
        table_.forget(node.ino, 1);
        return false;
    }
    return true;
}

void FileProviderHost::replyError(fuse_req* req, const Error& error) {
    replyErrno(req, errnoForError(error));
}

// An `err` of 0 is the plain success reply, used by requests that return no data.
void FileProviderHost::replyErrno(fuse_req* req, int err) {
    if (replying()) {
        fuse_reply_err(req, err);
    }
}

}  // namespace kestrune::fp::host
