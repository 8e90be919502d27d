// The folder tree: names, attributes, listings, and creating, removing and renaming entries.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/FileProviderHost.h"

#include "platform/fileprovider/host/ErrnoTable.h"
#include "platform/fileprovider/host/KernelNotifier.h"
#include "platform/fileprovider/host/detail/SlowRequest.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QSet>

#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <algorithm>
#include <cerrno>

namespace kestrune::fp::host {
namespace {

constexpr unsigned int kRenameNoReplace = 1;  // RENAME_NOREPLACE
constexpr unsigned int kRenameExchange = 2;   // RENAME_EXCHANGE

bool isFolderType(const ContentType& type) {
    const QString& id = type.identifier();
    return id == QLatin1String("public.folder") || id == QLatin1String("public.directory");
}

}  // namespace

// --- Enumeration ---

QCoro::Task<void> FileProviderHost::ensureEnumerated(Inode ino, double maxAgeSeconds) {
    for (;;) {
        Node& folder = need(ino);
        if (!folder.isDir) {
            throw Error::fromErrno(ENOTDIR);
        }
        if (folder.isLocal()) {
            folder.enumerated = true;
            co_return;
        }
        if (folder.enumerated &&
            (maxAgeSeconds < 0 || clock_.now() - folder.enumeratedAt() < maxAgeSeconds)) {
            co_return;
        }
        if (const auto running = enumerations_.running(ino)) {
            co_await *running;
            co_return;
        }
        const auto flight = enumerations_.begin(ino);
        try {
            const QString id = folder.id;
            const QList<ItemPtr> items = co_await calls_.enumerateItems(id);
            applyEnumeration(ino, items);
            flight->succeed();
        } catch (...) {
            flight->fail(std::current_exception());
            throw;
        }
        co_return;
    }
}

void FileProviderHost::applyEnumeration(Inode ino, const QList<ItemPtr>& items) {
    Node* folder = table_.get(ino);
    if (!folder) {
        return;
    }
    QSet<Inode> seen;
    seen.reserve(items.size());
    for (const ItemPtr& item : items) {
        const QString name = item->filename();
        if (!fitsFileSystem(name)) {
            // The kernel refuses a whole directory reply over one such entry; its siblings stay visible.
            logOverlongName(*item);
            continue;
        }
        Node* existing = table_.findById(item->itemIdentifier());
        Node* occupant = table_.child(*folder, name);
        if (occupant && occupant != existing && (occupant->isLocal() || occupant->dirty)) {
            // Local work holds that name until it has been sent.
            seen.insert(occupant->ino);
            continue;
        }
        int change = kNoChange;
        Node* node = existing;
        if (node) {
            change = applyItem(*node, *item);
            if (node->parent != 0 && (node->parent != ino || node->name != name)) {
                invalidateEntry(node->parent, node->name.toUtf8());
            }
        } else {
            node = &table_.create(item->itemIdentifier(), isFolderType(item->contentType()));
            applyItem(*node, *item);
            restoreKept(*node);
            adoptEdits(*node);
        }
        if (Node* displaced = table_.attach(*folder, *node, name)) {
            detachAndRelease(*displaced);
        }
        if (change & kContents) {
            invalidateInode(node->ino, true);
        } else if (change & kAttributes) {
            invalidateInode(node->ino, false);
        }
        seen.insert(node->ino);
    }
    std::vector<Inode> children;
    children.reserve(folder->children()->size());
    for (const Node* child : *folder->children()) {
        children.push_back(child->ino);
    }
    for (Inode child : children) {
        Node* node = table_.get(child);
        if (!node || seen.contains(child) || node->isLocal()) {
            continue;
        }
        if (node->dirty && !node->isDir) {
            // Gone from the server while changed here: the local edit is created anew.
            table_.rekey(*node, table_.localIdentifier());
            node->sync = SyncState::PendingCreate;
            continue;
        }
        detachAndRelease(*node);
    }
    adoptNewFiles(*folder);
    folder->enumerated = true;
    folder->more().enumeratedAt = clock_.now();
    std::erase(recentlyListed_, ino);
    recentlyListed_.push_front(ino);
    if (recentlyListed_.size() > std::size_t(std::max(0, options_.trackedFolders))) {
        recentlyListed_.pop_back();
    }
}

bool FileProviderHost::tracked(const Node& folder) const {
    if (folder.ino == kRootInode || folder.isLocal()) {
        return true;  // the shares are listed by every change pass; a local folder has nothing to miss
    }
    return folder.enumerated && clock_.now() - folder.enumeratedAt() < options_.trackedAgeSeconds &&
           std::find(recentlyListed_.begin(), recentlyListed_.end(), folder.ino) != recentlyListed_.end();
}

// --- Names and attributes ---

void FileProviderHost::lookup(fuse_req* req, Inode parent, const char* name) {
    const QString childName = QString::fromUtf8(name);
    launch(doLookup(req, parent, childName));
}

QCoro::Task<void> FileProviderHost::doLookup(fuse_req* req, Inode parent, QString name) {
    const detail::SlowRequest slow("lookup", parent);
    try {
        co_await ensureEnumerated(parent, -1);
        if (!tracked(need(parent)) && !calls_.isBlocked()) {
            // No change pass looks at this folder any more: its listing may miss what the server has now.
            try {
                co_await ensureEnumerated(parent, 0);
            } catch (const Error&) {
                // Offline: the listing there is still the best answer.
            }
        }
        Node* child = table_.child(need(parent), name);
        if (!child) {
            replyErrno(req, ENOENT);
            co_return;
        }
        replyEntry(req, *child);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::forget(Inode ino, quint64 nlookup) {
    table_.forget(ino, nlookup);
}

void FileProviderHost::forgetMulti(size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) {
        table_.forget(forgets[i].ino, forgets[i].nlookup);
    }
}

void FileProviderHost::getattr(fuse_req* req, Inode ino) {
    Node* node = table_.get(ino);
    if (!node) {
        replyErrno(req, ENOENT);
        return;
    }
    if (replying()) {
        struct stat st;
        fillAttributes(*node, &st);
        fuse_reply_attr(req, &st, options_.kernelTimeoutSeconds);
    }
}

void FileProviderHost::statfs(fuse_req* req, Inode) {
    // What a copy into the drive needs is room for its working copy on the local disk, so that disk's
    // figures are the honest answer (size and free space from one call, so they agree with each other).
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(options_.dataDirectory).constData(), &st) != 0) {
        const int failure = errno;
        if (replying()) {
            fuse_reply_err(req, failure);
        }
        return;
    }
    st.f_namemax = 255;
    if (replying()) {
        fuse_reply_statfs(req, &st);
    }
}

