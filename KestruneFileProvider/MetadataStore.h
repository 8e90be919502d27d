#pragma once

#include "KestruneFileProvider/ItemRow.h"
#include "base/Clock.h"
#include "base/Mutex.h"
#include "base/Sqlite.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune {

struct RemoteShare;
struct RemoteEntry;

// Any thread, not shared. What a reconciliation compares against the stored child rows: one entry of a
// server listing (or of the share list), already turned into the store's terms.
struct ListingEntry {
    QString name;
    QString path;
    bool isFolder = false;
    qint64 size = 0;
    double mtime = 0;
    QString share;

    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// Any thread, not shared. The outcome of a reconciliation: the rows it inserted or changed (as they now
// stand) and the identifiers of the rows it removed, each removed folder before its descendants.
struct Reconciliation {
    QList<ItemRow> changed;
    QStringList removed;
};

// Any thread, not shared. Where the store's rows stood: the rows this connection has changed and the
// database's own change counter (for any other connection's commits). Equal stamps mean no row has changed.
struct StoreStamp {
    qint64 changes = 0;
    qint64 dataVersion = 0;
    friend bool operator==(const StoreStamp&, const StoreStamp&) = default;
};

// Any thread, not shared. A folder's listing compared with its stored children without writing anything:
// what reconcileFolder will change. A change pass makes it while other listings are still on their way and
// folds it in once all have arrived; made at one stamp, it is applied only at that stamp, otherwise the
// listing is compared again.
class FolderPlan {
public:
    // Nothing to change in the folder's children.
    bool isEmpty() const { return steps_.empty() && removals_.isEmpty(); }

private:
    friend class MetadataStore;
    // An entry to insert (no row) or the stored row it changes.
    struct Step {
        qsizetype entry = 0;
        std::optional<ItemRow> row;
    };
    ItemRow folder_;
    QList<ListingEntry> entries_;
    std::vector<Step> steps_;
    QList<ItemRow> removals_;
    // Applying it changes no row but the folder's children and the folder's own mtime: a plan of another
    // folder made at the same stamp stays valid (see carryOver).
    bool confined_ = true;
    std::optional<StoreStamp> madeAt_;
    // Set once applied while confined: the stamp it left behind.
    std::optional<StoreStamp> leftAt_;
};

// Any thread. A fresh item identifier (an upper-case UUID), for an item the store has not seen before.
QString newItemIdentifier();

// Thread-safe. The extension's local mirror of the server's folder tree for one domain, in the SQLite file
// "metadata.sqlite" of the directory it is given. One connection, guarded by `lock_`, the store's only lock:
// every statement runs while it is held and multi-statement changes run inside BEGIN IMMEDIATE … COMMIT while
// it is held. The lock is not re-entrant: operations documented "caller holds the lock" are called only from
// inside withLock/inTransaction bodies, and withLock/inTransaction are never nested (a nested call aborts the
// process instead of deadlocking). Lock order: `lock_` is a leaf — never take another lock while holding it,
// and never hold it across a server request or an await.
class MetadataStore {
public:
    // Mints the identifier of a row that has to be inserted.
    using MakeId = std::function<QString(const ListingEntry&)>;

    // Creates the directory with its parents (a failure there is thrown as the file-system error) and opens
    // or creates the database in it. Throws Error(MetadataStore, 1, "SQLite nicht zu öffnen") when the
    // database cannot be opened. `clock` gives the time for markEnumerated and recentFolders.
    explicit MetadataStore(const QString& directory, const Clock& clock = Clock::system());
    ~MetadataStore();
    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;

    // Runs `body` under the lock and returns what it returns.
    template <typename Body>
    auto withLock(Body&& body) -> std::invoke_result_t<Body&> {
        Guard guard(*this);
        return body();
    }

