// Unsent edits: journaling them, sending them in the background and taking replayed ones back into the tree.
#include "platform/fileprovider/host/EditSender.h"

#include "base/Async.h"
#include "platform/fileprovider/host/ConflictCopies.h"
#include "platform/fileprovider/host/ContentFetcher.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/KernelCaches.h"
#include "platform/fileprovider/host/TreeSync.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/fileprovider/host/detail/ItemTemplate.h"

#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <QCoroTimer>

#include <cerrno>
#include <cstdlib>

namespace kestrune::fp::host {

EditSender::EditSender(InodeTable& table, ContentsCache& cache, WorkingCopies& copies, ExtensionCalls& calls,
                       KernelCaches& kernel, TreeSync& tree, ContentFetcher& content,
                       ConflictCopies& conflicts)
    : table_(table),
      cache_(cache),
      copies_(copies),
      calls_(calls),
      kernel_(kernel),
      tree_(tree),
      content_(content),
      conflicts_(conflicts) {}

void EditSender::sendReplayed() {
    for (WorkingCopies::Edit* edit : copies_.unattached()) {
        copies_.schedule(edit->key, true);
    }
}

QString EditSender::replayKey(const QString& identifier, const QString& parentIdentifier,
                              const QString& name) {
    return identifier.isEmpty() ? parentIdentifier + u'\n' + name : identifier;
}

qint64 EditSender::recordEdit(Inode ino) {
    Node* node = table_.get(ino);
    if (!node || node->parent == 0) {
        return 0;
    }
    Node* parent = table_.get(node->parent);
    if (!parent || parent->isLocal()) {
        return 0;
    }
    return recordEditAs(ino, node->isLocal() ? QString() : node->id, parent->id, node->name);
}

qint64 EditSender::recordEditAs(Inode ino, const QString& identifier, const QString& parentIdentifier,
                                const QString& name) {
    Node* node = table_.get(ino);
    if (!node || node->isDir || !node->dirty || node->sync == SyncState::LocalOnly) {
        return 0;
    }
    ContentsCache::Entry* entry = cache_.find(ino);
    if (!entry) {
        return 0;
    }
    WorkingCopies::Edit edit;
    edit.ino = ino;
    edit.identifier = identifier;
    edit.parentIdentifier = parentIdentifier;
    edit.name = name;
    edit.baseVersion = node->contentVersion;
    edit.copyPath = entry->path;
    edit.size = node->size;
    edit.mtimeNs = node->mtimeNs;
    edit.mode = node->localMode();
    return copies_.record(edit);
}

void EditSender::queueUpload(Inode ino) {
    if (const qint64 key = recordEdit(ino)) {
        copies_.schedule(key);
    }
}

void EditSender::dropEdit(Inode ino, const char* why) {
    if (WorkingCopies::Edit* edit = copies_.forInode(ino)) {
        copies_.discard(edit->key, why);
    }
}

void EditSender::editDue(qint64 key) {
    WorkingCopies::Edit* edit = copies_.find(key);
    if (!edit) {
        return;
    }
    if (edit->ino == 0) {
        launch(uploadUnattached(key));
        return;
    }
    const Inode ino = edit->ino;
    Node* node = table_.get(ino);
    if (!node || !node->dirty || node->parent == 0) {
        copies_.discard(key, !node ? "kein Knoten" : !node->dirty ? "schon gesendet" : "nicht im Baum");
        return;
    }
    launch(uploadInBackground(ino));
}

void EditSender::adoptEdits(Node& node) {
    WorkingCopies::Edit* edit = node.isDir ? nullptr : copies_.unattachedFor(node.id);
    if (!edit || edit->running || copies_.waitsForMove(*edit)) {
        return;
    }
    const QString path = edit->copyPath;
    const QByteArray base = edit->baseVersion;
    takeOver(node, edit->key, path, base, edit->mtimeNs, edit->mode);
    node.keepCache = false;
}

void EditSender::takeOver(Node& node, qint64 key, const QString& copyPath, const QByteArray& baseVersion,
                          qint64 mtimeNs, int mode) {
    cache_.insert(node.ino, copyPath, baseVersion, QFileInfo(copyPath).size());
    cache_.setDirty(node.ino, true);
    node.dirty = true;
    node.bumpWriteGeneration();
    node.size = QFileInfo(copyPath).size();
    node.mtimeNs = mtimeNs;
    if (mode >= 0) {
        node.more().localMode = mode;
    }
    copies_.attach(key, node.ino);
}

void EditSender::adoptNewFiles(Node& folder) {
    if (!folder.isDir || folder.isLocal() || !folder.children()) {
        return;
    }
    for (WorkingCopies::Edit* edit : copies_.unattached()) {
        if (!edit->identifier.isEmpty() || edit->running || copies_.waitsForMove(*edit) ||
            edit->parentIdentifier != folder.id || !TreeSync::fitsFileSystem(edit->name) ||
            table_.child(folder, edit->name)) {
            continue;
        }
        const qint64 key = edit->key;
        const QString path = edit->copyPath;
        const QString name = edit->name;
        const qint64 mtimeNs = edit->mtimeNs;
        const int mode = edit->mode;
        Node& node = table_.createLocal(false, SyncState::PendingCreate);
        table_.attachReplacing(folder, node, name);  // the name was checked free just above
        takeOver(node, key, path, QByteArray(), mtimeNs, mode);
        // The kernel may hold "no such name" from a lookup before.
        kernel_.invalidateEntry(folder.ino, name.toUtf8());
    }
}

QCoro::Task<void> EditSender::remove(Inode parent, QString name, bool directory) {
    Node* child = table_.child(table_.needWritableFolder(parent), name);
    if (!child) {
        throw Error::fromErrno(ENOENT);
    }
    if (directory != child->isDir) {
        throw Error::fromErrno(directory ? ENOTDIR : EISDIR);
    }
    const Inode ino = child->ino;
    if (directory) {
        co_await tree_.ensureEnumerated(ino, -1);
        if (!table_.need(ino).children()->isEmpty()) {
            throw Error::fromErrno(ENOTEMPTY);
        }
    }
    // An upload of the file running now ends first: the version it makes is ours, and the deletion is based
    // on it (based on the one before, it would take our own upload for someone else's).
    UploadHold hold;
    if (!directory && !table_.need(ino).isLocal()) {
        hold = co_await holdUploads(ino);
    }
    const auto released = qScopeGuard([&hold] {
        if (hold) {
            hold->succeed();
        }
    });
    Node& node = table_.need(ino);
    if (!node.isLocal()) {
        if (!(node.capabilities & kAllowsDeleting)) {
            throw Error::fromErrno(EACCES);
        }
        const QString id = node.id;
        const ItemVersion version{node.contentVersion, {}};
        // A version someone else saved meanwhile is not deleted; it comes back into the folder.
        const bool deleted = co_await conflicts_.deleteUnlessChanged(id, version, name, parent);
        if (deleted) {
            copies_.keep(id, std::nullopt);
        }
    } else {
        removeUnconfirmed(node, {}, {});
    }
    if (Node* gone = table_.get(ino)) {
        gone->dirty = false;
        dropEdit(ino, "gelöscht");
        cache_.setDirty(ino, false);
        table_.detachAndRelease(*gone);
    }
}

QCoro::Task<EditSender::UploadHold> EditSender::holdUploads(Inode ino) {
    for (;;) {
        std::optional<SharedResult<bool>> busy = moves_.running(ino);
        if (!busy) {
            busy = uploads_.running(ino);
        }
        if (!busy) {
            co_return moves_.begin(ino);
        }
        try {
            co_await *busy;
        } catch (...) {
            // Ended either way: the file is free now, or another holder took it.
        }
    }
}

QCoro::Task<void> EditSender::upload(Inode ino) {
    for (;;) {
        if (const auto moving = moves_.running(ino)) {
            try {
                co_await *moving;
            } catch (...) {
            }
            continue;
        }
        if (const auto running = uploads_.running(ino)) {
            try {
                co_await *running;
            } catch (...) {
                // That attempt failed; this one tries again with the copy as it is now.
            }
            continue;
        }
        Node* node = table_.get(ino);
        if (!node || !node->dirty || node->isDir || node->sync == SyncState::LocalOnly || node->parent == 0) {
            dropEdit(ino, "beim Senden nicht mehr gültig");
            co_return;
        }
        Node* parent = table_.get(node->parent);
        ContentsCache::Entry* entry = cache_.find(ino);
        if (!parent || !entry) {
            co_return;
        }
        if (parent->isLocal()) {
            node->sync = SyncState::LocalOnly;
            dropEdit(ino, "Ordner nur lokal");
            co_return;
        }
        // Another upload of the same item (a replayed edit, or the copy a rename replaced) ends first.
        const QString replay = replayKey(node->isLocal() ? QString() : node->id, parent->id, node->name);
        if (const auto replaying = replays_.running(replay)) {
            try {
                co_await *replaying;
            } catch (...) {
            }
            continue;
        }
        // The journal holds the name and place the file has now, before anything is sent.
        const qint64 key = recordEdit(ino);
        const QString path = entry->path;
        const quint32 generation = node->writeGeneration();
        const bool creating = node->sync == SyncState::PendingCreate;
        const QString name = node->name;
        const QString startedId = node->id;
        const Inode startedParent = node->parent;
        const auto itemTemplate = templateFor(*node, *parent);
        const ItemVersion base{node->contentVersion, {}};

        const auto flight = uploads_.begin(ino);
        const auto itemFlight = replays_.begin(replay);
        try {
            const std::optional<QString> contents = path;
            const ItemPtr item = co_await send(key, itemTemplate, creating, base, contents);
            flight->succeed();
            bool finished = true;
            Node* current = table_.get(ino);
            if (creating && (!current || current->parent == 0 || current->id != startedId ||
                             current->parent != startedParent || current->name != name)) {
                // Renamed, saved over, or deleted while it was being created: what the server made is no
                // longer this file, and goes again before the next upload of this name and place starts
                // (that one would take it for someone else's file). A renamed file is sent again as it is
                // now, from its journaled edit.
                if (current && current->parent != 0) {
                    copies_.succeededStale(key);
                } else {
                    if (current) {
                        current->dirty = false;
                        cache_.setDirty(ino, false);
                    }
                    copies_.finish(key);
                }
                co_await removeCreated(item->itemIdentifier(), item->itemVersion(), name);
                itemFlight->succeed();
                co_return;
            }
            itemFlight->succeed();
            if (current && creating) {
                removeUnconfirmed(*current, itemTemplate->parentItemIdentifier(), name);
            }
            if (current) {
                if (creating) {
                    Node* previous = table_.findById(item->itemIdentifier());
                    if (previous && previous != current) {
                        kernel_.detachAndRelease(table_, *previous);
                    }
                    table_.rekey(*current, item->itemIdentifier());
                    current->sync = SyncState::Synced;
                }
                const QByteArray version = item->itemVersion().contentVersion;
                current->contentVersion = version;
                if (current->writeGeneration() == generation) {
                    current->dirty = false;
                    cache_.setVersion(ino, version);
                    cache_.setDirty(ino, false);
                } else {
                    // Written again while this was sent: the newer contents follow.
                    finished = false;
                }
                if (tree_.applyItem(*current, *item) != TreeSync::kNoChange) {
                    kernel_.invalidateInode(ino, false);
                }
            }
            if (finished && current && current->parent != 0) {
                // What the program set that the server does not keep stays with the item.
                copies_.finish(key, current->id, TreeSync::keptFor(*current));
            } else if (finished) {
                copies_.finish(key);
            } else {
                copies_.succeededStale(key);
            }
        } catch (const Error& error) {
            if (creating && error.is(ErrorDomain::kFileProvider, kExcludedFromSync)) {
                // A name the server never sees (lock files, system clutter): it lives only in the mount.
                if (Node* current = table_.get(ino)) {
                    current->sync = SyncState::LocalOnly;
                }
                copies_.discard(key, "vom Server ausgeschlossen");
                flight->succeed();
                itemFlight->succeed();
                co_return;
            }
            log::error("Hochladen %s: %s", qUtf8Printable(name), qUtf8Printable(error.description()));
            if (creating && error.is(ErrorDomain::kFileProvider, kServerUnreachable) &&
                itemTemplate->contentModificationDate()) {
                // The server may have made the file before the answer was lost.
                UnconfirmedCreate create{itemTemplate->parentItemIdentifier(), name,
                                         itemTemplate->documentSize().value_or(0),
                                         itemTemplate->contentModificationDate()->toSecsSinceEpoch()};
                Node* current = table_.get(ino);
                if (current && current->parent != 0) {
                    current->more().unconfirmed.append(std::move(create));
                } else {
                    launch(removeUnconfirmedCreate(std::move(create)));  // deleted here meanwhile
                }
            }
            if (error.reason() == ErrorReason::kVersionConflict && conflicts_.moveAside(ino, startedId)) {
                // Someone else saved another version meanwhile: ours goes beside it as a new file, sent
                // at once under the name the journal now holds.
                try {
                    recordEdit(ino);
                } catch (const Error& journal) {
                    log::error("Journal: %s", qUtf8Printable(journal.description()));
                }
                copies_.succeededStale(key);
                flight->succeed();
                itemFlight->succeed();
                co_return;
            }
            if (!creating && error.is(ErrorDomain::kFileProvider, kNoSuchItem)) {
                // Deleted on the server meanwhile: the local edit is created anew, as a change pass does,
                // at once, and the user is told.
                if (Node* current = table_.get(ino); current && current->id == startedId) {
                    tree_.keepDeletedEdit(*current);
                    try {
                        recordEdit(ino);
                    } catch (const Error& journal) {
                        log::error("Journal: %s", qUtf8Printable(journal.description()));
                    }
                    conflicts_.noteRecreated(name);
                    copies_.succeededStale(key);
                    flight->succeed();
                    itemFlight->succeed();
                    co_return;
                }
            }
            copies_.failed(key, error);
            flight->fail(std::current_exception());
            itemFlight->succeed();
            throw;
        }
        co_return;
    }
}

QCoro::Task<ItemPtr> EditSender::send(qint64 key, const std::shared_ptr<const FileProviderItem>& item,
                                      bool creating, const ItemVersion& base,
                                      const std::optional<QString>& contents) {
    // The extension's progress goes straight into the edit, where the sync report reads it.
    copies_.started(key);
    if (creating) {
        co_return co_await calls_.createItem(item, kFieldContents, contents, copies_.progressOf(key));
    }
    co_return co_await calls_.modifyItem(item, base, kFieldContents, contents, copies_.progressOf(key));
}

std::shared_ptr<const FileProviderItem> EditSender::templateFor(const Node& node, const Node& parent) {
    const auto item =
        detail::itemTemplate(node.isLocal() ? QString() : QString(node.id), parent.id, node.name, node.isDir);
    if (!node.isDir) {
        detail::setContents(*item, node.size, node.mtimeNs);
    }
    if (node.isLocal() && !node.isDir) {
        item->version.contentVersion = kNewFileVersion;  // a file made meanwhile by someone else stays
    }
    return item;
}

QCoro::Task<void> EditSender::setTime(Inode ino, qint64 mtimeNs) {
    Node& node = table_.need(ino);
    if (!node.dirty && node.writable() && node.sync == SyncState::Synced) {
        co_await content_.ensureLocalCopy(ino);
        Node& fetched = table_.need(ino);
        fetched.dirty = true;
        fetched.bumpWriteGeneration();
        cache_.setDirty(ino, true);
    }
    Node& changed = table_.need(ino);
    changed.mtimeNs = mtimeNs;
    if (changed.dirty) {
        // An upload running now carries the old time: the file is sent again after it.
        changed.bumpWriteGeneration();
    }
    if (changed.dirty && changed.openCount == 0) {
        queueUpload(ino);
    } else if (changed.dirty && copies_.forInode(ino)) {
        recordEdit(ino);
    }
}

void EditSender::keepMode(Inode ino) {
    Node& node = table_.need(ino);
    if (copies_.forInode(ino)) {
        recordEdit(ino);  // the unsent edit carries it
    } else if (!node.dirty && node.sync == SyncState::Synced) {
        copies_.keep(node.id, TreeSync::keptFor(node));
    }
}

QCoro::Task<void> EditSender::removeCreated(ItemIdentifier id, ItemVersion version, QString name) {
    // The server's refusals here are mostly passing (busy, unreachable): a file left behind would show up
    // under a name the user no longer has, so the deletion is tried again for about half a minute.
    constexpr int kAttempts = 6;
    copies_.removalStarted();
    const auto ended = qScopeGuard([this] { copies_.removalEnded(); });
    for (int attempt = 1;; ++attempt) {
        try {
            co_await calls_.deleteItem(id, version);
            co_return;
        } catch (const Error& error) {
            if (error.is(ErrorDomain::kFileProvider, kNoSuchItem)) {
                co_return;
            }
            if (error.reason() == ErrorReason::kVersionConflict) {
                // The server holds another version under that name now: someone's work, not what was made.
                log::info("Nicht gelöscht, inzwischen geändert: %s", qUtf8Printable(name));
                co_return;
            }
            log::error("Löschen %s: %s", qUtf8Printable(name), qUtf8Printable(error.description()));
            if (attempt == kAttempts) {
                co_return;
            }
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(WorkingCopies::backoffMs(attempt)));
    }
}

void EditSender::removeUnconfirmed(Node& node, const QString& keptParentId, const QString& keptName) {
    if (!node.extra || node.extra->unconfirmed.isEmpty()) {
        return;
    }
    const QList<UnconfirmedCreate> creates = std::exchange(node.extra->unconfirmed, {});
    for (const UnconfirmedCreate& create : creates) {
        // The same name and place was overwritten by the creation that succeeded.
        if (create.parentId != keptParentId || create.name != keptName) {
            launch(removeUnconfirmedCreate(create));
        }
    }
}

QCoro::Task<void> EditSender::removeUnconfirmedCreate(UnconfirmedCreate create) {
    copies_.removalStarted();
    const auto ended = qScopeGuard([this] { copies_.removalEnded(); });
    // The extension may answer a listing from what it fetched a few seconds ago, before that creation.
    using namespace std::chrono_literals;
    co_await QCoro::sleepFor(5s);
    try {
        const QList<ItemPtr> items = co_await calls_.enumerateItems(create.parentId);
        for (const ItemPtr& item : items) {
            const std::optional<QDateTime> modified = item->contentModificationDate();
            // Only the file that creation made: same name, size and time (the store keeps whole seconds,
            // rounded). A change pass may have shown it in the mount meanwhile; it goes from there with the
            // next one.
            if (item->filename() != create.name || item->contentType().conformsTo(ContentType::folder()) ||
                item->documentSize().value_or(-1) != create.size || !modified ||
                std::abs(modified->toSecsSinceEpoch() - create.mtimeSeconds) > 1) {
                continue;
            }
            const ItemIdentifier id = item->itemIdentifier();
            const ItemVersion version = item->itemVersion();
            co_await calls_.deleteItem(id, version);
            log::info("Unbestätigt angelegte Datei vom Server entfernt: %s", qUtf8Printable(create.name));
        }
    } catch (const Error& error) {
        log::error("Aufräumen %s: %s", qUtf8Printable(create.name), qUtf8Printable(error.description()));
    }
}

QCoro::Task<void> EditSender::uploadInBackground(Inode ino) {
    try {
        co_await upload(ino);
    } catch (const Error&) {
        // Logged by upload; the edit stays in the journal and is tried again after its back-off.
    } catch (...) {
        log::error("Hochladen: unerwarteter Fehler");
    }
}

QCoro::Task<void> EditSender::uploadUnattached(qint64 key) {
    WorkingCopies::Edit* edit = copies_.find(key);
    if (!edit || edit->running || edit->ino != 0) {
        co_return;
    }
    const auto replayed = detail::itemTemplate(edit->identifier, edit->parentIdentifier, edit->name, false);
    detail::setContents(*replayed, QFileInfo(edit->copyPath).size(), edit->mtimeNs);
    const bool creating = edit->identifier.isEmpty();
    if (creating) {
        replayed->version.contentVersion = kNewFileVersion;  // a file made meanwhile by someone else stays
    }
    const std::shared_ptr<const FileProviderItem> sent = replayed;
    const ItemVersion base{edit->baseVersion, {}};
    const std::optional<QString> contents = edit->copyPath;
    const QString name = edit->name;
    const QString identifier = edit->identifier;
    const QString replay = replayKey(edit->identifier, edit->parentIdentifier, edit->name);
    if (replays_.isRunning(replay) || copies_.waitsForMove(*edit)) {
        copies_.schedule(key);  // after the upload of the same file, or the move of it, that runs now
        co_return;
    }
    const auto flight = replays_.begin(replay);
    try {
        const ItemPtr item = co_await send(key, sent, creating, base, contents);
        // The row goes before the copy: a kill between the two leaves a stray file the next start clears,
        // never a row without its copy.
        WorkingCopies::Edit* done = copies_.find(key);
        const QString sentCopy = done && done->ino == 0 ? done->copyPath : QString();
        std::optional<WorkingCopies::Kept> kept;
        if (done) {
            Node sent;
            sent.contentVersion = item->itemVersion().contentVersion;
            sent.flags = quint8(item->fileSystemFlags());
            sent.mtimeNs = done->mtimeNs;
            if (done->mode >= 0) {
                sent.more().localMode = done->mode;
            }
            kept = TreeSync::keptFor(sent);
        }
        copies_.finish(key, item->itemIdentifier(), kept);
        if (!sentCopy.isEmpty()) {
            QFile::remove(sentCopy);
        }
        flight->succeed();
        if (Node* node = table_.findById(item->itemIdentifier())) {
            const int change = tree_.applyItem(*node, *item);
            tree_.restoreKept(*node);
            if (change != TreeSync::kNoChange) {
                kernel_.invalidateInode(node->ino, true);
            }
        }
    } catch (const Error& error) {
        if (creating && error.is(ErrorDomain::kFileProvider, kExcludedFromSync)) {
            WorkingCopies::Edit* done = copies_.find(key);
            const QString excludedCopy = done && done->ino == 0 ? done->copyPath : QString();
            copies_.discard(key, "vom Server ausgeschlossen");
            if (!excludedCopy.isEmpty()) {
                QFile::remove(excludedCopy);
            }
            flight->succeed();
            co_return;
        }
        log::error("Hochladen %s: %s", qUtf8Printable(name), qUtf8Printable(error.description()));
        if (error.reason() == ErrorReason::kVersionConflict) {
            // Ours goes beside the server's version as a new file (see ConflictCopies::moveAside).
            copies_.succeededStale(key);  // not running any more: sent again, as the copy, after the delay
            try {
                if (Node* folder = conflicts_.moveAsideUnattached(key)) {
                    adoptNewFiles(*folder);
                }
            } catch (const Error& journal) {
                log::error("Journal: %s", qUtf8Printable(journal.description()));
                copies_.failed(key, error);  // the journal refused the new name: tried again later
            }
            flight->succeed();
            co_return;
        }
        if (!creating && error.is(ErrorDomain::kFileProvider, kNoSuchItem)) {
            // Deleted on the server (or replaced there while the drive was stopped): the edit is created
            // anew at its place, as a change pass does for an edited file the server deleted.
            copies_.forgetIdentifier(key);
            conflicts_.noteRecreated(name);
        }
        copies_.failed(key, error);
        flight->succeed();
    } catch (...) {
        copies_.failed(key, Error::fromErrno(EIO));
        flight->succeed();
    }
    // The item may have taken its place in the tree meanwhile: newer contents there replace this edit, or
    // else the node takes it over.
    WorkingCopies::Edit* left = copies_.find(key);
    if (left && left->ino == 0 && identifier.isEmpty()) {
        Node* folder = table_.findById(left->parentIdentifier);
        if (folder && folder->enumerated) {
            adoptNewFiles(*folder);
        }
        co_return;
    }
    Node* node = identifier.isEmpty() ? nullptr : table_.findById(identifier);
    if (node && left && left->ino == 0) {
        if (node->dirty) {
            const QString replacedCopy = left->copyPath;
            copies_.discard(key, "durch neuere Änderung ersetzt");
            QFile::remove(replacedCopy);
        } else {
            adoptEdits(*node);
        }
    }
}

}  // namespace kestrune::fp::host
