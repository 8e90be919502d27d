#include "KestruneFileProvider/MetadataStore.h"

#include "platform/files/PrivateFiles.h"

#include "KestruneFileProvider/Item.h"

#include "access/ServerRecords.h"
#include "base/Error.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "platform/log/Log.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace kestrune {
namespace {

// The statements of the database file's format. Other programs read this file, so their text is fixed.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS items(\n"
    "  id TEXT PRIMARY KEY, share TEXT NOT NULL COLLATE NOCASE, path TEXT NOT NULL COLLATE NOCASE,\n"
    "  parent TEXT NOT NULL, name TEXT NOT NULL, isFolder INTEGER NOT NULL, size INTEGER NOT NULL, mtime "
    "REAL "
    "NOT NULL,\n"
    "  UNIQUE(share, path))",
    "CREATE INDEX IF NOT EXISTS items_parent ON items(parent)",
    "CREATE TABLE IF NOT EXISTS folders(id TEXT PRIMARY KEY, lastEnumerated REAL NOT NULL)",
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
};

constexpr const char* kSelectById =
    "SELECT id, share, path, parent, name, isFolder, size, mtime FROM items WHERE id = ?";
constexpr const char* kSelectByPath =
    "SELECT id, share, path, parent, name, isFolder, size, mtime FROM items WHERE share = ? AND path = ?";
constexpr const char* kSelectChildren =
    "SELECT id, share, path, parent, name, isFolder, size, mtime FROM items WHERE parent = ?";
constexpr const char* kUpsertUpdate =
    "UPDATE items SET parent=?, name=?, isFolder=?, size=?, mtime=? WHERE id=?";
constexpr const char* kInsert =
    "INSERT INTO items(id, share, path, parent, name, isFolder, size, mtime) VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kSelectBelow =
    "SELECT id FROM items WHERE share = ? AND path LIKE ? ESCAPE '\\' AND id <> ?";
constexpr const char* kDeleteBelow =
    "DELETE FROM items WHERE share = ? AND path LIKE ? ESCAPE '\\' AND id <> ?";
constexpr const char* kDeleteOrphanFolders = "DELETE FROM folders WHERE id NOT IN (SELECT id FROM items)";
constexpr const char* kDeleteItem = "DELETE FROM items WHERE id = ?";
constexpr const char* kDeleteFolder = "DELETE FROM folders WHERE id = ?";
constexpr const char* kReconcileUpdate =
    "UPDATE items SET name=?, isFolder=?, size=?, mtime=?, path=? WHERE id=?";
constexpr const char* kSetMtime = "UPDATE items SET mtime=? WHERE id=?";
constexpr const char* kSelectMoved = "SELECT id, path FROM items WHERE share = ? AND path LIKE ? ESCAPE '\\'";
constexpr const char* kSetPath = "UPDATE items SET path=? WHERE id=?";
constexpr const char* kMove = "UPDATE items SET parent=?, path=?, name=? WHERE id=?";
constexpr const char* kSetSizeAndMtime = "UPDATE items SET size=?, mtime=? WHERE id=?";
constexpr const char* kMarkEnumerated = "INSERT OR REPLACE INTO folders(id, lastEnumerated) VALUES(?, ?)";
constexpr const char* kRecentFolders =
    "SELECT id FROM folders WHERE lastEnumerated > ? ORDER BY lastEnumerated DESC LIMIT ?";
constexpr const char* kSelectAnchor = "SELECT value FROM meta WHERE key='anchor'";
constexpr const char* kStoreAnchor = "INSERT OR REPLACE INTO meta(key, value) VALUES('anchor', ?)";

QByteArrayView columnBytes(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? QByteArrayView(text, sqlite3_column_bytes(statement, column)) : QByteArrayView();
}

QString columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) {
        return {};
    }
    return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
}

ItemRow readRow(sqlite3_stmt* statement) {
    ItemRow row;
    row.id = columnText(statement, 0);
    row.share = columnText(statement, 1);
    row.path = columnText(statement, 2);
    row.parent = columnText(statement, 3);
    row.name = columnText(statement, 4);
    row.isFolder = sqlite3_column_int64(statement, 5) != 0;
    row.size = sqlite3_column_int64(statement, 6);
    row.mtime = sqlite3_column_double(statement, 7);
    return row;
}

