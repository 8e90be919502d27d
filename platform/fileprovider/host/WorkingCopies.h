#pragma once

#include "base/Clock.h"
#include "base/Error.h"
#include "base/Sqlite.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "platform/fileprovider/protocol/SyncReport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrune::fp::host {

// Main-thread only. The edits made in the mount that the server has not accepted yet, journaled durably (one
// small SQLite file, synchronous=FULL) so that neither a crash nor a kill of the drive loses one, and when
// each is sent: after a short settle delay once it is closed, and again with a growing back-off after a
// failure, for as long as it takes. The host runs the uploads; this class decides when and keeps their
// state for the sync report.
class WorkingCopies : public QObject {
    Q_OBJECT
public:
    // One unsent edit. `ino` is 0 for an edit replayed from the journal whose item is not in the tree (yet).
    struct Edit {
        qint64 key = 0;
        Inode ino = 0;
        QString identifier;  // empty: a new file the server has not created yet
        QString parentIdentifier;
        QString name;
        QByteArray baseVersion;
        QString copyPath;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        int mode = -1;  // permission bits a program set (open's mode, chmod); -1: none

        QString lastError;  // German, for the sync report; empty while nothing has failed
        int failures = 0;
        bool running = false;
        ProgressPtr progress;          // of the running upload, as the extension reports it
        std::vector<QString> retired;  // earlier copies a running upload may still read
    };

    // A move of a server item over another one, which takes two calls there (the replaced item is deleted
    // first). Journaled before the first, so that a kill between the two is finished at the next start and
    // the name never stays without a file.
    struct Move {
        qint64 key = 0;
        QString identifier;        // the item moved
        QString parentIdentifier;  // its new folder
        QString name;              // its new name
        QString replaced;          // the item it replaces; empty for a file the server does not know yet
        int failures = 0;
    };

    // What a program set on a file the server holds that the server does not keep: the permission bits, and
    // the modification time to the nanosecond (the server's listing has whole seconds). The time stands while
    // the server's content version is `version`; the mode for as long as the item exists.
    struct Kept {
        QByteArray version;
        qint64 mtimeNs = 0;
        int mode = -1;
    };

    // Called when an edit is due: an edit with `ino` 0 is sent from the journal alone.
    using Due = std::function<void(qint64 key)>;

    // Opens (or creates) the journal at `journalPath`; the edits it holds are the ones left by the last run.
    // Throws Error when the journal cannot be opened: the drive must not run without it.
    WorkingCopies(const QString& journalPath, Due due, int settleMs = 300, QObject* parent = nullptr);
    ~WorkingCopies() override;

    // The copies the journal refers to; the contents folder keeps them at start.
    std::vector<QString> copyPaths() const;
    // Edits replayed from the journal that no node holds yet.
    std::vector<Edit*> unattached();

    Edit* find(qint64 key);
    Edit* forInode(Inode ino);
    Edit* unattachedFor(const QString& identifier);
    Edit* unattachedNew(const QString& parentIdentifier, const QString& name);

    // Writes (or rewrites) the edit of `edit.ino` durably; returns its key. Throws Error. The journal holds
    // one edit per file: an older one of the same item (or, for a file the server does not know, of the same
    // place) leaves it in the same transaction, since only the newest contents are to reach the server.
    qint64 record(const Edit& edit);
    // The edit's item is gone from the server: it is sent again as a new file at its place.
    void forgetIdentifier(qint64 key);
    // The edit's item holds someone else's newer version: the edit is sent as a new file called `name` in
    // the same folder (a conflict copy). Durable; throws Error when the journal cannot be written.
    void renameAsNew(qint64 key, const QString& name);
    // Holds an edit in the journal, without a node and not sent, while the operation that makes it obsolete
    // runs (a rename over its file); then discard() it, or unpark() it to have it sent after all.
    void park(qint64 key);
    void unpark(qint64 key);
    // Gives a replayed edit its node.
    void attach(qint64 key, Inode ino);
    // The server holds the edit: it leaves the journal (and joins the report's last finished uploads). Throws
    // nothing (a row left behind is sent again).
    // With `keptId`, what the program set on the file is kept for that item in the same write (`kept`), or
    // forgotten (nothing to keep).
    void finish(qint64 key, const QString& keptId = {}, const std::optional<Kept>& kept = std::nullopt);
    // The times and mode kept for an item, if any.
    const Kept* kept(const QString& identifier) const;
    bool keepsAny() const { return !kept_.empty(); }
    // Keeps (or, without `kept`, forgets) them for an item the server holds; durable. Throws nothing.
    void keep(const QString& identifier, const std::optional<Kept>& kept);
    // Drops an edit that can no longer be sent (the file was deleted in the mount); `why` goes to the log,
    // since a dropped edit is a user's change that will never reach the server.
    void discard(qint64 key, const char* why);

