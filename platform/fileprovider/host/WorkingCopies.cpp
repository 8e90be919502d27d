/*
 * Holds the unsent edits in an SQLite journal and mirrors them in edits_, with the time each is to
 * be sent in dueAt_ and one timer set to the earliest of these. An edit enters through record,
 * gets a time from schedule, and is handed to due_ when that time comes. The uploader then reports
 * started, and after it finish, failed or succeededStale. The journal is written before the memory
 * in record and in the changes to single fields, so that a failed write leaves both as they were.
 * The kept table holds modes and times by item identifier in the same way.
 */
#include "platform/fileprovider/host/WorkingCopies.h"

#include "platform/fileprovider/host/detail/JournalStatement.h"

#include "platform/fileprovider/protocol/UnsentEditsJournal.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>

namespace kestrune::fp::host {

WorkingCopies::WorkingCopies(const QString& journalPath, Due due, int settleMs, QObject* parent)
    : QObject(parent), due_(std::move(due)), settleMs_(settleMs) {
    // Due times are milliseconds on this clock, so a change of the wall clock does not move them.
    // They are not journaled: edits loaded below have no due time until they are scheduled.
    monotonic_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (paused_) {
            return;  // what is due stays due until the uploads are resumed
        }
        const qint64 now = monotonic_.elapsed();
        // The keys are collected and taken out of dueAt_ before any callback runs, because due_
        // may schedule or finish edits and so change the map.
        std::vector<qint64> ready;
        for (const auto& [key, at] : dueAt_) {
            if (at <= now) {
                ready.push_back(key);
            }
        }
        for (const qint64 key : ready) {
            dueAt_.erase(key);
        }
        arm();
        for (const qint64 key : ready) {
            // An earlier callback in this loop may have dropped the edit.
            if (edits_.count(key)) {
                due_(key);
            }
        }
    });

    // With NOMUTEX SQLite does no locking of its own for this connection, so it must not be used
    // from two threads at once.
    db_ = detail::openJournal(journalPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    try {
        // Every row is on disk (file and folder) before the call that wrote it returns.
        db_->exec("PRAGMA journal_mode=DELETE");
        db_->exec("PRAGMA synchronous=FULL");
        for (const char* table : kUnsentEditsTables) {
            db_->exec(table);
        }
        {
            // Creating a table that exists does not add columns to it, so a journal without the
            // mode column gets it here. This has to come before the queries on edits below, which
            // read it.
            bool hasMode = false;
            sqlite::Statement columns = db_->prepare("SELECT name FROM pragma_table_info('edits')");
            while (columns.step()) {
                hasMode = hasMode || columns.text(0) == QLatin1String("mode");
            }
            if (!hasMode) {
                db_->exec(kUnsentEditsModeColumn);
            }
        }
        platform::makePrivateFile(journalPath);
        loadMoves();
        {
            sqlite::Statement rows = db_->prepare("SELECT identifier, version, mtime, mode FROM kept");
            while (rows.step()) {
                kept_[rows.text(0)] = Kept{rows.blob(1), rows.integer(2), int(rows.integer(3))};
            }
        }
        // Rows to go are collected and deleted after the query has been read to its end, not while
        // it is stepping through the same table.
        std::vector<qint64> dropped;
        sqlite::Statement rows = db_->prepare(
            "SELECT key, identifier, parent, name, base, copy, size, mtime, mode FROM edits ORDER BY key");
        while (rows.step()) {
            Edit edit;
            edit.key = rows.integer(0);
            // A NULL identifier is a file the server does not know yet; in memory that is an empty
            // string.
            edit.identifier = rows.isNull(1) ? QString() : rows.text(1);
            edit.parentIdentifier = rows.text(2);
            edit.name = rows.text(3);
            edit.baseVersion = rows.blob(4);
            edit.copyPath = rows.text(5);
            edit.size = rows.integer(6);
            edit.mtimeNs = rows.integer(7);
            edit.mode = int(rows.integer(8));
            if (!QFileInfo::exists(edit.copyPath)) {
                // Copies go only after their row (sent or dropped); a journal from before that rule may
                // still name one. Nothing is left to send: the row goes too.
                log::error("Ungesendete Änderung ohne Arbeitskopie übergangen: %s",
                           qUtf8Printable(edit.name));
                dropped.push_back(edit.key);
                continue;
            }
            // The size in the row may be out of date, because record does not write a row when
            // nothing but the size has changed.
            edit.size = QFileInfo(edit.copyPath).size();
            // Rows come in key order, the order they were first written: a later one of the same file is
            // the newer edit (journals from before one row per file was kept may hold several).
            for (const qint64 older : supersededBy(edit, edit.key)) {
                log::info("Ältere ungesendete Änderung ersetzt: %s", qUtf8Printable(edit.name));
                dropped.push_back(older);
                if (edits_[older].copyPath != edit.copyPath) {
                    QFile::remove(edits_[older].copyPath);
                }
                edits_.erase(older);
            }
            edits_[edit.key] = edit;
            // New keys start above every loaded one: after rows 3 and 7 the next key is at least
            // 8.
            nextKey_ = std::max(nextKey_, edit.key + 1);
        }
        for (const qint64 key : dropped) {
            deleteRow(key);
        }
    } catch (...) {
        db_.reset();
        throw;
    }
}

