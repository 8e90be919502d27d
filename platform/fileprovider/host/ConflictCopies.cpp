/*
 * Settles a clash between a local change and a newer server version so that both remain. A
 * clashing edit moves to a free conflict name, either as a node of the tree or as a journaled edit
 * that no node holds; a refused deletion leaves the server's item in place. Each case is logged,
 * and a listing of the folder, launched in the background where one is needed, brings the server's
 * version back under the original name.
 */
#include "platform/fileprovider/host/ConflictCopies.h"

#include "base/Async.h"
#include "base/Error.h"
#include "platform/fileprovider/host/ConflictLog.h"
#include "platform/fileprovider/host/ConflictName.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/HostOptions.h"
#include "platform/fileprovider/host/KernelCaches.h"
#include "platform/fileprovider/host/TreeSync.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/log/Log.h"

#include <QTimer>

#include <pwd.h>
#include <unistd.h>

namespace kestrune::fp::host {

namespace {

// The account name of the effective user, or $USER when the user database has no entry. With
// neither it is empty, and conflictName() then writes "unbekannt".
QString loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid())) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return QString::fromLocal8Bit(qgetenv("USER"));
}

}  // namespace

ConflictCopies::ConflictCopies(InodeTable& table, WorkingCopies& copies, ExtensionCalls& calls,
                               KernelCaches& kernel, TreeSync& tree, ConflictLog& log,
                               const HostOptions& options, const Clock& clock)
    : table_(table),
      copies_(copies),
      calls_(calls),
      kernel_(kernel),
      tree_(tree),
      log_(log),
      options_(options),
      clock_(clock) {}

// A candidate counts as taken when the folder has a child of that name or an unattached new file
// claims it; looking at the tree alone could give two copies one name. With a null `folder` only
// the second check applies.
QString ConflictCopies::copyName(const QString& name, const QString& parentId, const Node* folder) const {
    const QString user = options_.userName.isEmpty() ? loginName() : options_.userName;
    return conflictName(name, user, clock_.nowDateTime().toLocalTime(), [&](const QString& candidate) {
        return (folder && table_.child(*folder, candidate) != nullptr) ||
               copies_.unattachedNew(parentId, candidate) != nullptr;
    });
}

bool ConflictCopies::moveAside(Inode ino, const QString& startedId) {
    Node* node = table_.get(ino);
    // The node is looked up afresh because it may have been removed, detached or rekeyed since the
    // caller noted `startedId`. Once a server item has been moved aside its id is a local one, so
    // a second call with the old id stops here.
    if (!node || node->parent == 0 || node->id != startedId || node->sync == SyncState::LocalOnly) {
        return false;
    }
    Node* folder = table_.get(node->parent);
    if (!folder) {
        return false;
    }
    // Taken before the node is attached under its new name, because the kernel and the log still
    // need the old one.
    const QString original = node->name;
    const QString copy = copyName(original, folder->id, folder);
    // The node becomes (or stays) a new file; the server's item gets a node of its own with the next listing.
    if (!node->isLocal()) {
        // The identifier and content version belong to the server's item. Without them the node is
        // a file still to be created, not a change to that item.
        table_.rekey(*node, table_.localIdentifier());
        node->sync = SyncState::PendingCreate;
        node->contentVersion = QByteArray();
    }
    table_.attachReplacing(*folder, *node, copy);
    // Both names change meaning: the old one no longer leads to this node, and the new one may be
    // cached as absent.
    kernel_.invalidateEntry(folder->ino, original.toUtf8());
    kernel_.invalidateEntry(folder->ino, copy.toUtf8());
    log_.note(ConflictLog::Kind::edited, original, copy);
    launch(relist(folder->ino));
    return true;
}

Node* ConflictCopies::moveAsideUnattached(qint64 key) {
    WorkingCopies::Edit* edit = copies_.find(key);
    if (!edit) {
        return nullptr;
    }
    const QString original = edit->name;
    const QString parentId = edit->parentIdentifier;
    Node* folder = table_.findById(parentId);
    const QString copy = copyName(original, parentId, folder);
    // Done before the log entry, so that nothing is noted when the journal cannot be written and
    // this throws.
    copies_.renameAsNew(key, copy);
    log_.note(ConflictLog::Kind::edited, original, copy);
    if (folder && folder->enumerated) {
        launch(relist(folder->ino));
        return folder;
    }
    // Null does not mean that nothing happened: the edit has been renamed, but its folder is
    // unknown or not yet enumerated.
    return nullptr;
}

QCoro::Task<bool> ConflictCopies::deleteUnlessChanged(QString id, ItemVersion version, QString name,
                                                      Inode folder) {
    bool newer = false;
    try {
        co_await calls_.deleteItem(id, version);
    } catch (const Error& error) {
        // Only a version conflict shows that someone else's work is there; other errors go to the
        // caller.
        if (error.reason() != ErrorReason::kVersionConflict) {
            throw;
        }
        newer = true;
    }
    if (!newer) {
        co_return true;
    }
    log_.note(ConflictLog::Kind::kept, name);
    // The name leaves the mount as the program asked (the caller detaches it after this returns); the
    // server's version comes back with this listing.
    QTimer::singleShot(0, &lifetime_, [this, folder] { launch(relist(folder)); });
    co_return false;
}

void ConflictCopies::noteRecreated(const QString& name) {
    log_.note(ConflictLog::Kind::deleted, name);
}

// Runs with nobody awaiting it, so an Error is logged here; the local side of the conflict is
// already settled by then.
QCoro::Task<void> ConflictCopies::relist(Inode folder) {
    try {
        co_await tree_.ensureEnumerated(folder, 0);
    } catch (const Error& error) {
        // The next change pass or listing of the folder shows it.
        log::error("Auflisten nach Konflikt: %s", qUtf8Printable(error.description()));
    }
}

}  // namespace kestrune::fp::host
