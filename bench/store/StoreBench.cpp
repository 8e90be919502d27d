// Reconciliation of one large folder listing against the physical limit: the same rows inserted with one
// prepared statement in one transaction into a database of the same schema and journal mode.
//
//   store_bench [--runs N]
// prints per size: rows/s of the first reconciliation, of an identical one and of one with 1 % changed, each
// as the median of N runs on fresh databases, and the `bench NAME: ours=… peer=… ratio=…` lines.

#include "KestruneFileProvider/MetadataStore.h"
#include "access/ServerRecords.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kestrune;

namespace {

// Times MetadataStore folder reconciliation against plain SQLite inserts of the same listing, for
// 10,000 and for 100,000 entries. main calls measureOnce several times per size; each call builds
// the listing and a fresh temporary directory, times the raw insert and then three reconciliations
// of one folder. Their order is fixed, because the identical and the changed pass are each
// compared with what the pass before left in the store. The samples of all runs are reduced to
// medians, which go to stdout with their ratios.
double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. An even count
// averages the two middle values: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5. There must be at least one
// sample, which main ensures by running at least once.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Name, type, size and time depend on the index alone, so separate runs work on equal listings.
// Entry 10 is a folder of size 0, entry 11 a file of 1,011 bytes.
QList<RemoteEntry> makeListing(int count) {
    QList<RemoteEntry> entries;
    entries.reserve(count);
    for (int i = 0; i < count; ++i) {
        const bool folder = i % 10 == 0;
        entries.append(RemoteEntry{
            QStringLiteral("Datei %1.txt").arg(i), folder ? QStringLiteral("folder") : QStringLiteral("file"),
            folder ? 0 : 1'000 + i, QDateTime::fromSecsSinceEpoch(1'700'000'000 + i, Qt::UTC)});
    }
    return entries;
}

// Every hundredth entry grows by one byte.
QList<RemoteEntry> changeOnePercent(QList<RemoteEntry> entries) {
    // Starts at index 0, so 10,000 entries give exactly 100 changed ones. The parameter is the
    // function's own copy; the caller's listing stays as the unchanged reference.
    for (qsizetype i = 0; i < entries.size(); i += 100) {
        entries[i].size += 1;
    }
    return entries;
}

