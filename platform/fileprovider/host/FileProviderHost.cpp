#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/FileProviderHost.h"

#include "platform/fileprovider/host/ErrnoTable.h"
#include "platform/fileprovider/host/FuseSession.h"
#include "platform/fileprovider/host/KernelNotifier.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace kestrune::fp::host {

const fuse_lowlevel_ops& fuseOperations();  // FuseOps.cpp

namespace {

// The journal's path; its folder is made (private) first, since the journal opens before anything else.
QString journalPath(const QString& dataDirectory) {
    platform::makePrivateFolder(dataDirectory);
    return dataDirectory + QStringLiteral("/unsent-edits.sqlite");
}

bool isFolderType(const ContentType& type) {
    const QString& id = type.identifier();
    return id == QLatin1String("public.folder") || id == QLatin1String("public.directory");
}

}  // namespace

FileProviderHost::FileProviderHost(ReplicatedExtension& extension, Options options, Clock& clock,
                                   QObject* parent)
    : QObject(parent),
      extension_(extension),
      calls_(extension),
      options_(std::move(options)),
      clock_(clock),
      table_(kRootContainerItemIdentifier),
      copies_(
          journalPath(options_.dataDirectory), [this](qint64 key) { editDue(key); }, options_.uploadSettleMs),
      cache_(options_.dataDirectory + QStringLiteral("/contents"), options_.cacheLimitBytes,
             copies_.copyPaths()),
      schedule_(options_.changePassIntervalMs, [this] { return runChangePass(); }) {
    Node& root = table_.root();
    root.name = options_.displayName;
    root.flags = kUserReadable | kUserExecutable;
    root.capabilities = kAllowsReading;
    table_.setEraseHandler([this](Inode ino) {
        dropEdit(ino, "aus dem Baum entfernt");
        cache_.remove(ino);
    });
    // Moves cut by the last run's end are finished first: the edits of the files they move or replace wait
    // for them. Replayed edits are sent at once; they take their place in the tree when their folders are
    // listed.
    for (WorkingCopies::Move* move : copies_.moves()) {
        launch(replayMove(move->key));
    }
    for (WorkingCopies::Edit* edit : copies_.unattached()) {
        copies_.schedule(edit->key, true);
    }
}

FileProviderHost::~FileProviderHost() {
    unmount();
}

void FileProviderHost::mount(const QString& mountPoint) {
    session_ = std::make_unique<FuseSession>(fuseOperations(), this);
    session_->mount(mountPoint);
    notifier_ = std::make_unique<KernelNotifier>(session_->session());
    connect(session_.get(), &FuseSession::ended, this, [this] {
        schedule_.stop();
        emit unmountedExternally();
    });
    extension_.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier)
        ->currentSyncAnchor(
            [this](std::optional<QByteArray> anchor) { anchor_ = anchor.value_or(QByteArray()); });
    schedule_.start();
}

