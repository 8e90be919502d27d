// Change passes of the working set: what they report, the anchor, tracked folders and failures.
#include "tests/extension/ExtensionFixture.h"

#include "KestruneFileProvider/Enumerator.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

#include <QTemporaryDir>

#include <sqlite3.h>

#include <functional>

namespace kestrune::test {
namespace {

// Drives change passes of the working set against a running test server and checks what reaches
// the recorder, the anchor and the store. A test first makes items on the server, then enumerates
// folders so that the store has rows for them and counts them as tracked, then alters the server
// behind the store's back and runs a pass. The store's anchor, the fixture's clock and the
// server's injected faults are the shared state. Order matters: folders must be enumerated before
// the server changes, and the clock decides which of them the pass still lists.
class ChangePassTest : public ExtensionTest {
protected:
    // The callback writes into a local variable by reference, so this works only because the
    // enumerator answers before currentSyncAnchor returns. The result is "none" when no anchor was
    // delivered, a text that no expected anchor equals.
    QByteArray currentAnchor() {
        std::optional<QByteArray> anchor;
        ext()
            .enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier)
            ->currentSyncAnchor([&](std::optional<QByteArray> a) { anchor = std::move(a); });
        return anchor.value_or("none");
    }
    // Enumerates `path` in the writable share and then lets the share's root fall out of the 12-hour window,
    // so that only the folders enumerated afterwards are tracked.
    ItemRow trackOnly(const QString& path) {
        // reach lists the levels above the folder, the share root among them, so all of these
        // count as freshly enumerated at this moment. The row returned is read before the two
        // enumerations below; its identifier and path stay good, its date may not.
        const ItemRow folder = reach(kShare, path);
        // 43200 seconds are exactly 12 hours, and an enumeration of exactly that age is already
        // outside the window. Only what is enumerated after this line is tracked.
        clock_.advance(43200);
        enumerate(folder.id);
        // Listing the share root gave its row the newest child's mtime; the share list resets it.
        enumerate(fp::kRootContainerItemIdentifier);
        return folder;
    }
    // Writes the bytes under a random name, so several calls in one test never overwrite each
    // other's contents. The QFile closes and thereby flushes when it leaves scope, before the
    // caller hands the path on.
    QString localFile(const QByteArray& bytes) {
        const QString path = local_.filePath(QUuid::createUuid().toString(QUuid::Id128));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QTemporaryDir local_;
};

// Walks the anchor through its two outcomes: a pass that finds nothing leaves it at 1, a pass that
// finds b.txt moves it to 2, and repeating the pass with 2 leaves it there.
TEST_F(ChangePassTest, NothingChangedKeepsTheAnchorAndAChangeBumpsIt) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    writeServerFile(kShare, QStringLiteral("Ordner/a.txt"), "a");
    const ItemRow folder = trackOnly(QStringLiteral("Ordner"));

    // The 7 matches no anchor the store has handed out. The pass compares listings with rows and
    // answers with the store's own anchor, so the argument neither causes an error nor comes back.
    const auto quiet = changes("7");
    EXPECT_FALSE(quiet->error);
    EXPECT_TRUE(quiet->updated.isEmpty());
    EXPECT_TRUE(quiet->deleted.isEmpty());
    EXPECT_EQ(quiet->anchor, QByteArray("1")) << "a fresh store's anchor, whatever the system passed";