WorkingCopies::~WorkingCopies() = default;

// Lists the current copy of each edit; replaced copies waiting in retired are not included.
std::vector<QString> WorkingCopies::copyPaths() const {
    std::vector<QString> paths;
    for (const auto& [key, edit] : edits_) {
        paths.push_back(edit.copyPath);
    }
    return paths;
}

// An inode of 0 means that no node has taken the edit yet. The pointers lead into edits_ and end
// when their edit is erased.
std::vector<WorkingCopies::Edit*> WorkingCopies::unattached() {
    std::vector<Edit*> result;
    for (auto& [key, edit] : edits_) {
        if (edit.ino == 0) {
            result.push_back(&edit);
        }
    }
    return result;
}

WorkingCopies::Edit* WorkingCopies::find(qint64 key) {
    auto it = edits_.find(key);
    return it == edits_.end() ? nullptr : &it->second;
}

// Must not be asked for inode 0, which would match any unattached edit; record tests for that
// first.
WorkingCopies::Edit* WorkingCopies::forInode(Inode ino) {
    for (auto& [key, edit] : edits_) {
        if (edit.ino == ino) {
            return &edit;
        }
    }
    return nullptr;
}

// An empty identifier finds nothing, as it would otherwise match every file that is new to the
// server.
WorkingCopies::Edit* WorkingCopies::unattachedFor(const QString& identifier) {
    for (auto& [key, edit] : edits_) {
        if (edit.ino == 0 && !identifier.isEmpty() && edit.identifier == identifier) {
            return &edit;
        }
    }
    return nullptr;
}

WorkingCopies::Edit* WorkingCopies::unattachedNew(const QString& parentIdentifier, const QString& name) {
    for (auto& [key, edit] : edits_) {
        if (edit.ino == 0 && edit.identifier.isEmpty() && edit.parentIdentifier == parentIdentifier &&
            edit.name == name) {
            return &edit;
        }
    }
    return nullptr;
}

