#include "StoreFixture.h"

#include "base/Error.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace kestrune::test {
namespace {

// A second, independent connection to the store's file: sees only what the store has committed.
class RawDatabase {
public:
    explicit RawDatabase(const QString& file) {
        sqlite3_open_v2(file.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~RawDatabase() { sqlite3_close(db_); }
    QStringList column(const char* sql) {
        QStringList values;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            values.append(text ? QString::fromUtf8(text) : QString());
        }
        sqlite3_finalize(statement);
        return values;
    }
    void exec(const char* sql) {
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

TEST(MetadataStoreOpen, CreatesTheDatabaseWithItsSchemaInWalModeAndKeepsItAcrossRestarts) {
    QTemporaryDir dir;
    const QString directory = dir.path() + QStringLiteral("/a/b/kestrune-0123456789ab");
    {
        MetadataStore store(directory);
        store.reconcileShares({share(QStringLiteral("Projekte"))});
    }
    RawDatabase raw(directory + QStringLiteral("/metadata.sqlite"));
    EXPECT_EQ(raw.column("PRAGMA journal_mode"), QStringList{QStringLiteral("wal")});
    // SQLite keeps the creating statement's text: the file's format as other readers see it.
    EXPECT_EQ(
        raw.column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"),
        (QStringList{
            QStringLiteral("CREATE TABLE folders(id TEXT PRIMARY KEY, lastEnumerated REAL NOT NULL)"),
            QStringLiteral("CREATE TABLE items(\n"
                           "  id TEXT PRIMARY KEY, share TEXT NOT NULL COLLATE NOCASE, path TEXT NOT NULL "
                           "COLLATE NOCASE,\n"
                           "  parent TEXT NOT NULL, name TEXT NOT NULL, isFolder INTEGER NOT NULL, size "
                           "INTEGER NOT NULL, mtime REAL NOT NULL,\n"
                           "  UNIQUE(share, path))"),
            QStringLiteral("CREATE INDEX items_parent ON items(parent)"),
            QStringLiteral("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        }));

    MetadataStore reopened(directory);
    const QList<ItemRow> shares = reopened.children(fp::kRootContainerItemIdentifier);
    ASSERT_EQ(shares.size(), 1);
    EXPECT_EQ(shares[0], (ItemRow{QStringLiteral("share:Projekte"), QStringLiteral("Projekte"), QString(),
                                  fp::kRootContainerItemIdentifier, QStringLiteral("Projekte"), true, 0, 0}));
}

TEST(MetadataStoreOpen, DestroyingTheStoreClosesItsConnection) {
    // The last connection to close checkpoints the write-ahead log and removes it; a connection left open
    // (statements still prepared when it was closed) leaves the log behind.
    QTemporaryDir dir;
    {
        MetadataStore store(dir.path());
        store.reconcileShares({share(QStringLiteral("Projekte"))});
        EXPECT_EQ(store.children(fp::kRootContainerItemIdentifier).size(), 1);
        EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/metadata.sqlite-wal")));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/metadata.sqlite-wal")));
}

TEST(MetadataStoreOpen, FailuresAreReportedAsTheirErrors) {
    QTemporaryDir dir;
    // The database file's place is taken by a folder: the directory exists but SQLite cannot open the file.
    const QString blocked = dir.path() + QStringLiteral("/blocked");
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/metadata.sqlite")));
    try {
        MetadataStore store(blocked);
        ADD_FAILURE() << "opened a folder as the database";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error(ErrorDomain::kMetadataStore, 1, QStringLiteral("SQLite nicht zu öffnen")));
    }

    // The directory cannot be created because a file is in its way: the file-system error passes on.
    const QString file = dir.path() + QStringLiteral("/file");
    QFile(file).open(QIODevice::WriteOnly);
    try {
        MetadataStore store(file + QStringLiteral("/sub"));
        ADD_FAILURE() << "created a directory below a file";
    } catch (const Error& error) {
        EXPECT_TRUE(error.inDomain(ErrorDomain::kPosix)) << qPrintable(error.domainName());
    }
}

TEST(MetadataStoreOpen, AStatementThatCannotBePreparedFailsWithSQLitesMessage) {
    QTemporaryDir dir;
    {
        // A foreign table of the same name: the store's statements cannot be prepared against it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() + QStringLiteral("/metadata.sqlite")).toUtf8().constData(), &db),
                  SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE items(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    try {
        MetadataStore store(dir.path());
        ADD_FAILURE() << "opened a database whose schema does not fit";
    } catch (const Error& error) {
        EXPECT_TRUE(error.inDomain(ErrorDomain::kMetadataStore)) << qPrintable(error.domainName());
        EXPECT_TRUE(error.description().contains(QStringLiteral("no such column")))
            << qPrintable(error.description());
    }
}

// Failures of statements that were prepared (a broken constraint, a full disk, a busy database) reach the
// caller as errors, and the transaction they happened in leaves nothing behind. A trigger stands in for the
// failure: it refuses the second row of a listing.
TEST(MetadataStoreOpen, AFailingStatementFailsTheOperationAndRollsItsTransactionBack) {
    QTemporaryDir dir;
    const auto failOn = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() + QStringLiteral("/metadata.sqlite")).toUtf8().constData(), &db),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    MetadataStore store(dir.path());
    store.reconcileShares({share(QStringLiteral("Projekte"))});
    const ItemRow root = store.children(fp::kRootContainerItemIdentifier).first();
    failOn(
        "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.name = 'b.txt' "
        "BEGIN SELECT RAISE(ABORT, 'Datenträger voll'); END");
    const QList<RemoteEntry> listing{fileEntry(QStringLiteral("a.txt")), fileEntry(QStringLiteral("b.txt"))};
    try {
        store.reconcileFolder(root, listing);
        ADD_FAILURE() << "a refused insert was taken for success";
    } catch (const Error& error) {
        EXPECT_TRUE(error.inDomain(ErrorDomain::kMetadataStore)) << qPrintable(error.domainName());
        EXPECT_TRUE(error.description().contains(QStringLiteral("Datenträger voll")))
            << qPrintable(error.description());
    }
    EXPECT_TRUE(store.children(root.id).isEmpty()) << "the first row stayed without the second";

    failOn("CREATE TRIGGER refuseAnchor BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'voll'); END");
    EXPECT_THROW(store.bumpAnchor(), Error);
    EXPECT_EQ(store.currentAnchor(), 1);
    // The connection is usable afterwards: no transaction was left open.
    failOn("DROP TRIGGER refuse");
    store.reconcileFolder(root, listing);
    EXPECT_EQ(store.children(root.id).size(), 2);
}

TEST_F(StoreTest, AnIdenticalListingWritesNothingAndReportsNothing) {
    const ItemRow s = makeShare();
    const QList<RemoteEntry> listing{fileEntry(QStringLiteral("a.txt"), 5, 100),
                                     folderEntry(QStringLiteral("b"), 200)};
    const Reconciliation first = store->reconcileFolder(s, listing);
    EXPECT_EQ(first.changed.size(), 2);
    EXPECT_TRUE(first.removed.isEmpty());

    const ItemRow listed = folder(QStringLiteral("S"), {});  // the share's mtime now follows its newest child
    const qint64 before = store->totalChanges();
    const Reconciliation again = store->reconcileFolder(listed, listing);
    EXPECT_TRUE(again.changed.isEmpty());
    EXPECT_TRUE(again.removed.isEmpty());
    EXPECT_EQ(store->totalChanges(), before);
}

TEST_F(StoreTest, ListedEntriesBecomeRowsWithPathsTypesAndWholeSeconds) {
    const ItemRow s = makeShare();
    const auto at = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); };
    store->reconcileFolder(s,
                           {
                               RemoteEntry{QStringLiteral("d"), QStringLiteral("folder"), 0, at(1'499)},
                               RemoteEntry{QStringLiteral("up"), QStringLiteral("file"), 7, at(1'500)},
                               RemoteEntry{QStringLiteral("Folder"), QStringLiteral("Folder"), 3, at(-1'500)},
                               RemoteEntry{QStringLiteral("down"), QStringLiteral("file"), 0, at(-1'499)},
                           });
    struct Case {
        const char* path;
        bool isFolder;
        qint64 size;
        double mtime;
    };
    for (const Case& c : {Case{"d", true, 0, 1}, Case{"up", false, 7, 2}, Case{"Folder", false, 3, -2},
                          Case{"down", false, 0, -1}}) {
        SCOPED_TRACE(c.path);
        const std::optional<ItemRow> r = row(QStringLiteral("S"), QString::fromLatin1(c.path));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->parent, s.id);
        EXPECT_EQ(r->name, QString::fromLatin1(c.path));
        EXPECT_EQ(r->isFolder, c.isFolder);
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->mtime, c.mtime);
        EXPECT_EQ(r->id.size(), 36);
        EXPECT_EQ(r->id, r->id.toUpper());
    }

    const ItemRow d = folder(QStringLiteral("S"), QStringLiteral("d"));
    const Reconciliation nested = store->reconcileFolder(d, {fileEntry(QStringLiteral("x.txt"))});
    ASSERT_EQ(nested.changed.size(), 1);
    EXPECT_EQ(nested.changed[0].path, QStringLiteral("d/x.txt"));
    EXPECT_EQ(nested.changed[0].parent, d.id);
    EXPECT_EQ(row(nested.changed[0].id), nested.changed[0]);
}

// Letters beyond ASCII too: the database's NOCASE folds only ASCII, the match within a folder folds all.
TEST_F(StoreTest, ALetterCaseRenameKeepsTheIdentifier) {
    struct Case {
        QString before, after;
    };
    const ItemRow s = makeShare();
    for (const Case& c : {Case{QStringLiteral("a.txt"), QStringLiteral("A.txt")},
                          Case{QStringLiteral("Ärger.txt"), QStringLiteral("ärger.txt")}}) {
        SCOPED_TRACE(qPrintable(c.after));
        const QString id =
            store->reconcileFolder(folder(QStringLiteral("S"), {}), {fileEntry(c.before)}).changed.at(0).id;
        const Reconciliation renamed =
            store->reconcileFolder(folder(QStringLiteral("S"), {}), {fileEntry(c.after)});
        ASSERT_EQ(renamed.changed.size(), 1);
        EXPECT_TRUE(renamed.removed.isEmpty());
        EXPECT_EQ(renamed.changed[0].id, id);
        const std::optional<ItemRow> stored = row(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, c.after);
        EXPECT_EQ(stored->path, c.after);
        EXPECT_EQ(store->children(s.id).size(), 1);
    }
}

TEST_F(StoreTest, AFileFolderFlipKeepsTheIdentifierAndDropsWhatWasBelow) {
    const ItemRow s = makeShare();
    const QString id = store->reconcileFolder(s, {folderEntry(QStringLiteral("x"))}).changed.at(0).id;
    const ItemRow x = folder(QStringLiteral("S"), QStringLiteral("x"));
    store->reconcileFolder(x, {folderEntry(QStringLiteral("deep")), fileEntry(QStringLiteral("f"))});
    store->withLock([&] { store->markEnumerated(x.id); });
    store->reconcileFolder(folder(QStringLiteral("S"), QStringLiteral("x/deep")),
                           {fileEntry(QStringLiteral("g"))});

    const Reconciliation toFile =
        store->reconcileFolder(folder(QStringLiteral("S"), {}), {fileEntry(QStringLiteral("x"))});
    ASSERT_EQ(toFile.changed.size(), 1);
    EXPECT_EQ(toFile.changed[0].id, id);
    EXPECT_FALSE(toFile.changed[0].isFolder);
    EXPECT_TRUE(toFile.removed.isEmpty());  // what lay below is not reported one by one
    EXPECT_TRUE(store->children(id).isEmpty());
    EXPECT_FALSE(row(QStringLiteral("S"), QStringLiteral("x/deep/g")));
    EXPECT_TRUE(store->recentFolders(10, 100).isEmpty());  // a file is no longer a tracked folder

    const Reconciliation back =
        store->reconcileFolder(folder(QStringLiteral("S"), {}), {folderEntry(QStringLiteral("x"))});
    ASSERT_EQ(back.changed.size(), 1);
    EXPECT_EQ(back.changed[0].id, id);
    EXPECT_TRUE(back.changed[0].isFolder);
}

TEST_F(StoreTest, AVanishedFolderReportsItsWholeSubtreeItsOwnIdentifierFirst) {
    const ItemRow s = makeShare();
    store->reconcileFolder(s, {folderEntry(QStringLiteral("gone")), fileEntry(QStringLiteral("stays"))});
    const ItemRow gone = folder(QStringLiteral("S"), QStringLiteral("gone"));
    const QStringList level1 =
        ids(store->reconcileFolder(gone, {folderEntry(QStringLiteral("sub")), fileEntry(QStringLiteral("a"))})
                .changed);
    const QStringList level2 =
        ids(store
                ->reconcileFolder(folder(QStringLiteral("S"), QStringLiteral("gone/sub")),
                                  {fileEntry(QStringLiteral("b"))})
                .changed);
    store->withLock([&] { store->markEnumerated(gone.id); });

    const Reconciliation result =
        store->reconcileFolder(folder(QStringLiteral("S"), {}), {fileEntry(QStringLiteral("stays"))});
    EXPECT_TRUE(result.changed.isEmpty());
    ASSERT_EQ(result.removed.size(), 4);
    EXPECT_EQ(result.removed.first(), gone.id);
    EXPECT_EQ(sorted(result.removed.mid(1)), sorted(level1 + level2));
    for (const QString& id : result.removed) {
        EXPECT_FALSE(row(id));
    }
    EXPECT_TRUE(store->recentFolders(10, 100).isEmpty());
    EXPECT_TRUE(row(QStringLiteral("S"), QStringLiteral("stays")));
}

// LIKE's wildcards and its escape character in folder names must match only themselves.
TEST_F(StoreTest, WildcardsInNamesAreMatchedLiterallyByRemovalAndMove) {
    struct Case {
        QString target;   // the folder removed or moved
        QString sibling;  // a folder whose name the target would match as a pattern
    };
    const QList<Case> cases{
        {QStringLiteral("a_b"), QStringLiteral("axb")},
        {QStringLiteral("a%b"), QStringLiteral("axyzb")},
        {QStringLiteral("a\\b"), QStringLiteral("a\\\\b")},
        {QStringLiteral("a\\%"), QStringLiteral("a\\x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.target));
        QTemporaryDir caseDir;
        MetadataStore s(caseDir.path(), clock);
        s.reconcileShares({share(QStringLiteral("S"))});
        const auto get = [&](const QString& path) {
            return s.withLock([&] { return s.item(QStringLiteral("S"), path); });
        };
        s.reconcileFolder(*get({}), {folderEntry(c.target), folderEntry(c.sibling)});
        s.reconcileFolder(*get(c.target), {fileEntry(QStringLiteral("t"))});
        s.reconcileFolder(*get(c.sibling), {fileEntry(QStringLiteral("s"))});
        const ItemRow siblingChild = *get(c.sibling + QStringLiteral("/s"));

        // Move: only the target's own descendants follow it.
        const ItemRow target = *get(c.target);
        s.move(target.id, target.parent, QStringLiteral("moved"), QStringLiteral("moved"));
        EXPECT_TRUE(get(QStringLiteral("moved/t")));
        EXPECT_EQ(get(c.sibling + QStringLiteral("/s")), siblingChild);

        // Removal: only the target's subtree goes.
        const ItemRow moved = *get(QStringLiteral("moved"));
        const QStringList removed = s.inTransaction([&] { return s.removeSubtree(moved); });
        EXPECT_EQ(removed.size(), 2);
        EXPECT_EQ(get(c.sibling + QStringLiteral("/s")), siblingChild);
    }
}

TEST_F(StoreTest, AShareTheServerNoLongerListsGoesWithAllItsRows) {
    store->reconcileShares({share(QStringLiteral("A_")), share(QStringLiteral("B"))});
    const ItemRow a = folder(QStringLiteral("A_"), {});
    store->reconcileFolder(a, {folderEntry(QStringLiteral("d"))});
    store->reconcileFolder(folder(QStringLiteral("A_"), QStringLiteral("d")),
                           {fileEntry(QStringLiteral("f"))});
    store->reconcileFolder(folder(QStringLiteral("B"), {}), {fileEntry(QStringLiteral("keep"))});

    const Reconciliation result = store->reconcileShares({share(QStringLiteral("B"))});
    // B is reported only because its root listing had set its mtime.
    EXPECT_EQ(ids(result.changed), QStringList{QStringLiteral("share:B")});
    ASSERT_EQ(result.removed.size(), 3);
    EXPECT_EQ(result.removed.first(), QStringLiteral("share:A_"));
    EXPECT_FALSE(row(QStringLiteral("A_"), QStringLiteral("d/f")));
    EXPECT_TRUE(row(QStringLiteral("B"), QStringLiteral("keep")));
}

TEST_F(StoreTest, AShareKeepsItsIdentifierWhenTheServerChangesItsLetterCase) {
    store->reconcileShares({share(QStringLiteral("Technik"))});
    const Reconciliation result = store->reconcileShares({share(QStringLiteral("technik"))});
    ASSERT_EQ(result.changed.size(), 1);
    EXPECT_EQ(result.changed[0].id, QStringLiteral("share:Technik"));
    EXPECT_TRUE(result.removed.isEmpty());
    EXPECT_EQ(ids(store->children(fp::kRootContainerItemIdentifier)),
              QStringList{QStringLiteral("share:Technik")});
}

TEST_F(StoreTest, MovingAFolderRewritesItsDescendantsAndReplacesAnOccupant) {
    const ItemRow s = makeShare();
    store->reconcileFolder(s, {folderEntry(QStringLiteral("src")), folderEntry(QStringLiteral("dst"))});
    const ItemRow src = folder(QStringLiteral("S"), QStringLiteral("src"));
    const ItemRow dst = folder(QStringLiteral("S"), QStringLiteral("dst"));
    store->reconcileFolder(src, {folderEntry(QStringLiteral("in")), fileEntry(QStringLiteral("f"))});
    const ItemRow in = folder(QStringLiteral("S"), QStringLiteral("src/in"));
    store->reconcileFolder(in, {fileEntry(QStringLiteral("g"))});
    const ItemRow g = folder(QStringLiteral("S"), QStringLiteral("src/in/g"));
    // The occupant of the target path, with something below it.
    store->reconcileFolder(dst, {folderEntry(QStringLiteral("Neu"))});
    const ItemRow occupant = folder(QStringLiteral("S"), QStringLiteral("dst/Neu"));
    store->reconcileFolder(occupant, {fileEntry(QStringLiteral("old"))});
    const ItemRow occupantChild = folder(QStringLiteral("S"), QStringLiteral("dst/Neu/old"));

    store->move(src.id, dst.id, QStringLiteral("dst/neu"), QStringLiteral("neu"));

    EXPECT_FALSE(row(occupant.id));
    EXPECT_FALSE(row(occupantChild.id));
    const std::optional<ItemRow> moved = row(src.id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (ItemRow{src.id, QStringLiteral("S"), QStringLiteral("dst/neu"), dst.id,
                               QStringLiteral("neu"), true, src.size, src.mtime}));
    EXPECT_EQ(row(in.id)->path, QStringLiteral("dst/neu/in"));
    EXPECT_EQ(row(in.id)->parent, src.id);
    EXPECT_EQ(row(g.id)->path, QStringLiteral("dst/neu/in/g"));
    EXPECT_EQ(row(g.id)->parent, in.id);
    EXPECT_EQ(row(QStringLiteral("S"), QStringLiteral("dst/neu/f"))->parent, src.id);

    // A rename only in letter case is not an occupied target.
    store->move(src.id, dst.id, QStringLiteral("dst/NEU"), QStringLiteral("NEU"));
    EXPECT_EQ(row(src.id)->path, QStringLiteral("dst/NEU"));
    EXPECT_EQ(row(g.id)->path, QStringLiteral("dst/NEU/in/g"));

    // An unknown identifier moves nothing.
    const qint64 before = store->totalChanges();
    store->move(QStringLiteral("nope"), dst.id, QStringLiteral("x"), QStringLiteral("x"));
    EXPECT_EQ(store->totalChanges(), before);
}

TEST_F(StoreTest, AShareRootListingSetsTheShareMtimeAndTheNextShareListResetsIt) {
    const ItemRow s = makeShare();
    const Reconciliation listed = store->reconcileFolder(
        s, {fileEntry(QStringLiteral("old"), 1, 500), fileEntry(QStringLiteral("new"), 1, 900)});
    EXPECT_EQ(listed.changed.size(), 2);  // the share's own mtime is not among them
    EXPECT_EQ(folder(QStringLiteral("S"), {}).mtime, 900);

    const Reconciliation reset = store->reconcileShares({share(QStringLiteral("S"))});
    ASSERT_EQ(reset.changed.size(), 1);
    EXPECT_EQ(reset.changed[0].id, QStringLiteral("share:S"));
    EXPECT_EQ(reset.changed[0].mtime, 0);
    EXPECT_EQ(folder(QStringLiteral("S"), {}).mtime, 0);

    // An empty listing leaves the share's mtime alone; a listing of a folder below never touches it.
    store->reconcileFolder(folder(QStringLiteral("S"), {}), {});
    EXPECT_EQ(folder(QStringLiteral("S"), {}).mtime, 0);
}

TEST_F(StoreTest, UpsertUpdatesTheRowAtAPathInPlaceOrInsertsANewOne) {
    const ItemRow s = makeShare();
    int minted = 0;
    const auto mint = [&](const ListingEntry& e) {
        ++minted;
        EXPECT_EQ(e.path, QStringLiteral("Doc.txt"));
        return QStringLiteral("ID-1");
    };
    const ItemRow inserted = store->inTransaction([&] {
        return store->upsert(QStringLiteral("S"), QStringLiteral("Doc.txt"), s.id, QStringLiteral("Doc.txt"),
                             false, 3, 10, mint);
    });
    EXPECT_EQ(inserted, (ItemRow{QStringLiteral("ID-1"), QStringLiteral("S"), QStringLiteral("Doc.txt"), s.id,
                                 QStringLiteral("Doc.txt"), false, 3, 10}));
    const ItemRow updated = store->inTransaction([&] {
        return store->upsert(QStringLiteral("s"), QStringLiteral("doc.txt"), s.id, QStringLiteral("doc.txt"),
                             false, 4, 11, mint);
    });
    EXPECT_EQ(minted, 1);
    EXPECT_EQ(updated.id, QStringLiteral("ID-1"));
    EXPECT_EQ(row(QStringLiteral("ID-1"))->path,
              QStringLiteral("Doc.txt"));  // the stored path keeps its case
    EXPECT_EQ(row(QStringLiteral("ID-1"))->size, 4);

    store->updateSizeAndMtime(QStringLiteral("ID-1"), 5'000'000'000, 12.5);
    EXPECT_EQ(row(QStringLiteral("ID-1"))->size, 5'000'000'000);
    EXPECT_EQ(row(QStringLiteral("ID-1"))->mtime, 12.5);
}

TEST_F(StoreTest, ARowListedUnderAnotherParentMovesThereWithItsIdentifier) {
    const ItemRow s = makeShare();
    store->reconcileFolder(s, {folderEntry(QStringLiteral("d"))});
    const ItemRow d = folder(QStringLiteral("S"), QStringLiteral("d"));
    const QString id = store->reconcileFolder(d, {fileEntry(QStringLiteral("f"))}).changed.at(0).id;
    // The same (share, path) recorded under a stale parent, as after a parent that lost its row.
    store->inTransaction([&] {
        store->upsert(QStringLiteral("S"), QStringLiteral("d/f"), QStringLiteral("elsewhere"),
                      QStringLiteral("f"), false, 1, 1000,
                      [](const ListingEntry&) { return QStringLiteral("unused"); });
    });
    const Reconciliation back = store->reconcileFolder(d, {fileEntry(QStringLiteral("f"))});
    ASSERT_EQ(back.changed.size(), 1);
    EXPECT_EQ(back.changed[0].id, id);
    EXPECT_EQ(row(id)->parent, d.id);
}

// A change pass compares each listing when it arrives and writes at the end: a plan is applied as it was made
// only while no row has changed since; otherwise the listing is compared again.
TEST_F(StoreTest, APlanIsAppliedAsMadeOnlyWhileTheStoreIsAsItWas) {
    const ItemRow s = makeShare();
    store->reconcileFolder(s, {folderEntry(QStringLiteral("a")), folderEntry(QStringLiteral("b"))});
    const ItemRow a = folder(QStringLiteral("S"), QStringLiteral("a"));
    const ItemRow b = folder(QStringLiteral("S"), QStringLiteral("b"));
    const QString x = store->reconcileFolder(a, {fileEntry(QStringLiteral("x"), 1)}).changed.at(0).id;
    const QString y = store->reconcileFolder(b, {fileEntry(QStringLiteral("y"), 1)}).changed.at(0).id;

    // Written meanwhile: x is replaced by z. The plan (x grows) is stale; comparing again brings x back as
    // a new row and removes z.
    FolderPlan stale = store->planFolder(a, {fileEntry(QStringLiteral("x"), 2)});
    EXPECT_FALSE(stale.isEmpty());
    const QString z = store->reconcileFolder(a, {fileEntry(QStringLiteral("z"))}).changed.at(0).id;
    const Reconciliation again = store->reconcileFolder(stale);
    ASSERT_EQ(again.changed.size(), 1);
    EXPECT_NE(again.changed[0].id, x);
    EXPECT_EQ(again.changed[0].size, 2);
    EXPECT_EQ(again.removed, QStringList{z});
    EXPECT_EQ(store->children(a.id).size(), 1);

    // Two siblings planned together: folding in the first only changes its own children, so the second is
    // still applied as made, and both end as listed.
    FolderPlan first = store->planFolder(a, {fileEntry(QStringLiteral("x"), 3)});
    FolderPlan second =
        store->planFolder(b, {fileEntry(QStringLiteral("y"), 4), fileEntry(QStringLiteral("w"))});
    EXPECT_EQ(store->reconcileFolder(first).changed.size(), 1);
    MetadataStore::carryOver(first, second);
    const Reconciliation ofSecond = store->reconcileFolder(second);
    ASSERT_EQ(ofSecond.changed.size(), 2);
    EXPECT_EQ(ofSecond.changed[0].id, y);
    EXPECT_EQ(row(y)->size, 4);
    EXPECT_TRUE(row(QStringLiteral("S"), QStringLiteral("b/w")));

    // A plan that removes rows is not carried over: the removal may have reached the other folder's rows.
    // Here the share's listing drops b with everything below it, so b's plan (y shrinks) is made afresh.
    FolderPlan ofShare =
        store->planFolder(folder(QStringLiteral("S"), {}), {folderEntry(QStringLiteral("a"))});
    FolderPlan ofB =
        store->planFolder(b, {fileEntry(QStringLiteral("y"), 1), fileEntry(QStringLiteral("w"))});
    const Reconciliation dropped = store->reconcileFolder(ofShare);
    EXPECT_EQ(dropped.removed.first(), b.id);
    MetadataStore::carryOver(ofShare, ofB);
    const Reconciliation afresh = store->reconcileFolder(ofB);
    EXPECT_EQ(afresh.changed.size(), 2);  // both rows were gone: inserted anew, not updated in place
    EXPECT_FALSE(ids(afresh.changed).contains(y));
}

// The comparison keys a child by its share and path, folded to lower case. Stored children usually sit at
// their folder's path under their own name; those that do not, and listings that name one key twice, must
// come out the same as well.
TEST_F(StoreTest, ChildrenAreMatchedByTheirFoldedPathHoweverTheyAreStored) {
    const ItemRow s = makeShare();
    store->reconcileFolder(s, {folderEntry(QStringLiteral("Neu"))});
    const ItemRow neu = folder(QStringLiteral("S"), QStringLiteral("Neu"));
    const QString kept = store->reconcileFolder(neu, {fileEntry(QStringLiteral("x.txt"))}).changed.at(0).id;
    const QString other =
        store->reconcileFolder(neu, {fileEntry(QStringLiteral("x.txt")), fileEntry(QStringLiteral("y.txt"))})
            .changed.at(0)
            .id;
    {
        // Another writer left x stored under another spelling of its folder's path.
        RawDatabase raw(dir.path() + QStringLiteral("/metadata.sqlite"));
        raw.exec("UPDATE items SET path='neu/x.txt' WHERE path='Neu/x.txt'");
    }
    const Reconciliation renamed =
        store->reconcileFolder(neu, {fileEntry(QStringLiteral("X.txt")), fileEntry(QStringLiteral("y.txt"))});
    ASSERT_EQ(renamed.changed.size(), 1);
    EXPECT_EQ(renamed.changed[0].id, kept);
    EXPECT_EQ(row(kept)->path, QStringLiteral("Neu/X.txt"));
    EXPECT_TRUE(renamed.removed.isEmpty());

    // One key listed twice: each entry in turn is compared with the same stored row.
    const Reconciliation twice = store->reconcileFolder(
        neu, {fileEntry(QStringLiteral("y.txt"), 5), fileEntry(QStringLiteral("Y.txt"), 6),
              fileEntry(QStringLiteral("X.txt"))});
    EXPECT_EQ(ids(twice.changed), (QStringList{other, other}));
    EXPECT_EQ(row(other)->name, QStringLiteral("Y.txt"));
    EXPECT_EQ(row(other)->size, 6);
    EXPECT_EQ(store->children(neu.id).size(), 2);
}

TEST_F(StoreTest, AnchorsStartAtOneAndGrowByOne) {
    EXPECT_EQ(store->currentAnchor(), 1);
    EXPECT_EQ(store->bumpAnchor(), 2);
    EXPECT_EQ(store->currentAnchor(), 2);

    struct Case {
        const char* stored;
        qint64 current;
    };
    RawDatabase raw(dir.path() + QStringLiteral("/metadata.sqlite"));
    for (const Case& c :
         {Case{"41", 41}, Case{"+7", 7}, Case{"-3", -3}, Case{"", 1}, Case{"abc", 1}, Case{" 5", 1},
          Case{"5 ", 1}, Case{"12a", 1}, Case{"-", 1}, Case{"9223372036854775807", INT64_MAX},
          Case{"9223372036854775808", 1}, Case{"-9223372036854775808", INT64_MIN}}) {
        SCOPED_TRACE(c.stored);
        raw.exec(qPrintable(QStringLiteral("INSERT OR REPLACE INTO meta(key, value) VALUES('anchor', '%1')")
                                .arg(QString::fromLatin1(c.stored))));
        EXPECT_EQ(store->currentAnchor(), c.current);
    }
    // At the top the counter stays rather than wrapping round.
    raw.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('anchor', '9223372036854775807')");
    EXPECT_EQ(store->bumpAnchor(), INT64_MAX);
    raw.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('anchor', 'x')");
    EXPECT_EQ(store->bumpAnchor(), 2);
    EXPECT_EQ(raw.column("SELECT value FROM meta WHERE key='anchor'"), QStringList{QStringLiteral("2")});
}

TEST_F(StoreTest, RecentFoldersAreTheNewestWithinTheAgeLimit) {
    const ItemRow s = makeShare();
    QList<RemoteEntry> listing;
    for (int i = 0; i < 5; ++i) {
        listing.append(folderEntry(QStringLiteral("f%1").arg(i)));
    }
    store->reconcileFolder(s, listing);
    QStringList byAge;  // oldest first
    for (int i = 0; i < 5; ++i) {
        const ItemRow f = folder(QStringLiteral("S"), QStringLiteral("f%1").arg(i));
        store->withLock([&] { store->markEnumerated(f.id); });
        byAge.append(f.id);
        clock.advance(100);
    }
    store->withLock([&] { store->markEnumerated(QStringLiteral("no-row")); });  // tracked but without a row
    // Now: f4 was listed 100 s ago, f0 500 s ago, the row-less id just now.
    const QStringList newestFirst{byAge[4], byAge[3], byAge[2], byAge[1], byAge[0]};
    EXPECT_EQ(ids(store->recentFolders(60, 1000)), newestFirst);
    EXPECT_EQ(ids(store->recentFolders(3, 1000)), newestFirst.mid(0, 2));  // the row-less id takes a place
    EXPECT_EQ(ids(store->recentFolders(60, 300)), newestFirst.mid(0, 2));  // 300 s ago exactly is too old
    EXPECT_EQ(ids(store->recentFolders(60, 300.5)), newestFirst.mid(0, 3));

    // Listing a folder again makes it the newest.
    clock.advance(1);
    store->withLock([&] { store->markEnumerated(byAge[0]); });
    EXPECT_EQ(store->recentFolders(1, 1000).value(0).id, byAge[0]);
}

TEST_F(StoreTest, ATransactionWhoseBodyThrowsLeavesNothingBehind) {
    const ItemRow s = makeShare();
    const qint64 anchor = store->currentAnchor();
    EXPECT_THROW(store->inTransaction([&] {
        store->reconcile(
            s.id, {ListingEntry{QStringLiteral("x"), QStringLiteral("x"), false, 1, 1, QStringLiteral("S")}},
            [](const ListingEntry&) { return QStringLiteral("X"); });
        throw Error(ErrorDomain::kInternal, 1, QStringLiteral("abgebrochen"));
    }),
                 Error);
    EXPECT_FALSE(row(QStringLiteral("X")));
    // The store is usable afterwards: no transaction was left open.
    EXPECT_EQ(store->bumpAnchor(), anchor + 1);
    RawDatabase raw(dir.path() + QStringLiteral("/metadata.sqlite"));
    EXPECT_EQ(raw.column("SELECT value FROM meta WHERE key='anchor'"),
              QStringList{QString::number(anchor + 1)});
}

TEST_F(StoreTest, TakingTheLockAgainFromInsideIsCaughtInsteadOfDeadlocking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(store->withLock([&] { store->currentAnchor(); }), "taken again");
}

}  // namespace
}  // namespace kestrune::test