void FileProviderHost::unmount() {
    schedule_.stop();
    // The notifier ends before the unmount closes the descriptor it writes to: a notification written after
    // the close could reach whatever file or socket got the same number in between.
    bool stuck = false;
    if (notifier_ && notifier_->stop(2000)) {
        notifier_.reset();
    } else if (notifier_) {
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
    for (auto& [id, handle] : files_) {
        ::close(handle.fd);
    }
    files_.clear();
}

void FileProviderHost::invalidateEntry(Inode parent, const QByteArray& name) {
    // A change pass may resume after the unmount: there is no kernel to tell then.
    if (notifier_) {
        notifier_->invalidateEntry(parent, name);
    }
}

void FileProviderHost::invalidateInode(Inode ino, bool contents) {
    if (notifier_) {
        notifier_->invalidateInode(ino, contents);
    }
}

bool FileProviderHost::isMounted() const {
    return session_ && session_->isMounted();
}

bool FileProviderHost::replying() const {
    return isMounted();
}

// --- Change passes ---

void FileProviderHost::signalWorkingSet() {
    copies_.retryAllNow();
    schedule_.request();
}

void FileProviderHost::errorResolved() {
    calls_.errorResolved();
    signalWorkingSet();
}

QCoro::Task<void> FileProviderHost::changePass() {
    co_await schedule_.run();
}

QCoro::Task<void> FileProviderHost::runChangePass() {
    if (!calls_.isBlocked()) {
        try {
            const ExtensionCalls::Changes changes = co_await calls_.enumerateChanges(anchor_);
            anchor_ = changes.anchor;
            for (const ItemIdentifier& id : changes.deleted) {
                applyDeletion(id);
            }
            for (const ItemPtr& item : changes.updated) {
                applyUpdate(item);
            }
        } catch (const Error& error) {
            log::error("Abgleich: %s", qUtf8Printable(error.description()));
        }
    }
}

void FileProviderHost::applyUpdate(const ItemPtr& item) {
    Node* parent = table_.findById(item->parentItemIdentifier());
    if (!fitsFileSystem(item->filename())) {
        logOverlongName(*item);
        return;
    }
    Node* node = table_.findById(item->itemIdentifier());
    if (!node) {
        // A new item matters only where the kernel may have been told the folder's contents.
        if (!parent || !parent->isDir || !parent->enumerated ||
            (parent->parent == 0 && parent->ino != kRootInode)) {
            return;
        }
        if (holdsLocalWork(*parent, item->filename(), nullptr)) {
            // Most often the very file being created there: the server answered a change pass with it before
            // the creation's own answer came back. Local work holds the name until it has been sent.
            return;
        }
        Node& created = nodeForItem(item);
        if (Node* displaced = table_.attach(*parent, created, item->filename())) {
            detachAndRelease(*displaced);
        }
        invalidateEntry(parent->ino, item->filename().toUtf8());
        return;
    }
    const int change = applyItem(*node, *item);
    const bool placeChanged = !parent || node->parent != parent->ino || node->name != item->filename();
    if (placeChanged) {
        if (node->parent != 0) {
            invalidateEntry(node->parent, node->name.toUtf8());
        }
        if (parent && parent->enumerated && holdsLocalWork(*parent, item->filename(), node)) {
            return;  // a later pass places it once the local work there has been sent
        }
        if (parent && parent->enumerated) {
            if (Node* displaced = table_.attach(*parent, *node, item->filename())) {
                detachAndRelease(*displaced);
            }
            invalidateEntry(parent->ino, item->filename().toUtf8());
        } else {
            const Inode ino = node->ino;
            table_.detach(*node);
            table_.releaseIfUnused(ino);
            return;
        }
    }
    if (change & kContents) {
        invalidateInode(node->ino, true);
    } else if (change & kAttributes) {
        invalidateInode(node->ino, false);
    }
}

bool FileProviderHost::holdsLocalWork(const Node& folder, const QString& name, const Node* except) {
    const Node* occupant = table_.child(folder, name);
    return occupant && occupant != except && (occupant->isLocal() || occupant->dirty);
}

void FileProviderHost::applyDeletion(const QString& identifier) {
    Node* node = table_.findById(identifier);
    if (!node || node->ino == kRootInode) {
        return;
    }
    if (node->dirty && !node->isDir) {
        // Deleted on the server while changed here: the local edit is kept and will be created anew.
        table_.rekey(*node, table_.localIdentifier());
        node->sync = SyncState::PendingCreate;
        return;
    }
    detachAndRelease(*node);
}

void FileProviderHost::detachAndRelease(Node& node) {
    const Inode ino = node.ino;
    if (node.parent != 0) {
        invalidateEntry(node.parent, node.name.toUtf8());
    }
    table_.detach(node);
    table_.releaseIfUnused(ino);
}

// --- Nodes and items ---

Node& FileProviderHost::need(Inode ino) {
    Node* node = table_.get(ino);
    if (!node) {
        throw Error::fromErrno(ENOENT);
    }
    return *node;
}

Node& FileProviderHost::needWritableFolder(Inode ino) {
    Node& folder = need(ino);
    if (!folder.isDir) {
        throw Error::fromErrno(ENOTDIR);
    }
    if (!folder.writable() || (!folder.isLocal() && !(folder.capabilities & kAllowsWriting))) {
        throw Error::fromErrno(EACCES);
    }
    return folder;
}

qint64 FileProviderHost::nanosecondsSinceEpoch(const QDateTime& time) {
    // Nanoseconds in 64 bits reach from 1677 to 2262; a server's date beyond that is held at the edge
    // instead of overflowing.
    constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 1'000'000;
    return std::clamp(time.toMSecsSinceEpoch(), -kLimit, kLimit) * 1'000'000;
}

bool FileProviderHost::fitsFileSystem(const QString& name) {
    return name.toUtf8().size() <= NAME_MAX;
}

Node& FileProviderHost::nodeForItem(const ItemPtr& item) {
    if (Node* node = table_.findById(item->itemIdentifier())) {
        applyItem(*node, *item);
        return *node;
    }
    Node& node = table_.create(item->itemIdentifier(), isFolderType(item->contentType()));
    node.name = item->filename();
    applyItem(node, *item);
    restoreKept(node);
    adoptEdits(node);
    return node;
}

std::optional<WorkingCopies::Kept> FileProviderHost::keptFor(const Node& node) {
    const bool ownMode = node.localMode() >= 0 && node.localMode() != serverPermissions(node);
    // The listing's whole seconds are the server's time rounded: a whole-second time says itself.
    const bool ownTime = node.mtimeNs % 1'000'000'000 != 0;
    if (node.isDir || (!ownMode && !ownTime)) {
        return std::nullopt;
    }
    return WorkingCopies::Kept{node.contentVersion, node.mtimeNs, ownMode ? node.localMode() : -1};
}

void FileProviderHost::restoreKept(Node& node) {
    // Most drives keep nothing: a listing of many items then makes no identifier text per node.
    const WorkingCopies::Kept* kept = node.isDir || !copies_.keepsAny() ? nullptr : copies_.kept(node.id);
    if (!kept) {
        return;
    }
    if (kept->mode >= 0) {
        node.more().localMode = kept->mode;
    }
    if (!node.dirty && kept->version == node.contentVersion) {
        node.mtimeNs = kept->mtimeNs;
    }
}

int FileProviderHost::applyItem(Node& node, const FileProviderItem& item) {
    int change = kNoChange;
    const quint32 flags = item.fileSystemFlags();
    const quint32 caps = item.capabilities();
    if (flags != node.flags || caps != node.capabilities) {
        node.flags = flags;
        node.capabilities = caps;
        change |= kAttributes;
    }
    if (node.dirty) {
        // The working copy's size and time stand until the server has accepted it.
        return change;
    }
    const QByteArray version = item.itemVersion().contentVersion;
    const qint64 size = item.documentSize().value_or(0);
    const auto modified = item.contentModificationDate();
    const qint64 mtimeNs = modified ? nanosecondsSinceEpoch(*modified) : 0;
    // A time a program set here is finer than the listing's whole seconds: it stands while the server's
    // contents are the ones it was set for (same version, the listing's time within a second of it).
    const bool ownTime = version == node.contentVersion && size == node.size &&
                         std::llabs(mtimeNs - node.mtimeNs) < 1'000'000'000;
    if (!ownTime && (size != node.size || mtimeNs != node.mtimeNs)) {
        node.size = size;
        node.mtimeNs = mtimeNs;
        change |= kAttributes;
    }
    if (version != node.contentVersion) {
        const bool hadVersion = !node.contentVersion.isEmpty();
        node.contentVersion = version;
        if (!node.isDir && hadVersion) {
            dropLocalCopy(node);
            change |= kContents;
        }
    }
    return change;
}

void FileProviderHost::logOverlongName(const FileProviderItem& item) {
    log::error("Name zu lang für das Dateisystem, übergangen: %s",
               qUtf8Printable(item.filename().left(80) + QStringLiteral("…")));
}

void FileProviderHost::dropLocalCopy(Node& node) {
    if (ContentsCache::Entry* entry = cache_.find(node.ino); entry && !entry->dirty) {
        if (entry->pins == 0) {
            cache_.remove(node.ino);
        } else {
            // Open handles keep reading the bytes they opened; the next open fetches the new version.
            cache_.setVersion(node.ino, QByteArray());
        }
    }
    node.keepCache = false;
}

// --- The extension, as coroutines ---

std::shared_ptr<const FileProviderItem> FileProviderHost::templateFor(const Node& node,
                                                                      const Node& parent) const {
    auto item = std::make_shared<TemplateItem>();
    item->identifier = node.isLocal() ? QString() : node.id;
    item->parent = parent.id;
    item->name = node.name;
    item->type = ContentType(node.isDir ? QStringLiteral("public.folder") : QStringLiteral("public.data"));
    if (!node.isDir) {
        item->size = node.size;
    }
    if (node.mtimeNs > 0) {
        item->modified = QDateTime::fromMSecsSinceEpoch(node.mtimeNs / 1'000'000, Qt::UTC);
    }
    return item;
}

// --- Replies ---

int FileProviderHost::serverPermissions(const Node& node) {
    int user = 0;
    if (node.flags & kUserReadable) {
        user |= 4;
    }
    if (node.flags & kUserWritable) {
        user |= 2;
    }
    if (node.isDir && (node.flags & kUserExecutable)) {
        user |= 1;
    }
    const int others = user & 5;
    return (user << 6) | (others << 3) | others;
}

void FileProviderHost::fillAttributes(const Node& node, struct stat* st) const {
    *st = {};
    st->st_ino = node.ino;
    int permissions = serverPermissions(node);
    if (node.localMode() >= 0) {
        // A mode set in the mount: execute bits as set, read and write never beyond what the server allows.
        permissions = node.localMode() & (permissions | 0111);
    }
    st->st_mode = (node.isDir ? S_IFDIR : S_IFREG) | permissions;
    st->st_nlink = node.isDir ? 2 : 1;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_size = node.isDir ? 0 : node.size;
    // Programs size their buffers by it (cp, rsync): one FUSE request per megabyte written, not per 128 KiB.
    st->st_blksize = 1024 * 1024;
    st->st_blocks = (st->st_size + 511) / 512;
    // Folders the server gives no date (the root, the shares) show when the drive started, not 1970. The
    // first stat comes with the mount.
    static const qint64 startedAtNs = qint64(clock_.now() * 1e9);
    const qint64 mtimeNs = (node.isDir && node.mtimeNs == 0) ? startedAtNs : node.mtimeNs;
    // Floor division: a time before 1970 still needs 0 <= tv_nsec < 10^9.
    const qint64 remainder = ((mtimeNs % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
    st->st_mtim.tv_sec = (mtimeNs - remainder) / 1'000'000'000;
    st->st_mtim.tv_nsec = remainder;
    st->st_ctim = st->st_mtim;
    st->st_atim = st->st_mtim;
}

void FileProviderHost::fillEntry(Node& node, fuse_entry_param* entry) {
    *entry = fuse_entry_param{};
    entry->ino = node.ino;
    entry->generation = 1;
    fillAttributes(node, &entry->attr);
    entry->attr_timeout = options_.kernelTimeoutSeconds;
    entry->entry_timeout = options_.kernelTimeoutSeconds;
    table_.addLookup(node);
}

bool FileProviderHost::replyEntry(fuse_req* req, Node& node) {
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

void FileProviderHost::replyErrno(fuse_req* req, int err) {
    if (replying()) {
        fuse_reply_err(req, err);
    }
}

}  // namespace kestrune::fp::host
