#include "platform/fileprovider/host/Renamer.h"

#include "base/Async.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/EditSender.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/KernelCaches.h"
#include "platform/fileprovider/host/TreeSync.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/fileprovider/host/detail/ItemTemplate.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QTimer>

#include <cerrno>

namespace kestrune::fp::host {
namespace {

constexpr unsigned int kRenameNoReplace = 1;  // RENAME_NOREPLACE
constexpr unsigned int kRenameExchange = 2;   // RENAME_EXCHANGE

}  // namespace

Renamer::Renamer(InodeTable& table, ContentsCache& cache, WorkingCopies& copies, ExtensionCalls& calls,
                 KernelCaches& kernel, TreeSync& tree, EditSender& edits)
    : table_(table),
      cache_(cache),
      copies_(copies),
      calls_(calls),
      kernel_(kernel),
      tree_(tree),
      edits_(edits) {}

void Renamer::replayJournaledMoves() {
    for (WorkingCopies::Move* move : copies_.moves()) {
        launch(replayMove(move->key));
    }
}

QCoro::Task<void> Renamer::rename(Inode parent, QString name, Inode newParent, QString newName,
                                  unsigned int flags) {
    if (flags & kRenameExchange) {
        throw Error::fromErrno(EINVAL);
    }
    {
        // Each share is a file system of its own: moving between them is a copy, which callers do.
        Node* source = table_.child(table_.need(parent), name);
        if (source && table_.shareOf(*source) != table_.shareOf(table_.need(newParent))) {
            throw Error::fromErrno(EXDEV);
        }
    }
    Node& from = table_.needWritableFolder(parent);
    Node& to = table_.needWritableFolder(newParent);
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
            co_await tree_.ensureEnumerated(targetIno, -1);
            if (!table_.need(targetIno).children()->isEmpty()) {
                throw Error::fromErrno(ENOTEMPTY);
            }
        }
    }

    if (table_.need(sourceIno).isLocal()) {
        co_await renameLocal(sourceIno, targetIno, newParent, newName);
    } else {
        co_await renameOnServer(sourceIno, targetIno, parent, name, newParent, newName);
    }
}

// A file or folder the server does not know yet: the rename is ours alone, and a file saved over an existing
// one becomes a change of that item.
QCoro::Task<void> Renamer::renameLocal(Inode sourceIno, Inode targetIno, Inode newParent, QString newName) {
    Node& node = table_.need(sourceIno);
    if (Node* replaced = targetIno ? table_.get(targetIno) : nullptr) {
        if (!node.isDir && !replaced->isDir) {
            // The journal first: the file's edit under its new place replaces the edit of the file it
            // replaces in one write, so that a kill at any moment keeps one of the two (never neither).
            const Node& folder = table_.need(newParent);
            if (!folder.isLocal()) {
                edits_.recordEditAs(sourceIno, replaced->isLocal() ? QString() : replaced->id, folder.id,
                                    newName);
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
            edits_.dropEdit(targetIno, "überschrieben");
            table_.detachAndRelease(*replaced);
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
                table_.detachAndRelease(*stillThere);
            }
        }
    }
    Node& moved = table_.need(sourceIno);
    Node& destination = table_.need(newParent);
    // A node that appeared under that name while the rename waited for the server is let go.
    table_.attachReplacing(destination, moved, newName);
    if (!moved.isDir) {
        if (moved.sync == SyncState::LocalOnly && !destination.isLocal()) {
            // Another name may be one the server takes: try it as a new file.
            moved.sync = SyncState::PendingCreate;
        } else if (moved.sync == SyncState::PendingCreate && destination.isLocal()) {
            moved.sync = SyncState::LocalOnly;
        }
        if (moved.dirty && moved.openCount == 0 && moved.sync != SyncState::LocalOnly) {
            // Sent under its new name once the settle delay has passed (rename into place after close).
            edits_.queueUpload(sourceIno);
        } else if (moved.sync == SyncState::LocalOnly) {
            edits_.dropEdit(sourceIno, "nur lokal");
        }
    }
}

// An item the server knows: moved there first (the one it replaces deleted before), then in the tree.
QCoro::Task<void> Renamer::renameOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                          Inode newParent, QString newName) {
    EditSender::UploadHold hold;
    if (!table_.need(sourceIno).isDir) {
        hold = co_await edits_.holdUploads(sourceIno);
    }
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
        if (hold) {
            hold->succeed();
        }
        throw;
    }
    if (hold) {
        hold->succeed();
    }
    if (parked) {
        copies_.discard(parked, "überschrieben");
        QFile::remove(parkedCopy);
    }
}

