#pragma once

#include "base/SharedResult.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/protocol/FileProviderItem.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kestrune::fp::host {

class ConflictCopies;
class ContentsCache;
class ExtensionCalls;
class WorkingCopies;

class ContentFetcher;
class KernelCaches;
class TreeSync;

// Main-thread only. Unsent edits: journaled before anything else happens to them, sent to the extension in
// the background once their file is closed and settled (one upload per file and per item at a time, so the
// newer contents are sent last), and taken back into the tree when an edit replayed from the journal finds
// its item or folder. Also takes off the server again what a creation left there for a file that has moved
// or gone meanwhile.
class EditSender {
public:
    EditSender(InodeTable& table, ContentsCache& cache, WorkingCopies& copies, ExtensionCalls& calls,
               KernelCaches& kernel, TreeSync& tree, ContentFetcher& content, ConflictCopies& conflicts);

    // The edits the last run left unsent are sent at once; they take their place in the tree when their
    // folders are listed.
    void sendReplayed();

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
    // The journal's settle delay or back-off for edit `key` has passed.
    void editDue(qint64 key);

    // A file or folder removed here: on the server first (a folder must be empty), then from the tree with
    // its unsent edit. Throws Error.
    QCoro::Task<void> remove(Inode parent, QString name, bool directory);

    using UploadHold = std::unique_ptr<SingleFlight<Inode>::Flight>;
    // Holds off uploads of file `ino` while it moves on the server (release it with succeed()): one running
    // now ends first, and one that would start meanwhile waits. An upload still on its way to the old path
    // when the move is made would make the file there anew and leave the moved one with the old contents.
    QCoro::Task<UploadHold> holdUploads(Inode ino);

    // Hands the working copy to the extension (createItem or modifyItem) unless it is clean. Throws the
    // extension's error; the copy then stays dirty and is tried again later.
    QCoro::Task<void> upload(Inode ino);

    // A time set on a file: the server keeps times only through uploads, so it is sent with the contents,
    // by the upload still waiting or by one of its own.
    QCoro::Task<void> setTime(Inode ino, qint64 mtimeNs);
    // A mode set on a file: carried by its unsent edit, or kept for its item.
    void keepMode(Inode ino);

    // A replayed edit takes its place in the tree once its item (or, for a new file, its folder) is known.
    void adoptEdits(Node& node);
    void adoptNewFiles(Node& folder);

    // A file created under another name or place than a creation whose answer was lost, or deleted here: what
    // that creation may have left on the server is taken off again, if it is there with what was sent.
    void removeUnconfirmed(Node& node, const QString& keptParentId, const QString& keptName);

private:
    QCoro::Task<void> uploadInBackground(Inode ino);
    // Sends an edit replayed from the journal whose item is not in the tree; never throws.
    QCoro::Task<void> uploadUnattached(qint64 key);
    // The one call that hands edit `key`'s contents to the extension, its progress going into the edit.
    QCoro::Task<ItemPtr> send(qint64 key, const std::shared_ptr<const FileProviderItem>& item, bool creating,
                              const ItemVersion& base, const std::optional<QString>& contents);
    // A journaled edit's copy becomes the node's working copy.
    void takeOver(Node& node, qint64 key, const QString& copyPath, const QByteArray& baseVersion,
                  qint64 mtimeNs, int mode);
    // Takes a file this drive created off the server again (renamed or deleted here meanwhile), retrying
    // passing failures for about half a minute.
    QCoro::Task<void> removeCreated(ItemIdentifier id, ItemVersion version, QString name);
    QCoro::Task<void> removeUnconfirmedCreate(UnconfirmedCreate create);
    static std::shared_ptr<const FileProviderItem> templateFor(const Node& node, const Node& parent);
    static QString replayKey(const QString& identifier, const QString& parentIdentifier, const QString& name);

    InodeTable& table_;
    ContentsCache& cache_;
    WorkingCopies& copies_;
    ExtensionCalls& calls_;
    KernelCaches& kernel_;
    TreeSync& tree_;
    ContentFetcher& content_;
    ConflictCopies& conflicts_;

    SingleFlight<Inode> uploads_;
    SingleFlight<Inode> moves_;  // files moving on the server (holdUploads)
    // Uploads by item identifier (or parent and name for new files), also of replayed edits: a second upload
    // of the same item waits for the running one, so that the newer contents are sent last.
    SingleFlight<QString> replays_;
};

}  // namespace kestrune::fp::host