    // Writes a move durably before it starts; returns its key. Throws Error.
    qint64 recordMove(const Move& move);
    // The move is done (or failed while the drive ran, and the caller was told). Throws nothing.
    void finishMove(qint64 key);
    // Moves left by the last run, to be finished before the edits of their files are sent.
    std::vector<Move*> moves();
    Move* findMove(qint64 key);
    // An edit of a file a journaled move still has to move or replace (or a new file at its place) waits.
    bool waitsForMove(const Edit& edit) const;
    // A finished move replaced a file: its unsent edits (and their copies) are obsolete.
    void discardReplacedBy(const Move& move);

    // Runs `due` for the edit after the settle delay (or at once), unless it is already waiting to run.
    void schedule(qint64 key, bool now = false);
    void started(qint64 key);
    // Where the running upload's progress goes (the extension hands it out when the call begins); null when
    // the edit is gone. Valid until the edit leaves.
    ProgressPtr* progressOf(qint64 key);
    // An attempt failed: the edit is due again after a back-off of 1 s doubling up to 5 min.
    void failed(qint64 key, const Error& error);
    // An attempt succeeded but the copy changed meanwhile: sent again after the settle delay.
    void succeededStale(qint64 key);
    // Every failed edit is tried now (the network is back, the login is fixed).
    void retryAllNow();
    // While paused no edit is handed to the host (an upload running already goes on to its end); edits are
    // still journaled and scheduled, and resuming sends whatever is due at once.
    void setPaused(bool paused);
    bool paused() const { return paused_; }

    // Edits not yet on the server, and removals of files the server made for a name that is gone here (a file
    // deleted or renamed while it was being created): until those are done the server shows what the mount
    // no longer does.
    int pendingCount() const { return int(edits_.size()) + removals_; }
    void removalStarted() { ++removals_; }
    void removalEnded() { --removals_; }
    qint64 bytesLeft() const;
    // The report for the control socket: pending uploads, bytes left and each file's state.
    SyncReport report() const;

    static int backoffMs(int failures);
    // The bytes of the edit the running upload has sent, from its progress; 0 when none runs.
    static qint64 sentBytes(const Edit& edit);

signals:
    void changed();

private:
    void loadMoves();
    // Removes the edit's row and state (see finish()) without counting it as sent.
    void dropRow(qint64 key, const QString& keptId = {}, const std::optional<Kept>& kept = std::nullopt);
    void deleteRow(qint64 key);                                                  // throws Error
    void writeKept(const QString& identifier, const std::optional<Kept>& kept);  // throws Error
    // The keys of other edits `edit` makes obsolete (see record()).
    std::vector<qint64> supersededBy(const Edit& edit, qint64 except) const;
    static bool sameFile(const Edit& a, const Edit& b);
    static bool replacedBy(const Edit& edit, const Move& move);
    void removeRetired(Edit& edit);
    void arm();

    std::unique_ptr<sqlite::Database> db_;
    Due due_;
    int settleMs_;
    std::map<qint64, Edit> edits_;
    int removals_ = 0;
    std::map<qint64, Move> moves_;
    std::unordered_map<QString, Kept> kept_;
    qint64 nextKey_ = 1;  // of the next new edit (and move): above every key of this run
    qint64 nextMoveKey_ = 1;
    std::map<qint64, qint64> dueAt_;  // key → monotonic ms when it is due
    QTimer timer_;
    QElapsedTimer monotonic_;
    bool paused_ = false;
    QList<SyncReport::Finished> finished_;  // the newest first
};

}  // namespace kestrune::fp::host
