#pragma once

#include "base/Clock.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

namespace kestrune::fp::host {

class ConflictLog;
class ExtensionCalls;
class KernelCaches;
class TreeSync;
class WorkingCopies;
struct HostOptions;

// Main-thread only. Keeps both sides when a change made here meets someone else's on the server. Before an
// upload replaces a file or a deletion removes it, the extension looks at the server's current version (one
// fresh listing of the folder) and refuses with ErrorReason::kVersionConflict when it is not the version
// the change was based on. Nothing of anybody is lost then:
// - both changed the file: the server's version keeps the name, ours becomes a new file beside it,
//   "<Name> (Konflikt <Benutzer> <JJJJ-MM-TT HH-MM>)<.ext>", uploaded, journaled and retried like any other;
// - edited here, deleted there: ours is created again under its name (EditSender's noSuchItem path);
// - created here where someone else put a file meanwhile: as if both changed it;
// - deleted here, changed there: the server's version stays and comes back into the mount.
// Each is noted once in the conflict log, which the sync report carries to the application.
class ConflictCopies {
public:
    ConflictCopies(InodeTable& table, WorkingCopies& copies, ExtensionCalls& calls, KernelCaches& kernel,
                   TreeSync& tree, ConflictLog& log, const HostOptions& options, const Clock& clock);

    // The server holds another version than the one node `ino`'s edit is based on: the node becomes a new
    // file beside it under a conflict name, and the folder is listed again to show the server's version
    // under the name. The caller journals the node again. False when the node is no longer item
    // `startedId` (nothing changed).
    bool moveAside(Inode ino, const QString& startedId);
    // The same for edit `key` replayed from the journal that no node holds; returns the folder's node when
    // it is in the tree (its new files are to be adopted). Throws Error when the journal cannot be written
    // (the edit is left as it was).
    Node* moveAsideUnattached(qint64 key);
    // Deletes the item unless the server holds a newer version than `version` (someone else's work): that
    // one stays, the user is told, and `folder` is listed again to bring it back. Returns whether it was
    // deleted. Throws the extension's other errors.
    QCoro::Task<bool> deleteUnlessChanged(QString id, ItemVersion version, QString name, Inode folder);
    // An edit whose item was deleted on the server is created again under its name: the user is told.
    void noteRecreated(const QString& name);

private:
    QString copyName(const QString& name, const QString& parentId, const Node* folder) const;
    QCoro::Task<void> relist(Inode folder);

    InodeTable& table_;
    WorkingCopies& copies_;
    ExtensionCalls& calls_;
    KernelCaches& kernel_;
    TreeSync& tree_;
    ConflictLog& log_;
    const HostOptions& options_;
    const Clock& clock_;
    QObject lifetime_;  // the context of deferred listings: none runs after this object is gone
};

}  // namespace kestrune::fp::host
