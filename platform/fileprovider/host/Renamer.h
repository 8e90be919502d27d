#pragma once

#include "platform/fileprovider/host/InodeTable.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace kestrune::fp::host {

class ContentsCache;
class ExtensionCalls;
class WorkingCopies;

class EditSender;
class KernelCaches;
class TreeSync;

// Main-thread only. Renames and moves made in the mount: on the server first for items it knows (a move over
// an existing item journaled, so that a kill between its calls has it finished at the next start), in the
// tree alone for files and folders it does not know yet. Unsent edits follow their files to the new place.
class Renamer {
public:
    Renamer(InodeTable& table, ContentsCache& cache, WorkingCopies& copies, ExtensionCalls& calls,
            KernelCaches& kernel, TreeSync& tree, EditSender& edits);

    // The rename(2) of `name` in `parent` to `newName` in `newParent` (RENAME_NOREPLACE honoured,
    // RENAME_EXCHANGE refused). Throws Error with the errno to answer.
    QCoro::Task<void> rename(Inode parent, QString name, Inode newParent, QString newName,
                             unsigned int flags);
    // The moves the last run journaled and may not have finished are made now.
    void replayJournaledMoves();

private:
    // The rename of a file or folder the server does not know yet, and of one it does.
    QCoro::Task<void> renameLocal(Inode sourceIno, Inode targetIno, Inode newParent, QString newName);
    QCoro::Task<void> renameOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                     Inode newParent, QString newName);
    QCoro::Task<void> moveOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                   Inode newParent, QString newName);
    // The calls of moveOnServer; `journaled` receives the key of the move it journals (when it replaces).
    QCoro::Task<void> moveOverOnServer(Inode sourceIno, Inode targetIno, Inode parent, QString name,
                                       Inode newParent, QString newName, qint64& journaled);
    // Makes a move the last run journaled and may not have finished (each of its calls changes nothing when
    // done already); retried with a back-off; never throws.
    QCoro::Task<void> replayMove(qint64 key);

    InodeTable& table_;
    ContentsCache& cache_;
    WorkingCopies& copies_;
    ExtensionCalls& calls_;
    KernelCaches& kernel_;
    TreeSync& tree_;
    EditSender& edits_;
    QObject retries_;  // the timers of replayed moves' retries end with the renamer
};

}  // namespace kestrune::fp::host