// --- Listings ---

void FileProviderHost::opendir(fuse_req* req, Inode ino, fuse_file_info* fi) {
    launch(doOpendir(req, ino, *fi));
}

QCoro::Task<void> FileProviderHost::doOpendir(fuse_req* req, Inode ino, fuse_file_info fi) {
    const detail::SlowRequest slow("opendir", ino);
    try {
        try {
            co_await ensureEnumerated(ino, options_.folderRelistSeconds);
        } catch (const Error&) {
            // A folder listed before stays browsable while the server cannot be reached.
            if (!need(ino).enumerated) {
                throw;
            }
        }
        Node& folder = need(ino);
        DirHandle handle;
        handle.entries.reserve(folder.children()->size() + 2);
        handle.entries.emplace_back(QByteArrayLiteral("."), ino);
        handle.entries.emplace_back(QByteArrayLiteral(".."), folder.parent ? folder.parent : ino);
        for (const Node* child : *folder.children()) {
            handle.entries.emplace_back(child->name.toUtf8(), child->ino);
        }
        const quint64 id = nextHandle_++;
        dirs_.emplace(id, std::move(handle));
        fi.fh = id;
        if (!replying() || fuse_reply_open(req, &fi) != 0) {
            dirs_.erase(id);
        }
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

void FileProviderHost::readdir(fuse_req* req, Inode, size_t size, off_t offset, fuse_file_info* fi,
                               bool plus) {
    auto handle = dirs_.find(fi->fh);
    if (handle == dirs_.end()) {
        replyErrno(req, EBADF);
        return;
    }
    const auto& entries = handle->second.entries;
    // The kernel may offer a megabyte; a smaller reply is asked for again. A buffer that large would stay in
    // the heap between calls and count against the drive's memory for the rest of its run.
    constexpr size_t kReplyLimit = 128 << 10;
    size = std::min(size, kReplyLimit);
    std::vector<char> buffer(size);
    size_t used = 0;
    std::vector<Inode> counted;  // kernel lookups this reply hands out
    for (size_t i = size_t(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        const auto& [name, ino] = entries[i];
        Node* node = table_.get(ino);
        if (!node) {
            continue;
        }
        const bool dot = i < 2;
        size_t needed;
        if (plus) {
            fuse_entry_param entry{};
            if (dot) {
                entry.attr.st_ino = ino;
                entry.attr.st_mode = S_IFDIR;
            } else {
                entry.ino = ino;
                entry.generation = 1;
                fillAttributes(*node, &entry.attr);
                entry.attr_timeout = options_.kernelTimeoutSeconds;
                entry.entry_timeout = options_.kernelTimeoutSeconds;
            }
            needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.constData(), &entry,
                                            off_t(i + 1));
            if (needed > size - used) {
                break;
            }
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
    dirs_.erase(fi->fh);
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
        Node& folder = needWritableFolder(parent);
        if (table_.child(folder, name)) {
            throw Error::fromErrno(EEXIST);
        }
        ItemPtr item;
        if (!folder.isLocal()) {
            auto folderTemplate = std::make_shared<TemplateItem>();
            folderTemplate->parent = folder.id;
            folderTemplate->name = name;
            folderTemplate->type = ContentType(QStringLiteral("public.folder"));
            folderTemplate->modified = clock_.nowDateTime();
            const std::shared_ptr<const FileProviderItem> itemTemplate = folderTemplate;
            const std::optional<QString> noContents;
            try {
                item = co_await calls_.createItem(itemTemplate, 0, noContents);
            } catch (const Error& error) {
                if (!error.is(ErrorDomain::kFileProvider, kExcludedFromSync)) {
                    throw;
                }
            }
        }
        Node& current = needWritableFolder(parent);
        Node* node;
        if (item) {
            node = &nodeForItem(item);
            node->isDir = true;
            if (!node->children()) {
                node->more().children = std::make_unique<ChildSet>();
            }
        } else {
            node = &table_.create(table_.localIdentifier(), true);
            node->sync = SyncState::LocalOnly;
            node->flags = kUserReadable | kUserWritable | kUserExecutable;
            node->capabilities =
                kAllowsReading | kAllowsWriting | kAllowsReparenting | kAllowsRenaming | kAllowsDeleting;
            node->mtimeNs = qint64(clock_.now()) * 1'000'000'000;
        }
        // A folder the server made is listed through the extension on its first lookup, like any other, so
        // that change passes track it; one that lives only here has nothing to list.
        node->enumerated = !item;
        node->more().enumeratedAt = clock_.now();
        if (Node* displaced = table_.attach(current, *node, name)) {
            detachAndRelease(*displaced);
        }
        replyEntry(req, *node);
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
        Node* child = table_.child(needWritableFolder(parent), name);
        if (!child) {
            throw Error::fromErrno(ENOENT);
        }
        if (directory != child->isDir) {
            throw Error::fromErrno(directory ? ENOTDIR : EISDIR);
        }
        const Inode ino = child->ino;
        if (directory) {
            co_await ensureEnumerated(ino, -1);
            if (!need(ino).children()->isEmpty()) {
                throw Error::fromErrno(ENOTEMPTY);
            }
        }
        Node& node = need(ino);
        if (!node.isLocal()) {
            if (!(node.capabilities & kAllowsDeleting)) {
                throw Error::fromErrno(EACCES);
            }
            const QString id = node.id;
            const ItemVersion version{node.contentVersion, {}};
            co_await calls_.deleteItem(id, version);
            copies_.keep(id, std::nullopt);
        } else {
            removeUnconfirmed(node, {}, {});
        }
        if (Node* gone = table_.get(ino)) {
            gone->dirty = false;
            dropEdit(ino, "gelöscht");
            cache_.setDirty(ino, false);
            table_.detach(*gone);
            table_.releaseIfUnused(ino);
        }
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
        if (flags & kRenameExchange) {
            throw Error::fromErrno(EINVAL);
        }
        {
            // Each share is a file system of its own: moving between them is a copy, which callers do.
            Node* source = table_.child(need(parent), name);
            if (source && table_.shareOf(*source) != table_.shareOf(need(newParent))) {
                throw Error::fromErrno(EXDEV);
            }
        }
        Node& from = needWritableFolder(parent);
        Node& to = needWritableFolder(newParent);
        Node* source = table_.child(from, name);
        if (!source) {
            throw Error::fromErrno(ENOENT);
        }
        const Inode sourceIno = source->ino;
        if (!source->isLocal()) {
            const bool renaming = name != newName;
            const bool moving = parent != newParent;
            if ((renaming && !(source->capabilities & kAllowsRenaming)) ||
                (moving && !(source->capabilities & kAllowsReparenting))) {
                throw Error::fromErrno(EACCES);
            }
        }
        Node* target = table_.child(to, newName);
        if (target == source) {
            replyErrno(req, 0);
            co_return;
        }
        const Inode targetIno = target ? target->ino : 0;
        if (target) {
            if (flags & kRenameNoReplace) {
                throw Error::fromErrno(EEXIST);
            }
            if (source->isDir != target->isDir) {
                throw Error::fromErrno(source->isDir ? ENOTDIR : EISDIR);
            }
            if (target->isDir) {
                co_await ensureEnumerated(targetIno, -1);
                if (!need(targetIno).children()->isEmpty()) {
                    throw Error::fromErrno(ENOTEMPTY);
                }
            }
        }

        if (need(sourceIno).isLocal()) {
            co_await renameLocal(sourceIno, targetIno, newParent, newName);
        } else {
            co_await renameOnServer(sourceIno, targetIno, parent, name, newParent, newName);
        }
        replyErrno(req, 0);
    } catch (...) {
        replyError(req, currentExceptionAsError(std::current_exception()));
    }
}

// A file or folder the server does not know yet: the rename is ours alone, and a file saved over an existing
// one becomes a change of that item.
QCoro::Task<void> FileProviderHost::renameLocal(Inode sourceIno, Inode targetIno, Inode newParent,
                                                QString newName) {
    Node& node = need(sourceIno);
    if (Node* replaced = targetIno ? table_.get(targetIno) : nullptr) {
        if (!node.isDir && !replaced->isDir) {
            // The journal first: the file's edit under its new place replaces the edit of the file it
            // replaces in one write, so that a kill at any moment keeps one of the two (never neither).
            const Node& folder = need(newParent);
            if (!folder.isLocal()) {
                recordEditAs(sourceIno, replaced->isLocal() ? QString() : replaced->id, folder.id, newName);
            }
        }
        if (!node.isDir && !replaced->isDir && !replaced->isLocal()) {
            // A new file saved over an existing one: its contents become a change of that item, so
            // the server never sees the old one disappear.
            const QString id = replaced->id;
            node.contentVersion = replaced->contentVersion;
            node.flags = replaced->flags;
            node.capabilities = replaced->capabilities;
            replaced->dirty = false;
            dropEdit(targetIno, "überschrieben");
            table_.detach(*replaced);
            table_.releaseIfUnused(targetIno);
            table_.rekey(node, id);
            node.sync = SyncState::Synced;
            node.dirty = true;
            cache_.setDirty(sourceIno, true);
        } else {
            if (!replaced->isLocal()) {
                const QString id = replaced->id;
                const ItemVersion version{replaced->contentVersion, {}};
                co_await calls_.deleteItem(id, version);
            }
            if (Node* stillThere = table_.get(targetIno)) {
                table_.detach(*stillThere);
                table_.releaseIfUnused(targetIno);
            }
        }
    }
    Node& moved = need(sourceIno);
    Node& destination = need(newParent);
    if (Node* displaced = table_.attach(destination, moved, newName)) {
        // Appeared under that name while the rename waited for the server.
        detachAndRelease(*displaced);
    }
    if (!moved.isDir) {
        if (moved.sync == SyncState::LocalOnly && !destination.isLocal()) {
            // Another name may be one the server takes: try it as a new file.
            moved.sync = SyncState::PendingCreate;
        } else if (moved.sync == SyncState::PendingCreate && destination.isLocal()) {
            moved.sync = SyncState::LocalOnly;
        }
        if (moved.dirty && moved.openCount == 0 && moved.sync != SyncState::LocalOnly) {
            // Sent under its new name once the settle delay has passed (rename into place after close).
            queueUpload(sourceIno);
        } else if (moved.sync == SyncState::LocalOnly) {
            dropEdit(sourceIno, "nur lokal");
        }
    }
}

// An item the server knows: moved there first (the one it replaces deleted before), then in the tree.
QCoro::Task<void> FileProviderHost::renameOnServer(Inode sourceIno, Inode targetIno, Inode parent,
                                                   QString name, Inode newParent, QString newName) {
    // The edit of the file being replaced stays in the journal until the move is done: a kill between the
    // deletion and the move then finds it and creates the file anew (the rename never happened).
    qint64 parked = 0;
    QString parkedCopy;
    if (Node* replaced = targetIno ? table_.get(targetIno) : nullptr) {
        if (WorkingCopies::Edit* edit = copies_.forInode(targetIno); edit && !edit->running) {
            parked = edit->key;
            parkedCopy = edit->copyPath;
            copies_.park(parked);
            cache_.release(targetIno);
            replaced->dirty = false;
        }
    }
    try {
        co_await moveOnServer(sourceIno, targetIno, parent, name, newParent, newName);
    } catch (...) {
        if (parked) {
            copies_.unpark(parked);
        }
        throw;
    }
    if (parked) {
        copies_.discard(parked, "überschrieben");
        QFile::remove(parkedCopy);
    }
}

QCoro::Task<void> FileProviderHost::moveOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                                 Inode newParent, QString newName) {
    qint64 journaled = 0;
    try {
        co_await moveOverOnServer(sourceIno, targetIno, parent, name, newParent, newName, journaled);
    } catch (...) {
        // The caller learns that the rename failed; a kill is what the journaled move is for. (Not a scope
        // guard: a coroutine frame destroyed at shutdown between the two calls must leave the row.)
        copies_.finishMove(journaled);
        throw;
    }
    copies_.finishMove(journaled);
}

QCoro::Task<void> FileProviderHost::moveOverOnServer(Inode sourceIno, Inode targetIno, Inode parent,
                                                     QString name, Inode newParent, QString newName,
                                                     qint64& journaled) {
    if (Node* replaced = targetIno ? table_.get(targetIno) : nullptr) {
        // The server does not move over an existing item: the one being replaced goes first. The move is
        // journaled before, so that a kill between the two calls has it finished at the next start rather
        // than leave the name without a file.
        WorkingCopies::Move move;
        move.identifier = need(sourceIno).id;
        move.parentIdentifier = need(newParent).id;
        move.name = newName;
        move.replaced = replaced->isLocal() ? QString() : replaced->id;
        journaled = copies_.recordMove(move);
        if (!replaced->isLocal()) {
            const QString id = replaced->id;
            const ItemVersion version{replaced->contentVersion, {}};
            co_await calls_.deleteItem(id, version);
        }
        if (Node* stillThere = table_.get(targetIno)) {
            stillThere->dirty = false;
            dropEdit(targetIno, "überschrieben");
            cache_.setDirty(targetIno, false);
            table_.detach(*stillThere);
            table_.releaseIfUnused(targetIno);
        }
    }
    Node& node = need(sourceIno);
    Node& destination = need(newParent);
    auto moveTemplate = std::make_shared<TemplateItem>();
    moveTemplate->identifier = node.id;
    moveTemplate->parent = destination.id;
    moveTemplate->name = newName;
    moveTemplate->type =
        ContentType(node.isDir ? QStringLiteral("public.folder") : QStringLiteral("public.data"));
    ItemFields fields = 0;
    if (name != newName) {
        fields |= kFieldFilename;
    }
    if (parent != newParent) {
        fields |= kFieldParentItemIdentifier;
    }
    const std::shared_ptr<const FileProviderItem> itemTemplate = moveTemplate;
    const ItemVersion base{node.contentVersion, {}};
    const std::optional<QString> noContents;
    ItemPtr item = co_await calls_.modifyItem(itemTemplate, base, fields, noContents);
    Node& renamed = need(sourceIno);
    applyItem(renamed, *item);
    if (Node* displaced = table_.attach(need(newParent), renamed, newName)) {
        detachAndRelease(*displaced);
    }
    if (renamed.dirty && copies_.forInode(sourceIno)) {
        // The journal sends the unsent contents under the new name.
        recordEdit(sourceIno);
    }
}

}  // namespace kestrune::fp::host