// A LIKE pattern matching every path that starts with `prefix` literally: the escape character itself first,
// then the two wildcards.
QString likePrefix(QString prefix) {
    prefix.replace(u'\\', QStringLiteral("\\\\"));
    prefix.replace(u'%', QStringLiteral("\\%"));
    prefix.replace(u'_', QStringLiteral("\\_"));
    return prefix + u'%';
}

// Identity of a row within its parent for reconciliation: share and path without regard to letter case.
QString reconcileKey(const QString& share, const QString& path) {
    return share.toLower() + QChar(0x1F) + path.toLower();
}

// Whether a stored child already says what its listed entry says. NaN never compares equal, so a NaN on
// either side counts as a change.
bool sameAsListed(const ItemRow& row, const ListingEntry& entry) {
    return row.name == entry.name && row.isFolder == entry.isFolder && row.size == entry.size &&
           row.mtime == entry.mtime;
}

// The anchor as stored: a decimal integer with an optional sign, nothing else; anything else reads as 1.
qint64 parseAnchor(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size()) {
        return 1;
    }
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') {
            return 1;
        }
        const int digit = c - u'0';
        // Accumulate toward the sign so that the most negative value still fits.
        if (__builtin_mul_overflow(value, 10, &value) ||
            (negative ? __builtin_sub_overflow(value, digit, &value)
                      : __builtin_add_overflow(value, digit, &value))) {
            return 1;
        }
    }
    return value;
}

// Whole seconds since 1970, halves away from zero, computed on the exact milliseconds.
double wholeSeconds(const QDateTime& time) {
    if (!time.isValid()) {
        return 0;
    }
    const qint64 ms = time.toMSecsSinceEpoch();
    qint64 seconds = ms / 1000;
    const qint64 rest = ms % 1000;
    if (rest >= 500) {
        ++seconds;
    } else if (rest <= -500) {
        --seconds;
    }
    return double(seconds);
}

}  // namespace

QString newItemIdentifier() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

MetadataStore::MetadataStore(const QString& directory, const Clock& clock) : clock_(clock) {
    platform::makePrivateFolder(directory);
    const QString path = directory + QStringLiteral("/metadata.sqlite");
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    try {
        const MutexLock locker(lock_);
        db_ = std::make_unique<sqlite::Database>(path, flags, ErrorDomain::kMetadataStore,
                                                 QStringLiteral("Metadaten-Datenbank"));
    } catch (const Error&) {
        throw Error(ErrorDomain::kMetadataStore, 1, QStringLiteral("SQLite nicht zu öffnen"));
    }
    Guard guard(*this);
    run("PRAGMA journal_mode=WAL");
    // The mirror holds nothing a change pass cannot fetch again (unsent edits have their own journal, kept
    // with full syncs). In WAL mode NORMAL still survives a crash of the process; only a power loss may take
    // the last commits, and it saves the two fsyncs every listing's transaction would otherwise cost.
    run("PRAGMA synchronous=NORMAL");
    // A folder's rows lie together and the kernel's page cache holds the file anyway: a small cache of our
    // own costs a read call now and then instead of 2 MB in every drive.
    run("PRAGMA cache_size=-256");
    for (const char* statement : kSchema) {
        run(statement);
    }
    // SQLite gives the log and index files the database's mode; files left by an older build are tightened.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        platform::makePrivateFile(path + QLatin1String(suffix));
    }
}

MetadataStore::~MetadataStore() {
    // The cached statements are finalized before the connection closes (sqlite::Database): a close with
    // statements still prepared is refused and leaves the connection open.
    const MutexLock locker(lock_);
    db_.reset();
}

MetadataStore::Guard::Guard(MetadataStore& store) : store_(store) {
    if (store_.owner_.load() == std::this_thread::get_id()) {
        qFatal("MetadataStore: the store lock was taken again by the thread that holds it");
    }
    store_.lock_.lock();
    store_.owner_.store(std::this_thread::get_id());
}

MetadataStore::Guard::~Guard() {
    store_.owner_.store(std::thread::id());
    store_.lock_.unlock();
}

void MetadataStore::assertLocked() const {
    Q_ASSERT_X(owner_.load() == std::this_thread::get_id(), "MetadataStore",
               "caller must hold the store lock");
}