    // Runs `body` under the lock inside one BEGIN IMMEDIATE … COMMIT and returns what it returns. When `body`
    // throws, the transaction is rolled back so that neither a half-applied change nor an open transaction
    // stays behind, and the exception passes on.
    template <typename Body>
    auto inTransaction(Body&& body) -> std::invoke_result_t<Body&> {
        Guard guard(*this);
        begin();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                commit();
            } else {
                auto result = body();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    // Lookups; the caller holds the lock.
    std::optional<ItemRow> item(const QString& id);
    std::optional<ItemRow> item(const QString& share, const QString& path);

    // The rows whose parent is `parent`, in the database's order. Locks.
    QList<ItemRow> children(const QString& parent);

    // Updates the row at (share, path) in place (its identifier and stored path stay) or inserts a new row
    // with the identifier `makeId` gives. The caller holds the lock, inside a transaction.
    ItemRow upsert(const QString& share, const QString& path, const QString& parent, const QString& name,
                   bool isFolder, qint64 size, double mtime, const MakeId& makeId);

    // Removes `row` and, for a folder or share, every row below it; returns the removed identifiers, `row.id`
    // first. The caller holds the lock, inside a transaction.
    QStringList removeSubtree(const ItemRow& row);

    // Brings the children of `parent` into line with `entries`. The caller holds the lock, inside a
    // transaction.
    Reconciliation reconcile(const QString& parent, const QList<ListingEntry>& entries, const MakeId& makeId);

    // The share list below the root container. One transaction.
    Reconciliation reconcileShares(const QList<RemoteShare>& shares);

    // One listed folder (or share root) `folder`. One transaction; afterwards, for a share root, the share
    // row's mtime follows its newest child (not reported).
    // With `askedAt` (the write generation read just before the listing was asked for), nothing is folded in
    // when the listing no longer fits: the folder's row is gone or has moved, or a local change was made in
    // the folder or to it since then. The listing would undo that change (drop a file created meanwhile,
    // bring back one removed, put back an old size); the next listing catches up instead.
    Reconciliation reconcileFolder(const ItemRow& folder, const QList<RemoteEntry>& entries,
                                   std::optional<quint64> askedAt = std::nullopt);
    // The same in two steps: planFolder compares under the lock and writes nothing; reconcileFolder applies
    // the plan in one transaction when no row has changed since it was made, else compares afresh.
    FolderPlan planFolder(const ItemRow& folder, const QList<RemoteEntry>& entries);
    Reconciliation reconcileFolder(FolderPlan& plan, std::optional<quint64> askedAt = std::nullopt);
    // After `applied` was folded in: `later`, made at the same stamp, stays valid when what `applied` changed
    // cannot touch it (another folder's children; a plan of the same folder is never carried over).
    static void carryOver(const FolderPlan& applied, FolderPlan& later);

    // Local changes against listings in flight. writeGeneration is read before a listing is asked for;
    // noteLocalChange records a change the extension made on the server and in the store, for each folder it
    // touched (the parent of a created or removed item, both parents of a move, the moved or removed folder
    // itself). Both lock; the memory is bounded by forgetting everything older than a point, which then
    // counts as changed.
    quint64 writeGeneration();
    void noteLocalChange(const QStringList& folderIds);
    // Whether an answer about `folder` asked for at `askedAt` still fits the store (see reconcileFolder).
    // The caller holds the lock.
    bool unchangedSince(const ItemRow& folder, quint64 askedAt);

    // Moves or renames the row `id` within its share; a different row occupying the target path is removed
    // with its subtree first, descendants of a folder follow with their identifiers. One transaction.
    void move(const QString& id, const QString& parent, const QString& path, const QString& name);

    // Locks.
    void updateSizeAndMtime(const QString& id, qint64 size, double mtime);

    // Records that the folder `id` was listed now. The caller holds the lock.
    void markEnumerated(const QString& id);

    // Up to `limit` rows of folders listed less than `maxAge` seconds ago, newest first. Locks.
    QList<ItemRow> recentFolders(int limit, double maxAge);

    // The sync anchor: 1 until the first bump. currentAnchor locks; bumpAnchor is one transaction and returns
    // the new value.
    qint64 currentAnchor();
    qint64 bumpAnchor();

    // Rows changed by this connection since it was opened (sqlite3_total_changes): lets diagnostics and tests
    // see whether an operation wrote anything. Locks.
    qint64 totalChanges();

private:
    // Holds `lock_` and records the owning thread, so that a nested call is caught instead of deadlocking.
    class SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(MetadataStore& store) ACQUIRE(store.lock_);
        ~Guard() RELEASE();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        MetadataStore& store_;
    };

    using Value = std::variant<std::monostate, QString, qint64, int, bool, double>;
    using RowHandler = std::function<void(sqlite3_stmt*)>;

    void run(const char* sql, const QList<Value>& arguments = {}, const RowHandler& rowHandler = {})
        REQUIRES(lock_);
    QList<ItemRow> rows(const char* sql, const QList<Value>& arguments) REQUIRES(lock_);
    QStringList removeBelow(const ItemRow& row) REQUIRES(lock_);
    StoreStamp stamp() REQUIRES(lock_);
    void plan(FolderPlan& plan) REQUIRES(lock_);
    void planByRows(FolderPlan& plan) REQUIRES(lock_);
    bool planQuickly(FolderPlan& plan) REQUIRES(lock_);
    Reconciliation apply(FolderPlan& plan, const MakeId& makeId) REQUIRES(lock_);
    static QList<ListingEntry> entriesOf(const ItemRow& folder, const QList<RemoteEntry>& records);
    qint64 readAnchor() REQUIRES(lock_);
    void begin() REQUIRES(lock_);
    void commit() REQUIRES(lock_);
    void rollback() noexcept REQUIRES(lock_);
    // Debug builds check it; for the analysis it states that the caller holds the lock (the public
    // "caller holds the lock" operations start with it).
    void assertLocked() const ASSERT_CAPABILITY(lock_);

    mutable Mutex lock_;  // leaf lock: guards db_ (with its prepared statements) and every statement run
    std::unique_ptr<sqlite::Database> db_ GUARDED_BY(lock_);
    std::atomic<std::thread::id> owner_{};
    quint64 generation_ GUARDED_BY(lock_) = 0;
    // The generation of the last local change per folder; changes before forgottenBelow_ are not kept.
    QHash<QString, quint64> changedAt_ GUARDED_BY(lock_);
    quint64 forgottenBelow_ GUARDED_BY(lock_) = 0;
    const Clock& clock_;
};

}  // namespace kestrune