// The same rows the store writes for `entries`, inserted with one reused statement in one transaction.
double rawInsert(const QString& directory, const QList<RemoteEntry>& entries, const QString& parent) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((directory + QStringLiteral("/raw.sqlite")).toUtf8().constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    const char* setup[] = {
        "PRAGMA journal_mode=WAL",
        "CREATE TABLE IF NOT EXISTS items(\n"
        "  id TEXT PRIMARY KEY, share TEXT NOT NULL COLLATE NOCASE, path TEXT NOT NULL COLLATE NOCASE,\n"
        "  parent TEXT NOT NULL, name TEXT NOT NULL, isFolder INTEGER NOT NULL, size INTEGER NOT NULL, mtime "
        "REAL "
        "NOT NULL,\n"
        "  UNIQUE(share, path))",
        "CREATE INDEX IF NOT EXISTS items_parent ON items(parent)",
    };
    // Schema and journal mode are set up before the clock starts, so only the inserts and their
    // transaction are measured.
    for (const char* sql : setup) {
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    const double elapsed = seconds([&] {
        // Without an explicit transaction SQLite would commit after each INSERT, and the figure
        // would show commit cost instead of insert speed.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO items(id, share, path, parent, name, isFolder, size, mtime) VALUES(?,?,?,?,?,?,?,?)",
            -1, &insert, nullptr);
        const QByteArray share = QByteArrayLiteral("S");
        const QByteArray parentId = parent.toUtf8();
        for (const RemoteEntry& entry : entries) {
            // Creating the id and converting to UTF-8 happen inside the timed part, so the raw
            // figure includes them.
            const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
            const QByteArray name = entry.name.toUtf8();
            const QByteArray path = QByteArrayLiteral("Ordner/") + name;
            // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the bindings do not
            // depend on these loop-local arrays.
            sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, share.constData(), int(share.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, path.constData(), int(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, parentId.constData(), int(parentId.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 6, entry.type == QLatin1String("folder") ? 1 : 0);
            sqlite3_bind_int64(insert, 7, entry.size);
            sqlite3_bind_double(insert, 8, double(entry.modified.toSecsSinceEpoch()));
            sqlite3_step(insert);
            // A stepped statement has to be reset before it can be bound and run again. Reset
            // keeps the old bindings, which is harmless here because all eight are set anew for
            // each row.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    sqlite3_close(db);
    return elapsed;
}

struct Figures {
    double raw, first, identical, changed;
    qint64 identicalWrites;
};

Figures measureOnce(int count) {
    // Declared before the store, so it is destroyed after it: the directory is removed only once
    // the store is gone.
    QTemporaryDir dir;
    const QList<RemoteEntry> listing = makeListing(count);
    const QList<RemoteEntry> changed = changeOnePercent(listing);
    MetadataStore store(dir.path() + QStringLiteral("/store"));
    // Share, then folder, then contents: each level must exist before its row can be fetched and
    // passed as the parent of the next one.
    store.reconcileShares({RemoteShare{QStringLiteral("S"), std::nullopt, std::nullopt, false}});
    const ItemRow share = store.withLock([&] { return *store.item(QStringLiteral("S"), QString()); });
    store.reconcileFolder(share, {RemoteEntry{QStringLiteral("Ordner"), QStringLiteral("folder"), 0,
                                              QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC)}});
    const ItemRow folder =
        store.withLock([&] { return *store.item(QStringLiteral("S"), QStringLiteral("Ordner")); });

    Figures f{};
    f.raw = rawInsert(dir.path(), listing, folder.id);
    f.first = seconds([&] { store.reconcileFolder(folder, listing); });
    // Read right before the identical pass, so the difference taken after it counts that pass
    // alone and not the first fill.
    const qint64 before = store.totalChanges();
    f.identical = seconds([&] { store.reconcileFolder(folder, listing); });
    f.identicalWrites = store.totalChanges() - before;
    f.changed = seconds([&] { store.reconcileFolder(folder, changed); });
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    // Stops one short of the end because the flag needs a value after it; a trailing --runs is
    // ignored. A value that is not a number becomes 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    for (const int count : {10'000, 100'000}) {
        std::vector<double> rawRate, firstRate, firstTime, identicalTime, identicalRatio, changedRate;
        qint64 writes = 0;
        for (int r = 0; r < runs; ++r) {
            const Figures f = measureOnce(count);
            rawRate.push_back(count / f.raw);
            firstRate.push_back(count / f.first);
            firstTime.push_back(f.first);
            identicalTime.push_back(f.identical);
            // The ratio is taken within one run and its median printed later, so it can differ
            // slightly from the quotient of the two printed median times.
            identicalRatio.push_back(f.identical / f.first);
            changedRate.push_back(count / f.changed);
            // Keeps the worst run instead of a median, so a single run that wrote rows still
            // shows.
            writes = std::max(writes, f.identicalWrites);
        }
        std::printf(
            "%d entries, median of %d runs: raw insert %.0f rows/s; first reconcile %.0f rows/s; identical "
            "%.0f rows/s, %lld rows written; 1 %% changed %.0f rows/s\n",
            count, runs, median(rawRate), median(firstRate), count / median(identicalTime),
            static_cast<long long>(writes), median(changedRate));
        std::printf("bench store_reconcile_first_%d: ours=%.0f peer=%.0f ratio=%.3f\n", count,
                    median(firstRate), median(rawRate), median(firstRate) / median(rawRate));
        // Compares times, not rates as the other two bench lines do: a ratio below 1 means the
        // identical pass was faster than the first.
        std::printf("bench store_reconcile_identical_%d: ours=%.4f peer=%.4f ratio=%.3f\n", count,
                    median(identicalTime), median(firstTime), median(identicalRatio));
        std::printf("bench store_reconcile_changed_1pct_%d: ours=%.0f peer=%.0f ratio=%.3f\n", count,
                    median(changedRate), median(rawRate), median(changedRate) / median(rawRate));
        std::fflush(stdout);
    }
    return 0;
}