// Preparing a statement costs more than running one of these small ones, and a reconciliation of a large
// folder runs the same few statements once per entry. So each statement text is prepared once and kept
// (sqlite::Database::cached), reset after every use (which also ends its read of the database). Every failure
// is thrown as an Error of the store's domain; inTransaction rolls its transaction back.
// A row handler must not run statements itself: its own statement is still in use while it runs.
void MetadataStore::run(const char* sql, const QList<Value>& arguments, const RowHandler& rowHandler) {
    sqlite::Statement& statement = db_->cached(sql);
    int position = 1;
    for (const Value& argument : arguments) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, QString>) {
                    statement.bind(position, value);
                } else if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, int>) {
                    statement.bind(position, qint64(value));
                } else if constexpr (std::is_same_v<T, bool>) {
                    statement.bind(position, qint64(value ? 1 : 0));
                } else if constexpr (std::is_same_v<T, double>) {
                    statement.bind(position, value);
                } else {
                    statement.bindNull(position);
                }
            },
            argument);
        ++position;
    }
    // Reset on every way out, a failing step or row handler included: a statement left mid-way holds a read
    // of the database.
    struct Reset {
        sqlite::Statement& statement;
        ~Reset() { statement.reset(); }
    } reset{statement};
    while (statement.step()) {
        if (rowHandler) {
            rowHandler(statement.raw());
        }
    }
}

QList<ItemRow> MetadataStore::rows(const char* sql, const QList<Value>& arguments) {
    QList<ItemRow> result;
    run(sql, arguments, [&](sqlite3_stmt* statement) { result.append(readRow(statement)); });
    return result;
}