QCoro::Task<void> Renamer::moveOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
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

QCoro::Task<void> Renamer::moveOverOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                            Inode newParent, QString newName, qint64& journaled) {
    if (Node* replaced = targetIno ? table_.get(targetIno) : nullptr) {
        // The server does not move over an existing item: the one being replaced goes first. The move is
        // journaled before, so that a kill between the two calls has it finished at the next start rather
        // than leave the name without a file.
        WorkingCopies::Move move;
        move.identifier = table_.need(sourceIno).id;
        move.parentIdentifier = table_.need(newParent).id;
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
            edits_.dropEdit(targetIno, "überschrieben");
            cache_.setDirty(targetIno, false);
            table_.detachAndRelease(*stillThere);
        }
    }
    Node& node = table_.need(sourceIno);
    Node& destination = table_.need(newParent);
    const auto moveTemplate = detail::itemTemplate(node.id, destination.id, newName, node.isDir);
    ItemFields fields = 0;
    if (name != newName) {
        fields |= kFieldFilename;
    }
    if (parent != newParent) {
        fields |= kFieldParentItemIdentifier;
    }
    const std::shared_ptr<const FileProviderItem> sent = moveTemplate;
    const ItemVersion base{node.contentVersion, {}};
    const std::optional<QString> noContents;
    ItemPtr item = co_await calls_.modifyItem(sent, base, fields, noContents);
    Node& renamed = table_.need(sourceIno);
    tree_.applyItem(renamed, *item);
    table_.attachReplacing(table_.need(newParent), renamed, newName);
    if (renamed.dirty && copies_.forInode(sourceIno)) {
        // The journal sends the unsent contents under the new name.
        edits_.recordEdit(sourceIno);
    }
}

QCoro::Task<void> Renamer::replayMove(qint64 key) {
    const WorkingCopies::Move* pending = copies_.findMove(key);
    if (!pending) {
        co_return;
    }
    const WorkingCopies::Move move = *pending;
    try {
        if (!move.replaced.isEmpty()) {
            co_await calls_.deleteItem(move.replaced, ItemVersion{});
        }
        const auto moveTemplate =
            detail::itemTemplate(move.identifier, move.parentIdentifier, move.name, false);
        const std::shared_ptr<const FileProviderItem> sent = moveTemplate;
        const std::optional<QString> noContents;
        ItemPtr item = co_await calls_.modifyItem(sent, ItemVersion{},
                                                  kFieldFilename | kFieldParentItemIdentifier, noContents);
        log::info("Unterbrochenes Umbenennen abgeschlossen: %s", qUtf8Printable(move.name));
        copies_.discardReplacedBy(move);
        copies_.finishMove(key);
        // The tree may have listed the folders meanwhile, showing the state before the move.
        if (Node* gone = move.replaced.isEmpty() ? nullptr : table_.findById(move.replaced);
            gone && !gone->dirty) {
            kernel_.detachAndRelease(table_, *gone);
        }
        if (Node* node = table_.findById(move.identifier); node && !node->dirty) {
            Node* folder = table_.findById(move.parentIdentifier);
            if (node->parent != 0) {
                kernel_.invalidateEntry(node->parent, node->name.toUtf8());
            }
            if (folder && folder->enumerated) {
                tree_.applyItem(*node, *item);
                table_.attachReplacing(*folder, *node, move.name);
                kernel_.invalidateEntry(folder->ino, move.name.toUtf8());
            } else {
                table_.detachAndRelease(*node);
            }
        }
    } catch (const Error& error) {
        log::error("Umbenennen %s: %s", qUtf8Printable(move.name), qUtf8Printable(error.description()));
        WorkingCopies::Move* again = copies_.findMove(key);
        if (!again) {
            co_return;
        }
        // The file moved is gone: nothing is left to move, and what it would have replaced keeps its edits.
        // Another refusal is tried a few times (the server may be busy or away); then the file keeps the name
        // it has on the server.
        constexpr int kAttempts = 10;
        if (error.is(ErrorDomain::kFileProvider, kNoSuchItem) || ++again->failures >= kAttempts) {
            copies_.finishMove(key);
            co_return;
        }
        QTimer::singleShot(WorkingCopies::backoffMs(again->failures), &retries_,
                           [this, key] { launch(replayMove(key)); });
    }
}

}  // namespace kestrune::fp::host