    writeServerFile(kShare, QStringLiteral("Ordner/b.txt"), "bb");
    const auto changed = changes("1");
    // Comparing the whole list also proves that the unchanged a.txt and the folder itself are not
    // reported along with the new file.
    EXPECT_EQ(changed->updatedNames(), QStringList{QStringLiteral("b.txt")});
    EXPECT_EQ(changed->anchor, QByteArray("2"));
    EXPECT_EQ(currentAnchor(), QByteArray("2"));
    EXPECT_EQ(changes("2")->anchor, QByteArray("2"));
    // A reported change must be in the store as well, otherwise the next pass would find b.txt new
    // again and bump the anchor once more.
    EXPECT_TRUE(rowAt(kShare, QStringLiteral("Ordner/b.txt")).has_value());
    (void)folder;
}

TEST_F(ChangePassTest, OtherContainersFinishAtOnceWithTheAnchorPassedIn) {
    const ItemRow share = reach(kShare);
    auto recorder = std::make_shared<ChangeRecorder>();
    // The result is checked without waiting, so the enumerator of a single share has to finish
    // inside this call. It returns 42 as it came, although the store's own anchor would be a
    // different one.
    ext().enumeratorForContainerItemIdentifier(share.id)->enumerateChanges(recorder, "42");
    EXPECT_EQ(recorder->finishes, 1);
    EXPECT_EQ(recorder->anchor, QByteArray("42"));
    EXPECT_TRUE(recorder->order.isEmpty());
}

// Three rows lie under one vanished folder: Alt, Unter and x.txt. The pass names only Alt, yet all
// three have to leave the store.
TEST_F(ChangePassTest, AVanishedTrackedFolderIsReportedAloneAndRemovedWithItsSubtree) {
    makeServerFolder(kShare, QStringLiteral("Alt/Unter"));
    writeServerFile(kShare, QStringLiteral("Alt/Unter/x.txt"), "x");
    const ItemRow below = reach(kShare, QStringLiteral("Alt/Unter"));
    // reach stops at the row of Unter without needing its contents. This listing is what gives
    // x.txt a row, so that there is something below to remove.
    enumerate(below.id);
    const ItemRow folder = *rowAt(kShare, QStringLiteral("Alt"));
    const std::optional<ItemRow> file = rowAt(kShare, QStringLiteral("Alt/Unter/x.txt"));
    ASSERT_TRUE(file);
    clock_.advance(43200);  // only Alt stays tracked
    enumerate(folder.id);
    enumerate(fp::kRootContainerItemIdentifier);
    // The folder goes directly on disk, not through the extension, so the store still holds its
    // rows and only the pass can discover the loss.
    QDir(serverPath(kShare, QStringLiteral("Alt"))).removeRecursively();

    const auto pass = changes();
    EXPECT_FALSE(pass->error);
    EXPECT_EQ(pass->deleted, QList<fp::ItemIdentifier>{folder.id}) << "descendants go without being named";
    EXPECT_TRUE(pass->updated.isEmpty());
    EXPECT_FALSE(row(folder.id));
    EXPECT_FALSE(row(below.id));
    EXPECT_FALSE(row(file->id));
    // A deletion counts as a change just as an update does, so the anchor goes from 1 to 2.
    EXPECT_EQ(pass->anchor, QByteArray("2"));
    EXPECT_EQ(changes()->anchor, QByteArray("2")) << "the vanished folder is no longer tracked";
}

// For an ordinary tracked folder, not found means deleted. A share root is the exception: whether
// a share exists is decided by the share list, which still names it here, so the 404 neither
// deletes the row nor fails the pass.
TEST_F(ChangePassTest, AShareRootThatIsNotFoundIsLeftToTheShareList) {
    writeServerFile(kShare, QStringLiteral("a.txt"), "a");
    const ItemRow share = reach(kShare);
    enumerate(share.id);
    server().setFaults({fault("GET", QStringLiteral("/api/files/") + kShare + QStringLiteral("/"), 404)});
    const auto pass = changes();
    EXPECT_FALSE(pass->error);
    EXPECT_FALSE(pass->deleted.contains(share.id));
    EXPECT_TRUE(row(share.id));
}

// A pass is all or nothing. One folder out of six answers 500, and even the good news from another
// folder is held back until a pass in which every listing succeeds.
TEST_F(ChangePassTest, AServerErrorInOneFolderFailsThePassAndKeepsTheAnchor) {
    for (const char* name : {"a", "b", "c", "d", "e", "kaputt"}) {
        makeServerFolder(kShare, QString::fromLatin1(name));
    }
    reach(kShare);
    enumerate(QStringLiteral("share:") + kShare);
    for (const char* name : {"a", "b", "c", "d", "e", "kaputt"}) {
        // One second between the enumerations gives each folder its own time, with the failing one
        // as the newest.
        clock_.advance(1);
        enumerate(rowAt(kShare, QString::fromLatin1(name))->id);
    }
    // Gives the pass something it could report: a's listing shows neu.txt. Without it, the empty
    // lists checked below would prove nothing.
    writeServerFile(kShare, QStringLiteral("a/neu.txt"), "n");
    server().setFaults(
        {fault("GET", QStringLiteral("/api/files/") + kShare + QStringLiteral("/kaputt"), 500)});
    const auto failed = changes();
    ASSERT_TRUE(failed->error);
    EXPECT_TRUE(failed->error->is(ErrorDomain::kFileProvider, fp::kServerUnreachable));
    EXPECT_TRUE(failed->updated.isEmpty());
    EXPECT_TRUE(failed->deleted.isEmpty());
    EXPECT_EQ(currentAnchor(), QByteArray("1"));
    EXPECT_TRUE(logged(QStringLiteral("E Abgleich: Serverfehler (500).")));

    server().clearFaults();
    // The failure leaves no lasting state behind: once the server answers again, the very next
    // pass goes through.
    EXPECT_FALSE(changes()->error);
}

// Checks both limits separately by counting listing requests: first the age limit with f00 alone,
// then the limit of 60 with 61 folders that are all recent enough.
TEST_F(ChangePassTest, OnlyTheSixtyNewestFoldersOfTheLastTwelveHoursAreRefreshed) {
    // Pads the number to two digits, so 3 becomes f03. Without padding f1 would also be the
    // beginning of f10 to f19, and the request texts built from the names would overlap.
    auto name = [](int i) { return QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')); };
    auto listings = [&](int i) {
        return server().requestCount(QStringLiteral("GET /api/files/") + kShare + u'/' + name(i));
    };
    for (int i = 0; i <= 61; ++i) {
        makeServerFolder(kShare, name(i));
    }
    reach(kShare);
    enumerate(QStringLiteral("share:") + kShare);

    enumerate(rowAt(kShare, name(0))->id);
    // Puts f00 one second past the 43200 of the window. The share root, listed at the same time,
    // falls out with it.
    clock_.advance(43201);
    auto before = listings(0);
    EXPECT_FALSE(changes()->error);
    EXPECT_EQ(listings(0), before) << "enumerated 12 hours and 1 second ago";

    // Enumerates f01 to f61 one second apart, so f61 is the newest and f01 is 60 seconds older.
    // All 61 are well inside 12 hours, which leaves the count as the only reason to drop one.
    for (int i = 1; i <= 61; ++i) {
        clock_.advance(1);
        enumerate(rowAt(kShare, name(i))->id);
    }
    // Remembers the request counts before the pass, with the index equal to the folder's number.
    // The enumerations above have raised them already, so only the differences mean anything.
    QList<qint64> counts;
    for (int i = 0; i <= 61; ++i) {
        counts.append(listings(i));
    }
    EXPECT_FALSE(changes()->error);
    EXPECT_EQ(listings(0), counts[0]);
    EXPECT_EQ(listings(1), counts[1]) << "the 61st newest";
    // f02 to f61 are exactly 60 folders. The pass must list each of them once, neither skipping
    // one nor asking twice.
    for (int i = 2; i <= 61; ++i) {
        EXPECT_EQ(listings(i), counts[i] + 1) << qPrintable(name(i));
    }
}

// A listing is the server as it was when it was asked for. A change made here while it was on the way is
// missing from it, and folding it in would undo that change.
TEST_F(ChangePassTest, ALocalChangeMadeWhileItsFolderIsBeingListedIsNotUndone) {
    // One local change and the check that belongs to it. Both are void functions because the
    // ASSERT macros inside them return; such a return leaves only the lambda, and the loop over
    // the cases goes on.
    struct Case {
        const char* name;
        // Makes the change while the pass's listing of `folder` waits on the server.
        std::function<void(const ItemRow& folder, const ItemRow& file)> change;
        // Runs after the pass has finished. The two rows passed in were read before the change, so
        // they carry the old paths, which lets a check look at the old place and by identifier
        // separately.
        std::function<void(const ItemRow& folder, const ItemRow& file, const ChangeRecorder& pass)> check;
    };
    const auto at = [](const ItemRow& folder, const char* name) { return folder.path + u'/' + name; };
    const Case cases[] = {
        {"a file created there",
         [&](const ItemRow& folder, const ItemRow&) {
             ASSERT_FALSE(create(makeTemplate(folder.id, QStringLiteral("neu.txt")), localFile("neu")).error);
         },
         [&](const ItemRow& folder, const ItemRow&, const ChangeRecorder& pass) {
             const std::optional<ItemRow> created = rowAt(kShare, at(folder, "neu.txt"));
             ASSERT_TRUE(created) << "dropped by a listing older than the file";
             // The older listing lacks neu.txt, which for a row already in the store would
             // normally mean it was deleted on the server. The pass must not draw that conclusion
             // here.
             EXPECT_FALSE(pass.deleted.contains(created->id));
         }},
        {
            "a file removed there",
            [&](const ItemRow&, const ItemRow& file) { ASSERT_FALSE(remove(file.id)); },
            [&](const ItemRow& folder, const ItemRow& file, const ChangeRecorder& pass) {
                EXPECT_FALSE(rowAt(kShare, at(folder, "alt.txt"))) << "brought back by the older listing";
                // The row is looked up by path and by identifier, since a file brought back could
                // return under its old identifier or as a new row.
                EXPECT_FALSE(row(file.id));
                EXPECT_FALSE(pass.updatedNames().contains(QStringLiteral("alt.txt")));
            },
        },
        {"a file moved out of it",
         [&](const ItemRow& folder, const ItemRow& file) {
             // Ziel lies inside the folder being listed and has a row because trackOnly enumerated
             // that folder. The file therefore moves one level down, from alt.txt to Ziel/alt.txt.
             const ItemRow target = *rowAt(kShare, at(folder, "Ziel"));
             ASSERT_FALSE(
                 modify(makeChanged(file.id, target.id, file.name), fp::kFieldParentItemIdentifier).error);
         },
         [&](const ItemRow& folder, const ItemRow& file, const ChangeRecorder& pass) {
             EXPECT_FALSE(rowAt(kShare, at(folder, "alt.txt"))) << "a second row at the old place";
             ASSERT_TRUE(row(file.id));
             // The identifier has to survive with the new path. If the older listing won, the file
             // would count as deleted here and as new at its old place.
             EXPECT_EQ(row(file.id)->path, at(folder, "Ziel/alt.txt"));
             EXPECT_FALSE(pass.deleted.contains(file.id));
         }},
        {"the folder renamed",
         [&](const ItemRow& folder, const ItemRow&) {
             ASSERT_FALSE(modify(makeChanged(folder.id, folder.parent, folder.name + QStringLiteral("-neu")),
                                 fp::kFieldFilename)
                              .error);
         },
         [&](const ItemRow& folder, const ItemRow& file, const ChangeRecorder& pass) {
             // folder is the row from before the renaming, so this path still has the old folder
             // name. The pass asked for the listing under that name and must not create children
             // there.
             EXPECT_FALSE(rowAt(kShare, at(folder, "alt.txt"))) << "a row at the old place";
             ASSERT_TRUE(row(file.id));
             EXPECT_EQ(row(file.id)->path, folder.path + QStringLiteral("-neu/alt.txt"));
             EXPECT_FALSE(pass.deleted.contains(file.id));
         }},
        {"a file written anew",
         [&](const ItemRow&, const ItemRow& file) {
             ASSERT_FALSE(modify(makeChanged(file.id, file.parent, file.name), fp::kFieldContents,
                                 localFile("viel längerer Inhalt"))
                              .error);
         },
         [&](const ItemRow&, const ItemRow& file, const ChangeRecorder&) {
             ASSERT_TRUE(row(file.id));
             // The new contents are 21 bytes in UTF-8, where ä takes two, against the 3 bytes of
             // "alt" in the older listing.
             EXPECT_EQ(row(file.id)->size, qint64(QByteArray("viel längerer Inhalt").size()))
                 << "the older listing's size came back";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.advance(3);  // no listing of the case before is reused
        // Each case works in a folder of its own, for example Ordner-a-file-created-there, so rows
        // left by one case cannot satisfy or upset the check of another.
        const QString name = QStringLiteral("Ordner-") + QString::fromUtf8(c.name).replace(u' ', u'-');
        makeServerFolder(kShare, name + QStringLiteral("/Ziel"));
        writeServerFile(kShare, name + QStringLiteral("/alt.txt"), "alt");
        const QString slow = name + QStringLiteral("-langsam");
        makeServerFolder(kShare, slow);
        const ItemRow folder = trackOnly(name);
        // Must follow trackOnly, whose clock jump would otherwise push this folder out of the
        // window. Now both folders are tracked, and the pass has to wait for the slow one.
        enumerate(rowAt(kShare, slow)->id);
        // Read before the change, so the checks can follow the file by its original identifier.
        const ItemRow file = *rowAt(kShare, name + QStringLiteral("/alt.txt"));
        // A pass folds its listings in once all of them are there: the folder's own listing is answered at
        // once and then waits for the slow one.
        const QString listed = QStringLiteral("GET /api/files/") + kShare + u'/' + name;
        const QString slowPath = QStringLiteral("/api/files/") + kShare + u'/' + slow;
        // Delays a single listing of the slow folder by two seconds. That is the gap in which the
        // local change is made.
        server().setFaults(
            {QJsonObject{{"method", "GET"}, {"path", slowPath}, {"delayMs", 2000}, {"count", 1}}});
        // The enumerations above asked for the same listings. Without the reset their counts would
        // end the wait below before the pass had sent anything.
        server().resetRequestCount();

        // The pass is started by hand because the test needs control back while it is still
        // running; changes() hands over a finished one.
        auto pass = std::make_shared<ChangeRecorder>();
        ext()
            .enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier)
            ->enumerateChanges(pass, "1");
        ASSERT_TRUE(spinUntil([&] {
            return server().requestCount(listed) > 0 &&
                   server().requestCount(QStringLiteral("GET ") + slowPath) > 0;
        }));
        // The condition is never true, so this is a fixed wait of 300 ms that keeps events
        // running. It has to stay well below the 2000 ms of the delay, or the pass would be over
        // before the change.
        spinUntil([] { return false; }, 300);  // the folder's own answer arrives
        c.change(folder, file);
        ASSERT_TRUE(spinUntil([&] { return pass->done(); }));
        settle();
        ASSERT_FALSE(pass->error) << qPrintable(pass->error->description());
        c.check(folder, file, *pass);

        // The next pass brings the store in line with the server again.
        server().clearFaults();
        const auto next = changes();
        EXPECT_FALSE(next->error);
        // In each case the server already has the local change, so store and server agree on what
        // is gone and nothing is left to report as deleted.
        EXPECT_TRUE(next->deleted.isEmpty());
    }
}

// Two listings of one pass contradict each other about the same folder. The deletion wins, and the
// folder must not show up among the updates too.
TEST_F(ChangePassTest, ARowBothChangedAndDeletedInAPassIsReportedOnlyDeleted) {
    // The share root lists Ordner with a new date while Ordner's own listing is forbidden.
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    const ItemRow folder = reach(kShare, QStringLiteral("Ordner"));
    // The clock is not moved, unlike in trackOnly, so the share root stays tracked together with
    // Ordner and both are listed by the pass.
    enumerate(folder.id);
    setServerMtime(kShare, QStringLiteral("Ordner"), 1'600'000'000);
    // A folder that answers 403 is treated as gone: it is reported deleted and the pass succeeds,
    // whereas a 500 fails the whole pass.
    server().setFaults(
        {fault("GET", QStringLiteral("/api/files/") + kShare + QStringLiteral("/Ordner"), 403)});
    const auto pass = changes();
    EXPECT_FALSE(pass->error);
    EXPECT_TRUE(pass->deleted.contains(folder.id));
    for (const auto& item : pass->updated) {
        EXPECT_NE(item->itemIdentifier(), folder.id);
    }
    // Other rows may be updated in this pass, but the deletions have to be delivered before them.
    ASSERT_FALSE(pass->order.isEmpty());
    EXPECT_EQ(pass->order.first(), QStringLiteral("delete"));
}

TEST_F(ChangePassTest, AnAnchorTheStoreCannotWriteCompletesThePassWithItsError) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    trackOnly(QStringLiteral("Ordner"));
    // Gives the pass a change to record. Without one the anchor would stay as it is and the
    // refused write would not matter.
    writeServerFile(kShare, QStringLiteral("Ordner/b.txt"), "bb");
    {
        // A trigger stands in for a full disk: the anchor's row cannot be written.
        sqlite3* db = nullptr;
        const QString file = fp::domainDataDirectory(domain_.identifier) + QStringLiteral("/metadata.sqlite");
        // Opens the store's file through a second connection. The trigger becomes part of the
        // database itself, so it also holds for the extension's connection after this one is
        // closed.
        ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'voll'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    const auto pass = changes();
    ASSERT_TRUE(pass->error.has_value());
    EXPECT_TRUE(pass->updated.isEmpty()) << "reported under an anchor that was never written";
}

// The folder was tracked under the old spelling of the share. After the server changes only the
// letter case, the folder must still be found and listed, so that a new file in it is noticed.
TEST_F(ChangePassTest, AShareTheServerRespellsInLetterCaseKeepsItsFoldersRefreshed) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    writeServerFile(kShare, QStringLiteral("Ordner/a.txt"), "a");
    trackOnly(QStringLiteral("Ordner"));
    // Taken while the share still has its old name. The file is later written through this path
    // directly, so the write does not depend on how the share is spelled.
    const QString folderOnDisk = serverPath(kShare, QStringLiteral("Ordner"));
    // The server is restarted on the same port with the share's name in capitals (same folder), and back
    // afterwards, whatever the test finds.
    const auto respell = [](const QString& name) {
        server().stop();
        QJsonObject& config = server().config();
        // Qt's JSON values are copies, so changing listen, shares or a single share has no effect
        // until it is put back into its container.
        QJsonObject listen = config.value(QStringLiteral("listen")).toObject();
        // Pins the port in use now. A restart on another one would leave the extension talking to
        // an address where nobody answers.
        listen.insert(QStringLiteral("port"), server().port());
        config.insert(QStringLiteral("listen"), listen);
        QJsonArray shares = config.value(QStringLiteral("shares")).toArray();
        for (qsizetype i = 0; i < shares.size(); ++i) {
            QJsonObject share = shares[i].toObject();
            // Ignoring letter case lets the same function work both ways: it finds the share under
            // its usual name and, when restoring, under the capitals.
            if (share.value(QStringLiteral("name")).toString().compare(kShare, Qt::CaseInsensitive) == 0) {
                share.insert(QStringLiteral("name"), name);
                shares[i] = share;
            }
        }
        config.insert(QStringLiteral("shares"), shares);
        server().start();
    };
    // The destructor also runs when an ASSERT leaves the test early. It is set up before the first
    // respelling, so no exit can leave the server with the capitals for later tests.
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] { respell(kShare); }};
    respell(kShare.toUpper());

    changes();  // takes in the new spelling of the share
    QFile file(folderOnDisk + QStringLiteral("/b.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("bb");
    file.close();
    const auto pass = changes();
    EXPECT_FALSE(pass->error);
    // Asks only that b.txt is among the updates, since the respelled share may bring other rows
    // along.
    EXPECT_TRUE(pass->updatedNames().contains(QStringLiteral("b.txt")))
        << qPrintable(pass->updatedNames().join(u','));
}

TEST_F(ChangePassTest, AShareWhoseReadOnlyFlagFlippedIsReportedWithItsNewCapabilities) {
    const ItemRow share = reach(kShare);
    lookUp(share.id);
    // What an earlier share list said: read-only. The server now says writable.
    ext().shareInfo().update({RemoteShare{kShare, std::nullopt, std::nullopt, true},
                              RemoteShare{kReadOnlyShare, std::nullopt, std::nullopt, true}});
    const auto pass = changes();
    EXPECT_FALSE(pass->error);
    // Both shares were recorded as read-only, but only kShare differs from what the server says.
    // The other really is read-only, so exactly one item is reported.
    ASSERT_EQ(pass->updated.size(), 1);
    EXPECT_EQ(pass->updated.first()->itemIdentifier(), share.id);
    EXPECT_EQ(pass->updated.first()->capabilities(),
              fp::Capabilities(fp::kAllowsReading | fp::kAllowsWriting));
    // The read-only flag is part of the metadata version. That gives the share a new version when
    // the flag flips, even if nothing else about it changed.
    EXPECT_TRUE(pass->updated.first()->itemVersion().metadataVersion.endsWith("|false"));
    EXPECT_EQ(pass->anchor, QByteArray("2"));
    // The pass has recorded the new flag, so the same flip is not reported a second time.
    EXPECT_TRUE(changes()->updated.isEmpty());
}

// Fails each server request of a pass in turn (the share list, then every tracked folder's listing): the pass
// fails, and neither the anchor nor the store moves, so the next good pass still reports every change.
TEST_F(ChangePassTest, AFailureAtAnyRequestOfThePassLeavesAnchorAndStoreAsTheyWere) {
    const QStringList folderNames = {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    QList<ItemRow> folders;
    for (const QString& name : folderNames) {
        // All folders are made before the first one is reached, so the first listing of the share
        // root already shows the three of them.
        makeServerFolder(kShare, name);
        writeServerFile(kShare, name + QStringLiteral("/alt.txt"), "alt");
    }
    for (const QString& name : folderNames) {
        folders.append(reach(kShare, name));
    }
    clock_.advance(43200);
    // Enumerates the three folders again after the clock jump, which leaves them tracked and the
    // share root not. The pass then has exactly the four requests listed below.
    for (const ItemRow& folder : folders) {
        enumerate(folder.id);
    }
    enumerate(fp::kRootContainerItemIdentifier);
    const QByteArray anchor = currentAnchor();
    for (const QString& name : folderNames) {
        writeServerFile(kShare, name + QStringLiteral("/neu.txt"), "neu");
    }
    // Collects the share rows and the children of each folder. Comparing complete rows catches a
    // changed size or date as well as an added or dropped entry.
    const auto snapshot = [&] {
        QList<QList<ItemRow>> rows{ext().store().children(fp::kRootContainerItemIdentifier)};
        for (const ItemRow& folder : folders) {
            rows.append(ext().store().children(folder.id));
        }
        return rows;
    };
    const QList<QList<ItemRow>> before = snapshot();

    QStringList requests = {QStringLiteral("/api/shares")};
    for (const QString& name : folderNames) {
        requests.append(QStringLiteral("/api/files/") + kShare + u'/' + name);
    }
    // One round per request. When A fails, for instance, B and C still answer with their neu.txt,
    // and those good listings must not reach the store either.
    for (const QString& request : requests) {
        server().setFaults(QJsonArray{fault("GET", request, 500)});
        const auto failed = changes(anchor);
        EXPECT_TRUE(failed->error) << qPrintable(request);
        EXPECT_EQ(currentAnchor(), anchor) << qPrintable(request);
        EXPECT_EQ(snapshot(), before) << qPrintable(request);
        server().clearFaults();
    }
    const auto good = changes(anchor);
    ASSERT_FALSE(good->error);
    QStringList names = good->updatedNames();
    names.sort();
    // One neu.txt from each of the three folders. A failed round that had stored any of them would
    // make this list shorter.
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("neu.txt"), QStringLiteral("neu.txt"), QStringLiteral("neu.txt")}));
    EXPECT_NE(currentAnchor(), anchor);
}

TEST_F(ChangePassTest, WithoutAccountThePassFailsNotAuthenticated) {
    reach(kShare);
    removeAccount();
    const auto pass = changes();
    ASSERT_TRUE(pass->error);
    EXPECT_TRUE(pass->error->is(ErrorDomain::kFileProvider, fp::kNotAuthenticated));
    // Losing the account is handled like a server failure: the anchor stays at its first value, so
    // nothing is skipped once a pass works again.
    EXPECT_EQ(currentAnchor(), QByteArray("1"));
}

}  // namespace
}  // namespace kestrune::test