void MetadataStore::begin() {
    run("BEGIN IMMEDIATE");
}
void MetadataStore::commit() {
    run("COMMIT");
}
void MetadataStore::rollback() noexcept {
    // After some failures (a full disk, an I/O error) SQLite has rolled back already.
    if (sqlite3_get_autocommit(db_->raw()) == 0) {
        sqlite3_exec(db_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

std::optional<ItemRow> MetadataStore::item(const QString& id) {
    assertLocked();
    const QList<ItemRow> found = rows(kSelectById, {id});
    if (found.isEmpty()) {
        return std::nullopt;
    }
    return found.first();
}

std::optional<ItemRow> MetadataStore::item(const QString& share, const QString& path) {
    assertLocked();
    const QList<ItemRow> found = rows(kSelectByPath, {share, path});
    if (found.isEmpty()) {
        return std::nullopt;
    }
    return found.first();
}

QList<ItemRow> MetadataStore::children(const QString& parent) {
    Guard guard(*this);
    return rows(kSelectChildren, {parent});
}

ItemRow MetadataStore::upsert(const QString& share, const QString& path, const QString& parent,
                              const QString& name, bool isFolder, qint64 size, double mtime,
                              const MakeId& makeId) {
    assertLocked();
    if (const std::optional<ItemRow> found = item(share, path)) {
        run(kUpsertUpdate, {parent, name, isFolder, size, mtime, found->id});
        return ItemRow{found->id, share, path, parent, name, isFolder, size, mtime};
    }
    const QString id = makeId(ListingEntry{name, path, isFolder, size, mtime, share});
    run(kInsert, {id, share, path, parent, name, isFolder, size, mtime});
    return ItemRow{id, share, path, parent, name, isFolder, size, mtime};
}

QStringList MetadataStore::removeBelow(const ItemRow& row) {
    QStringList removed;
    if (!row.isFolder && !row.path.isEmpty()) {
        return removed;
    }
    const QString pattern = likePrefix(row.path.isEmpty() ? QString() : row.path + u'/');
    run(kSelectBelow, {row.share, pattern, row.id},
        [&](sqlite3_stmt* statement) { removed.append(columnText(statement, 0)); });
    run(kDeleteBelow, {row.share, pattern, row.id});
    run(kDeleteOrphanFolders);
    return removed;
}

QStringList MetadataStore::removeSubtree(const ItemRow& row) {
    assertLocked();
    QStringList removed{row.id};
    removed += removeBelow(row);
    run(kDeleteItem, {row.id});
    run(kDeleteFolder, {row.id});
    return removed;
}

Reconciliation MetadataStore::reconcile(const QString& parent, const QList<ListingEntry>& entries,
                                        const MakeId& makeId) {
    assertLocked();
    FolderPlan planned;
    planned.folder_.id = parent;
    planned.entries_ = entries;
    plan(planned);
    return apply(planned, makeId);
}

StoreStamp MetadataStore::stamp() {
    StoreStamp result{sqlite3_total_changes64(db_->raw()), 0};
    run("PRAGMA data_version", {},
        [&](sqlite3_stmt* statement) { result.dataVersion = sqlite3_column_int64(statement, 0); });
    return result;
}

void MetadataStore::plan(FolderPlan& planned) {
    planned.steps_.clear();
    planned.removals_.clear();
    planned.confined_ = true;
    if (!planQuickly(planned)) {
        planByRows(planned);
    }
}

// The straightforward comparison: every stored child becomes a row, keyed by its share and path.
void MetadataStore::planByRows(FolderPlan& planned) {
    QHash<QString, ItemRow> existing;
    existing.reserve(planned.entries_.size());
    run(kSelectChildren, {planned.folder_.id}, [&](sqlite3_stmt* statement) {
        ItemRow child = readRow(statement);
        QString key = reconcileKey(child.share, child.path);
        existing.insert(std::move(key), std::move(child));
    });
    QSet<QString> seen;
    seen.reserve(planned.entries_.size());
    for (qsizetype i = 0; i < planned.entries_.size(); ++i) {
        const ListingEntry& entry = planned.entries_.at(i);
        const QString key = reconcileKey(entry.share, entry.path);
        seen.insert(key);
        const auto found = existing.constFind(key);
        if (found == existing.constEnd()) {
            planned.steps_.push_back({i, std::nullopt});
        } else if (!sameAsListed(*found, entry)) {
            planned.confined_ = planned.confined_ && found->isFolder == entry.isFolder;
            planned.steps_.push_back({i, *found});
        }
    }
    for (auto it = existing.cbegin(); it != existing.cend(); ++it) {
        if (!seen.contains(it.key())) {
            planned.removals_.append(it.value());
            planned.confined_ = false;
        }
    }
}

// The same comparison for the usual case, where every listed key and every stored key occurs once: only the
// children that differ become rows, and a child stored at its folder's path under its own name (as every
// listed one is) is keyed by its name alone. Returns false, having planned nothing, where a key repeats.
bool MetadataStore::planQuickly(FolderPlan& planned) {
    const QList<ListingEntry>& entries = planned.entries_;
    QHash<QString, qsizetype> listed;
    listed.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ListingEntry& entry = entries.at(i);
        listed.insert(reconcileKey(entry.share, entry.path), i);
        if (listed.size() != i + 1) {
            return false;
        }
    }
    const ItemRow& folder = planned.folder_;
    const QByteArray share = folder.share.toUtf8();
    const QByteArray prefix = folder.path.isEmpty() ? QByteArray() : folder.path.toUtf8() + '/';
    const QString keyPrefix =
        reconcileKey(folder.share, folder.path.isEmpty() ? QString() : folder.path + u'/');
    std::vector<std::optional<ItemRow>> matched(std::size_t(entries.size()));
    std::vector<bool> found(std::size_t(entries.size()), false);
    QList<ItemRow> unmatched;
    bool repeated = false;
    run(kSelectChildren, {folder.id}, [&](sqlite3_stmt* statement) {
        const QByteArrayView rowShare = columnBytes(statement, 1);
        const QByteArrayView rowPath = columnBytes(statement, 2);
        const QByteArrayView rowName = columnBytes(statement, 4);
        const QString name = QString::fromUtf8(rowName);
        const bool atItsName = rowShare == share && rowPath.size() == prefix.size() + rowName.size() &&
                               rowPath.startsWith(prefix) && rowPath.endsWith(rowName);
        const QString key = atItsName ? keyPrefix + name.toLower()
                                      : reconcileKey(QString::fromUtf8(rowShare), QString::fromUtf8(rowPath));
        const auto at = listed.constFind(key);
        if (at == listed.constEnd()) {
            unmatched.append(readRow(statement));
            return;
        }
        const auto index = std::size_t(*at);
        if (found[index]) {
            repeated = true;
            return;
        }
        found[index] = true;
        const ListingEntry& entry = entries.at(*at);
        // sameAsListed, on the columns: only a child that differs is read as a row.
        if (name != entry.name || (sqlite3_column_int64(statement, 5) != 0) != entry.isFolder ||
            sqlite3_column_int64(statement, 6) != entry.size ||
            sqlite3_column_double(statement, 7) != entry.mtime) {
            matched[index] = readRow(statement);
        }
    });
    if (repeated) {
        return false;
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const auto index = std::size_t(i);
        if (!found[index]) {
            planned.steps_.push_back({i, std::nullopt});
        } else if (matched[index]) {
            planned.confined_ = planned.confined_ && matched[index]->isFolder == entries.at(i).isFolder;
            planned.steps_.push_back({i, std::move(matched[index])});
        }
    }
    planned.removals_ = std::move(unmatched);
    planned.confined_ = planned.confined_ && planned.removals_.isEmpty();
    return true;
}

Reconciliation MetadataStore::apply(FolderPlan& planned, const MakeId& makeId) {
    const QString& parent = planned.folder_.id;
    Reconciliation result;
    for (const FolderPlan::Step& step : planned.steps_) {
        const ListingEntry& entry = planned.entries_.at(step.entry);
        if (!step.row) {
            // A row at that path under another parent is taken over (upsert), which that parent's plan
            // cannot know about.
            if (item(entry.share, entry.path)) {
                planned.confined_ = false;
            }
            result.changed.append(upsert(entry.share, entry.path, parent, entry.name, entry.isFolder,
                                         entry.size, entry.mtime, makeId));
            continue;
        }
        const ItemRow& row = *step.row;
        if (row.isFolder != entry.isFolder) {
            // The identifier stays, but nothing that lay below the former folder can still exist.
            removeBelow(row);
            run(kDeleteFolder, {row.id});
        }
        run(kReconcileUpdate, {entry.name, entry.isFolder, entry.size, entry.mtime, entry.path, row.id});
        result.changed.append(ItemRow{row.id, entry.share, entry.path, parent, entry.name, entry.isFolder,
                                      entry.size, entry.mtime});
    }
    for (const ItemRow& row : planned.removals_) {
        result.removed += removeSubtree(row);
    }
    return result;
}

Reconciliation MetadataStore::reconcileShares(const QList<RemoteShare>& shares) {
    QList<ListingEntry> entries;
    entries.reserve(shares.size());
    for (const RemoteShare& share : shares) {
        entries.append(ListingEntry{share.name, QString(), true, 0, 0, share.name});
    }
    return inTransaction([&] {
        return reconcile(fp::kRootContainerItemIdentifier, entries,
                         [](const ListingEntry& entry) { return shareIdentifier(entry.share); });
    });
}

quint64 MetadataStore::writeGeneration() {
    Guard guard(*this);
    return generation_;
}

void MetadataStore::noteLocalChange(const QStringList& folderIds) {
    constexpr qsizetype kRemembered = 4096;
    Guard guard(*this);
    ++generation_;
    if (changedAt_.size() + folderIds.size() > kRemembered) {
        changedAt_.clear();
        forgottenBelow_ = generation_;
    }
    for (const QString& id : folderIds) {
        changedAt_.insert(id, generation_);
    }
}

bool MetadataStore::unchangedSince(const ItemRow& folder, quint64 askedAt) {
    assertLocked();
    if (askedAt < forgottenBelow_) {
        return false;
    }
    const auto changed = changedAt_.constFind(folder.id);
    if (changed != changedAt_.constEnd() && *changed > askedAt) {
        return false;
    }
    const std::optional<ItemRow> current = item(folder.id);
    // The share column ignores letter case (the server may respell a share's name); paths compare exactly.
    return current && current->share.compare(folder.share, Qt::CaseInsensitive) == 0 &&
           current->path == folder.path;
}

QList<ListingEntry> MetadataStore::entriesOf(const ItemRow& folder, const QList<RemoteEntry>& records) {
    QList<ListingEntry> entries;
    entries.reserve(records.size());
    for (const RemoteEntry& record : records) {
        const QString path = folder.path.isEmpty() ? record.name : folder.path + u'/' + record.name;
        entries.append(ListingEntry{record.name, path, record.type == QLatin1String("folder"), record.size,
                                    wholeSeconds(record.modified), folder.share});
    }
    return entries;
}

FolderPlan MetadataStore::planFolder(const ItemRow& folder, const QList<RemoteEntry>& records) {
    FolderPlan planned;
    planned.folder_ = folder;
    planned.entries_ = entriesOf(folder, records);
    Guard guard(*this);
    plan(planned);
    planned.madeAt_ = stamp();
    return planned;
}

Reconciliation MetadataStore::reconcileFolder(const ItemRow& folder, const QList<RemoteEntry>& records,
                                              std::optional<quint64> askedAt) {
    FolderPlan planned;
    planned.folder_ = folder;
    planned.entries_ = entriesOf(folder, records);
    return reconcileFolder(planned, askedAt);
}

Reconciliation MetadataStore::reconcileFolder(FolderPlan& planned, std::optional<quint64> askedAt) {
    return inTransaction([&] {
        assertLocked();  // for the analysis, which does not see into the body
        const ItemRow& folder = planned.folder_;
        if (askedAt && !unchangedSince(folder, *askedAt)) {
            return Reconciliation{};
        }
        // A plan made earlier holds only while no row has changed since; one made here needs no stamp, as
        // nothing is carried over from it.
        if (!planned.madeAt_) {
            plan(planned);
        } else if (const StoreStamp now = stamp(); *planned.madeAt_ != now) {
            plan(planned);
            planned.madeAt_ = now;
        }
        Reconciliation result = apply(planned, [](const ListingEntry&) { return newItemIdentifier(); });
        // A share root's row shows its newest child's time (not reported as a change).
        if (folder.path.isEmpty() && !planned.entries_.isEmpty()) {
            const double newest = std::max_element(planned.entries_.cbegin(), planned.entries_.cend(),
                                                   [](const ListingEntry& a, const ListingEntry& b) {
                                                       return a.mtime < b.mtime;
                                                   })
                                      ->mtime;
            if (folder.mtime != newest) {
                run(kSetMtime, {newest, folder.id});
            }
        }
        planned.leftAt_ = planned.madeAt_ && planned.confined_ ? std::optional(stamp()) : std::nullopt;
        return result;
    });
}

void MetadataStore::carryOver(const FolderPlan& applied, FolderPlan& later) {
    if (applied.leftAt_ && later.madeAt_ == applied.madeAt_ && later.folder_.id != applied.folder_.id) {
        later.madeAt_ = applied.leftAt_;
    }
}

void MetadataStore::move(const QString& id, const QString& parent, const QString& path, const QString& name) {
    inTransaction([&] {
        assertLocked();
        const std::optional<ItemRow> row = item(id);
        if (!row) {
            return;
        }
        if (const std::optional<ItemRow> occupant = item(row->share, path); occupant && occupant->id != id) {
            removeSubtree(*occupant);
        }
        if (row->isFolder) {
            const QString oldPrefix = row->path + u'/';
            QList<std::pair<QString, QString>> descendants;
            run(kSelectMoved, {row->share, likePrefix(oldPrefix)}, [&](sqlite3_stmt* statement) {
                descendants.append({columnText(statement, 0), columnText(statement, 1)});
            });
            for (const auto& [childId, childPath] : descendants) {
                run(kSetPath, {path + u'/' + childPath.mid(oldPrefix.size()), childId});
            }
        }
        run(kMove, {parent, path, name, id});
    });
}

void MetadataStore::updateSizeAndMtime(const QString& id, qint64 size, double mtime) {
    Guard guard(*this);
    run(kSetSizeAndMtime, {size, mtime, id});
}

void MetadataStore::markEnumerated(const QString& id) {
    assertLocked();
    run(kMarkEnumerated, {id, clock_.now()});
}

QList<ItemRow> MetadataStore::recentFolders(int limit, double maxAge) {
    Guard guard(*this);
    QStringList ids;
    run(kRecentFolders, {clock_.now() - maxAge, limit},
        [&](sqlite3_stmt* statement) { ids.append(columnText(statement, 0)); });
    QList<ItemRow> result;
    for (const QString& id : ids) {
        if (std::optional<ItemRow> row = item(id)) {
            result.append(std::move(*row));
        }
    }
    return result;
}

qint64 MetadataStore::readAnchor() {
    std::optional<QString> text;
    run(kSelectAnchor, {}, [&](sqlite3_stmt* statement) { text = columnText(statement, 0); });
    return text ? parseAnchor(*text) : 1;
}

qint64 MetadataStore::currentAnchor() {
    Guard guard(*this);
    return readAnchor();
}

qint64 MetadataStore::bumpAnchor() {
    return inTransaction([&] {
        assertLocked();
        const qint64 current = readAnchor();
        // A counter already at the top stays there rather than wrapping to a value the system has seen.
        const qint64 next = current == std::numeric_limits<qint64>::max() ? current : current + 1;
        run(kStoreAnchor, {QString::number(next)});
        return next;
    });
}

qint64 MetadataStore::totalChanges() {
    Guard guard(*this);
    return sqlite3_total_changes64(db_->raw());
}

}  // namespace kestrune