// Writes the edit under the key its inode already has, or under a new one, and removes older edits
// of the same file. The row is written first; if that throws, edits_ and nextKey_ are unchanged.
qint64 WorkingCopies::record(const Edit& edit) {
    Edit* existing = edit.ino ? forInode(edit.ino) : nullptr;
    // A repeated write to the same copy with the same time ends here without touching the disk.
    if (existing && existing->identifier == edit.identifier &&
        existing->parentIdentifier == edit.parentIdentifier && existing->name == edit.name &&
        existing->baseVersion == edit.baseVersion && existing->copyPath == edit.copyPath &&
        existing->mtimeNs == edit.mtimeNs && existing->mode == edit.mode) {
        existing->size = edit.size;  // the size is read from the copy at replay
        return existing->key;
    }
    const std::vector<qint64> superseded = supersededBy(edit, existing ? existing->key : 0);
    const bool together = !superseded.empty();  // the older rows leave with the write of this one
    // When older rows go too, this runs in a transaction, so a kill leaves either the old rows or
    // the new one, never none. A single insert is atomic by itself.
    const auto write = [&] {
        for (const qint64 older : superseded) {
            deleteRow(older);
        }
        sqlite::Statement statement = db_->prepare(
            "INSERT OR REPLACE INTO edits (key, identifier, parent, name, base, copy, size, mtime, mode)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Keys are never used twice in one run: SQLite would give a new row the key of the row it just
        // deleted, and an upload still running under that key would then finish the new edit as its own.
        statement.bind(1, existing ? existing->key : nextKey_);
        if (edit.identifier.isEmpty()) {
            statement.bindNull(2);
        } else {
            statement.bind(2, edit.identifier);
        }
        statement.bind(3, edit.parentIdentifier);
        statement.bind(4, edit.name);
        statement.bind(5, edit.baseVersion);
        statement.bind(6, edit.copyPath);
        statement.bind(7, edit.size);
        statement.bind(8, edit.mtimeNs);
        statement.bind(9, qint64(edit.mode));
        statement.step();
    };
    if (together) {
        db_->transaction(write);
    } else {
        write();
    }
    // The counter moves on only after the row is written: with nextKey_ at 5 the row gets 5 and
    // the next new edit 6.
    const qint64 key = existing ? existing->key : nextKey_++;
    for (const qint64 older : superseded) {
        // A running upload of the older contents ends on its own (the newer one waits for it); its copy
        // stays until the next start clears the folder. A node's copy belongs to the contents cache.
        Edit& gone = edits_[older];
        if (!gone.running && gone.ino == 0 && gone.copyPath != edit.copyPath) {
            QFile::remove(gone.copyPath);
        }
        removeRetired(gone);
        edits_.erase(older);
        dueAt_.erase(older);
    }
    Edit& stored = edits_[key];
    // The caller's edit knows nothing of the upload, so its state is saved before the assignment
    // overwrites it and is put back after.
    const Edit previous = stored;
    stored = edit;
    stored.key = key;
    stored.lastError = previous.lastError;
    stored.failures = previous.failures;
    stored.running = previous.running;
    stored.progress = previous.progress;
    stored.retired = previous.retired;
    if (existing && !previous.copyPath.isEmpty() && previous.copyPath != edit.copyPath) {
        // The journal names the new copy now; the old one goes once no upload reads it.
        stored.retired.push_back(previous.copyPath);
        if (!stored.running) {
            removeRetired(stored);
        }
    }
    emit changed();
    return key;
}

// Two files with different identifiers are different even at the same place. If either has none,
// parent and name decide: a new file "a" matches a known "a" in the same folder.
bool WorkingCopies::sameFile(const Edit& a, const Edit& b) {
    if (!a.identifier.isEmpty() && a.identifier == b.identifier) {
        return true;
    }
    // A file the server does not know yet has only its place.
    return (a.identifier.isEmpty() || b.identifier.isEmpty()) && a.parentIdentifier == b.parentIdentifier &&
           a.name == b.name;
}

// The edit being written is left out through except, so that it does not supersede itself. record
// passes 0 when there is no such edit yet.
std::vector<qint64> WorkingCopies::supersededBy(const Edit& edit, qint64 except) const {
    std::vector<qint64> keys;
    for (const auto& [key, other] : edits_) {
        if (key != except && sameFile(edit, other)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// A failed write is logged and the identifier then stays in memory too, so the journal and edits_
// still agree.
void WorkingCopies::forgetIdentifier(qint64 key) {
    Edit* edit = find(key);
    if (!edit) {
        return;
    }
    try {
        sqlite::Statement statement = db_->prepare("UPDATE edits SET identifier = NULL WHERE key = ?");
        statement.bind(1, key);
        statement.step();
    } catch (const Error& error) {
        log::error("%s", qUtf8Printable(error.description()));
        return;
    }
    edit->identifier.clear();
}

// Turns the edit into one for a new file: no identifier, no base version, another name. Unlike in
// forgetIdentifier, a journal error goes to the caller, before anything in memory has changed.
void WorkingCopies::renameAsNew(qint64 key, const QString& name) {
    Edit* edit = find(key);
    if (!edit) {
        return;
    }
    sqlite::Statement statement =
        db_->prepare("UPDATE edits SET identifier = NULL, name = ?, base = ? WHERE key = ?");
    statement.bind(1, name);
    statement.bind(2, QByteArray());
    statement.bind(3, key);
    statement.step();
    edit->identifier.clear();
    edit->name = name;
    edit->baseVersion.clear();
    emit changed();
}

// Marking the edit as running without an upload keeps retryAllNow from giving it a due time, and
// inode 0 lets a node take it again later. unpark must follow to have it sent.
void WorkingCopies::park(qint64 key) {
    if (Edit* edit = find(key)) {
        edit->ino = 0;
        edit->running = true;
        dueAt_.erase(key);
    }
}

void WorkingCopies::unpark(qint64 key) {
    if (Edit* edit = find(key)) {
        edit->running = false;
        schedule(key, true);
    }
}

// To be called once no upload reads these files. The edit's current copy is not among them.
void WorkingCopies::removeRetired(Edit& edit) {
    for (const QString& path : edit.retired) {
        QFile::remove(path);
    }
    edit.retired.clear();
}

void WorkingCopies::attach(qint64 key, Inode ino) {
    if (Edit* edit = find(key)) {
        edit->ino = ino;
    }
}

void WorkingCopies::deleteRow(qint64 key) {
    sqlite::Statement statement = db_->prepare("DELETE FROM edits WHERE key = ?");
    statement.bind(1, key);
    statement.step();
}

// An absent value deletes the row. Errors are left to the callers, which change kept_ only after
// the write has succeeded.
void WorkingCopies::writeKept(const QString& identifier, const std::optional<Kept>& kept) {
    if (kept) {
        sqlite::Statement statement = db_->prepare(
            "INSERT OR REPLACE INTO kept (identifier, version, mtime, mode) VALUES (?, ?, ?, ?)");
        statement.bind(1, identifier);
        statement.bind(2, kept->version);
        statement.bind(3, kept->mtimeNs);
        statement.bind(4, qint64(kept->mode));
        statement.step();
    } else {
        sqlite::Statement statement = db_->prepare("DELETE FROM kept WHERE identifier = ?");
        statement.bind(1, identifier);
        statement.step();
    }
}

const WorkingCopies::Kept* WorkingCopies::kept(const QString& identifier) const {
    const auto it = kept_.find(identifier);
    return it == kept_.end() ? nullptr : &it->second;
}

// Nothing is written when the value is already stored, or when there is nothing to remove. That
// saves a synchronous disk write for each unchanged file.
void WorkingCopies::keep(const QString& identifier, const std::optional<Kept>& kept) {
    const auto it = kept_.find(identifier);
    if (identifier.isEmpty() || (!kept && it == kept_.end()) ||
        (kept && it != kept_.end() && it->second.version == kept->version &&
         it->second.mtimeNs == kept->mtimeNs && it->second.mode == kept->mode)) {
        return;
    }
    try {
        writeKept(identifier, kept);
    } catch (const Error& error) {
        log::error("%s", qUtf8Printable(error.description()));
        return;
    }
    if (kept) {
        kept_[identifier] = *kept;
    } else {
        kept_.erase(identifier);
    }
}

// The name and size are taken for the report before dropRow erases the edit. The newest entry
// comes first and the oldest fall off the end.
void WorkingCopies::finish(qint64 key, const QString& keptId, const std::optional<Kept>& kept) {
    if (const Edit* edit = find(key)) {
        finished_.prepend(SyncReport::Finished{edit->name, edit->size, QDateTime::currentMSecsSinceEpoch()});
        while (finished_.size() > SyncReport::kFinishedKept) {
            finished_.removeLast();
        }
    }
    dropRow(key, keptId, kept);
}

void WorkingCopies::dropRow(qint64 key, const QString& keptId, const std::optional<Kept>& kept) {
    const bool keeping = !keptId.isEmpty() && (kept || kept_.count(keptId));
    try {
        // One transaction covers both tables, so a kill cannot leave the edit gone and its mode
        // and time lost with it. Without anything to store or remove for the item, the single
        // delete is enough.
        if (keeping) {
            db_->transaction([&] {
                deleteRow(key);
                writeKept(keptId, kept);
            });
            if (kept) {
                kept_[keptId] = *kept;
            } else {
                kept_.erase(keptId);
            }
        } else {
            deleteRow(key);
        }
    } catch (const Error& error) {
        log::error("%s", qUtf8Printable(error.description()));
    }
    if (Edit* edit = find(key)) {
        removeRetired(*edit);
    }
    edits_.erase(key);
    dueAt_.erase(key);
    emit changed();
}

void WorkingCopies::discard(qint64 key, const char* why) {
    if (const Edit* edit = find(key)) {
        log::info("Ungesendete Änderung verworfen (%s): %s", why, qUtf8Printable(edit->name));
    }
    dropRow(key);
}

// A due time can move forward but not back. With a settle time of 2,000 ms, a call at 10,000 sets
// 12,000; another at 11,000 would give 13,000 and changes nothing, so steady writing cannot put
// off an upload for ever.
void WorkingCopies::schedule(qint64 key, bool now) {
    if (!edits_.count(key)) {
        return;
    }
    const qint64 at = monotonic_.elapsed() + (now ? 0 : settleMs_);
    auto it = dueAt_.find(key);
    if (it != dueAt_.end() && it->second <= at) {
        return;
    }
    dueAt_[key] = at;
    arm();
}

ProgressPtr* WorkingCopies::progressOf(qint64 key) {
    Edit* edit = find(key);
    return edit ? &edit->progress : nullptr;
}

// The due time is removed so that the timer does not start the same edit twice. One set while the
// upload runs stays for afterwards.
void WorkingCopies::started(qint64 key) {
    if (Edit* edit = find(key)) {
        edit->running = true;
        edit->progress.reset();
        dueAt_.erase(key);
        emit changed();
    }
}

// Doubles from one second: 1,000 ms after the first failure, 8,000 after the fourth, 256,000 after
// the ninth, and 300,000 from the tenth on. The clamp keeps the shift small however many failures
// there are.
int WorkingCopies::backoffMs(int failures) {
    const int shift = std::clamp(failures - 1, 0, 9);
    return std::min(1000 << shift, 300'000);
}

// The back-off replaces whatever due time the edit had, even an earlier one. The replaced copies
// can go now that the upload reading them has ended.
void WorkingCopies::failed(qint64 key, const Error& error) {
    Edit* edit = find(key);
    if (!edit) {
        return;
    }
    edit->running = false;
    edit->progress.reset();
    removeRetired(*edit);
    edit->lastError = error.description();
    ++edit->failures;
    dueAt_[key] = monotonic_.elapsed() + backoffMs(edit->failures);
    arm();
    emit changed();
}

// The upload went through but the edit stays, so it is scheduled again after the settle time. Its
// failures are forgotten, and the next back-off starts at one second.
void WorkingCopies::succeededStale(qint64 key) {
    if (Edit* edit = find(key)) {
        edit->running = false;
        edit->progress.reset();
        edit->progress.reset();
        removeRetired(*edit);
        edit->failures = 0;
        edit->lastError.clear();
        schedule(key);
        emit changed();
    }
}

void WorkingCopies::retryAllNow() {
    const qint64 now = monotonic_.elapsed();
    for (auto& [key, at] : dueAt_) {
        at = std::min(at, now);
    }
    // Edits without a due time get one as well, for instance those loaded at the start. Running
    // ones are left out, since they would be sent twice.
    for (const auto& [key, edit] : edits_) {
        if (!edit.running && !dueAt_.count(key)) {
            dueAt_[key] = now;
        }
    }
    arm();
}

// Pausing keeps the due times and only stops the timer through arm; uploads already running are
// not touched.
void WorkingCopies::setPaused(bool paused) {
    if (paused == paused_) {
        return;
    }
    paused_ = paused;
    log::info("%s", paused ? "Hochladen angehalten" : "Hochladen fortgesetzt");
    if (!paused) {
        // Resumed: everything held is sent now, also what was waiting out a back-off.
        const qint64 now = monotonic_.elapsed();
        for (auto& [key, at] : dueAt_) {
            at = std::min(at, now);
        }
    }
    arm();
    emit changed();
}

// Must follow each change to dueAt_ that may bring the earliest time forward. If an entry was
// erased, the timer may fire early; it then finds nothing ready and is set again.
void WorkingCopies::arm() {
    if (dueAt_.empty() || paused_) {
        timer_.stop();
        return;
    }
    qint64 earliest = dueAt_.begin()->second;
    for (const auto& [key, at] : dueAt_) {
        earliest = std::min(earliest, at);
    }
    // An overdue time gives 0, not a negative interval: due at 900 with the clock at 1,000 fires
    // at once.
    timer_.start(int(std::max<qint64>(0, earliest - monotonic_.elapsed())));
}

qint64 WorkingCopies::bytesLeft() const {
    qint64 left = 0;
    for (const auto& [key, edit] : edits_) {
        left += std::max<qint64>(0, edit.size - sentBytes(edit));
    }
    return left;
}

// Scales the progress units to bytes: 25 of 100 units of a 4,000-byte file are 1,000 bytes. An
// edit that is not running or has no total yet counts as 0, which also avoids a division by zero.
qint64 WorkingCopies::sentBytes(const Edit& edit) {
    if (!edit.running || !edit.progress || edit.progress->totalUnitCount() <= 0) {
        return 0;
    }
    const double done =
        double(std::clamp<qint64>(edit.progress->completedUnitCount(), 0, edit.progress->totalUnitCount())) /
        double(edit.progress->totalUnitCount());
    return qint64(done * double(edit.size));
}

SyncReport WorkingCopies::report() const {
    SyncReport report;
    report.pendingUploads = pendingCount();
    report.bytesLeft = bytesLeft();
    report.uploadsPaused = paused_;
    report.finished = finished_;
    for (const auto& [key, edit] : edits_) {
        report.files.append(
            SyncReport::File{edit.name, edit.size, sentBytes(edit), edit.running, edit.lastError});
    }
    return report;
}

}  // namespace kestrune::fp::host
