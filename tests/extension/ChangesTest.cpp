// Creating, modifying and deleting items from the drive: checks before the server, the server operation,
// the store afterwards, and the failures.
#include "tests/extension/ExtensionFixture.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "access/APIError.h"

#include <QTemporaryDir>

namespace kestrune::test {
namespace {

// Sends create, modify and delete requests through the extension to a running test server and
// compares three places afterwards: the files on the server, the rows in the store and the answer
// with its error, progress and log line. Items must have a row before they can be modified or
// deleted, so tests write them on the server and enumerate the parent first. Refusals are told
// apart from server failures by counting writing requests before and after. Injected faults, locks
// and the account are shared state that a test sets step by step.
class ChangesTest : public ExtensionTest {
protected:
    // Writes a local file to serve as an item's new contents. Using a name again truncates the
    // earlier file, so loops can pass the same name each time. The file is closed on leaving,
    // before its path is used.
    QString localFile(const QString& name, const QByteArray& bytes) {
        const QString path = local_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }
    // Puts a file on the server and lists its parent, which is what gives the file a row and an
    // identifier. For a/b.txt the parent is a; a name without a slash lies in the share root,
    // given as the empty path.
    ItemRow serverFileRow(const QString& path, const QByteArray& bytes) {
        writeServerFile(kShare, path, bytes);
        const QString parent = path.contains(u'/') ? path.section(u'/', 0, -2) : QString();
        enumerate(reach(kShare, parent).id);
        const std::optional<ItemRow> file = rowAt(kShare, path);
        // A function with a return value cannot use ASSERT, so a file without a row is recorded as
        // a failure and an empty row is returned.
        EXPECT_TRUE(file) << qPrintable(path);
        return file.value_or(ItemRow{});
    }
    // Counts the requests that can change something on the server. Listings use GET and are left
    // out, so a test may enumerate freely between two calls without disturbing the comparison.
    qint64 writes() {
        return server().requestCount(QStringLiteral("POST ")) +
               server().requestCount(QStringLiteral("MOVE ")) +
               server().requestCount(QStringLiteral("PUT ")) +
               server().requestCount(QStringLiteral("DELETE "));
    }

    QTemporaryDir local_;
};

// --- Create ---

TEST_F(ChangesTest, CreateRefusesIgnoredNamesTheRootReadOnlySharesAndLinks) {
    const ItemRow share = reach(kShare);
    const ItemRow readOnly = reach(kReadOnlyShare);
    // The case with ~$Brief.docx names a parent that does not exist. It still expects the excluded
    // error, which fixes the order: the name is judged before the parent is looked up.
    const struct {
        const char* what;
        std::shared_ptr<fp::TemplateItem> item;
        ErrorDomain domain;
        int code;
    } cases[] = {
        {".DS_Store", makeTemplate(share.id, QStringLiteral(".DS_Store")), ErrorDomain::kFileProvider,
         fp::kExcludedFromSync},
        {"~$Brief.docx", makeTemplate(QStringLiteral("nirgends"), QStringLiteral("~$Brief.docx")),
         ErrorDomain::kFileProvider, fp::kExcludedFromSync},
        {"in the root", makeTemplate(fp::kRootContainerItemIdentifier, QStringLiteral("neu.txt")),
         ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"read-only share", makeTemplate(readOnly.id, QStringLiteral("neu.txt")), ErrorDomain::kCocoa,
         fp::kFileWriteNoPermission},
        {"symbolic link", makeTemplate(share.id, QStringLiteral("link"), fp::ContentType::symbolicLink()),
         ErrorDomain::kCocoa, fp::kFeatureUnsupported},
        {"alias", makeTemplate(share.id, QStringLiteral("alias"), fp::ContentType::aliasFile()),
         ErrorDomain::kCocoa, fp::kFeatureUnsupported},
    };
    // Taken after the setup, so the comparison at the end covers the refused calls alone.
    const auto before = writes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChangeResult result = create(c.item, localFile(QStringLiteral("inhalt"), "x"));
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->is(c.domain, c.code))
            << qPrintable(result.error->domainName()) << " " << result.error->code();
        EXPECT_FALSE(result.item);
        // A refusal must not look like a partly finished transfer, so the progress stays at zero.
        EXPECT_EQ(result.progress->completedUnitCount(), 0);
        // The failure has to be the newest log line and name the item, so each refusal is seen to
        // write its own entry.
        EXPECT_TRUE(
            logLines().last().startsWith(QStringLiteral("E Anlegen ") + c.item->name + QStringLiteral(": ")));
    }
    EXPECT_EQ(writes(), before);
    // The store is checked as well as the server: a refused item must not leave a row that the
    // drive would go on showing.
    EXPECT_EQ(ext().store().children(share.id).size(), 0);
}

// Covers the three shapes of a creation: a file with contents and date, a file without contents,
// and a folder in both of its content types.
TEST_F(ChangesTest, CreateUploadsFilesAndMakesFolders) {
    const ItemRow share = reach(kShare);

    auto file = makeTemplate(share.id, QStringLiteral("Angebot.pdf"));
    // A date far from the time of the test run shows that the upload carries the item's own date;
    // the server would otherwise stamp the file with the present.
    file->modified = QDateTime::fromSecsSinceEpoch(1'650'000'000, Qt::UTC);
    const ChangeResult created = create(file, localFile(QStringLiteral("a"), "Angebot"));
    ASSERT_FALSE(created.error) << qPrintable(created.error->description());
    EXPECT_EQ(readServerFile(kShare, QStringLiteral("Angebot.pdf")), QByteArray("Angebot"));
    EXPECT_EQ(QFileInfo(serverPath(kShare, QStringLiteral("Angebot.pdf"))).lastModified().toSecsSinceEpoch(),
              1'650'000'000);
    EXPECT_EQ(created.progress->completedUnitCount(), 100);
    ASSERT_TRUE(created.item);
    // Looks the row up by the identifier in the answer, which proves that the system was told the
    // same identifier that the store keeps.
    const std::optional<ItemRow> recorded = row(created.item->itemIdentifier());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->path, QStringLiteral("Angebot.pdf"));
    EXPECT_EQ(recorded->parent, share.id);
    // Seven is the length of "Angebot", the contents just uploaded.
    EXPECT_EQ(recorded->size, 7);
    EXPECT_EQ(recorded->mtime, 1'650'000'000) << "the parent refresh brought the server's date";

    // No contents are passed at all. The result still has to be a real file of zero bytes on the
    // server, not a refusal.
    const ChangeResult empty = create(makeTemplate(share.id, QStringLiteral("leer.txt")));
    ASSERT_FALSE(empty.error);
    EXPECT_TRUE(serverHas(kShare, QStringLiteral("leer.txt")));
    // In Qt a null and an empty QByteArray compare equal, so this line alone would not prove that
    // the file exists. That is why serverHas is asked first.
    EXPECT_EQ(readServerFile(kShare, QStringLiteral("leer.txt")), QByteArray());
    EXPECT_EQ(row(empty.item->itemIdentifier())->size, 0);

    // Both types have to end as a directory. The type's identifier is part of the name, which
    // keeps the second creation from meeting the folder of the first.
    for (const fp::ContentType& type : {fp::ContentType::folder(), fp::ContentType::directory()}) {
        const QString name = QStringLiteral("Ordner ") + type.identifier();
        const ChangeResult folder = create(makeTemplate(share.id, name, type));
        ASSERT_FALSE(folder.error) << qPrintable(name);
        EXPECT_TRUE(QFileInfo(serverPath(kShare, name)).isDir()) << qPrintable(name);
        EXPECT_TRUE(row(folder.item->itemIdentifier())->isFolder);
    }
}

// Creating over a known path replaces the contents and keeps the row's identity. A fresh
// identifier would leave the drive with two items for one file. The size goes from the 3 bytes of
// "alt" to the 5 of "neuer".
TEST_F(ChangesTest, CreateAtAPathTheStoreKnowsReusesItsIdentifier) {
    const ItemRow known = serverFileRow(QStringLiteral("bekannt.txt"), "alt");
    const ChangeResult result = create(makeTemplate(known.parent, QStringLiteral("bekannt.txt")),
                                       localFile(QStringLiteral("b"), "neuer"));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.item->itemIdentifier(), known.id);
    EXPECT_EQ(row(known.id)->size, 5);
}

// Each status of a failed upload maps to one error for the system, and several share a code: 409
// and 423 both mean it cannot synchronize, while 500 and a dropped connection both mean the server
// is unreachable.
TEST_F(ChangesTest, CreateFailuresOfTheServerAreMappedAndNothingIsStored) {
    const ItemRow share = reach(kShare);
    const QString glob = QStringLiteral("/api/files/") + kShare + QStringLiteral("/neu.txt");
    const struct {
        const char* what;
        QJsonObject fault;
        ErrorDomain domain;
        int code;
    } cases[] = {
        {"401", fault("PUT", glob, 401), ErrorDomain::kFileProvider, fp::kNotAuthenticated},
        {"403", fault("PUT", glob, 403), ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"404", fault("PUT", glob, 404), ErrorDomain::kFileProvider, fp::kNoSuchItem},
        {"409", fault("PUT", glob, 409), ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"423", fault("PUT", glob, 423), ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"500", fault("PUT", glob, 500), ErrorDomain::kFileProvider, fp::kServerUnreachable},
        {"dropped", drop("PUT", glob, 0), ErrorDomain::kFileProvider, fp::kServerUnreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file name is used in every case. That works because no case succeeds, so
        // neither the server nor the store has neu.txt when the next one begins.
        server().setFaults({c.fault});
        const ChangeResult result =
            create(makeTemplate(share.id, QStringLiteral("neu.txt")), localFile(QStringLiteral("n"), "neu"));
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->is(c.domain, c.code))
            << qPrintable(result.error->domainName()) << " " << result.error->code();
        // The row may be written only after the server has accepted the file, so a failed upload
        // leaves none behind.
        EXPECT_FALSE(rowAt(kShare, QStringLiteral("neu.txt")));
        EXPECT_TRUE(logLines().last().startsWith(QStringLiteral("E Anlegen neu.txt: ")));
    }
    // The faults go first, so the error that follows comes from the removed account and not from
    // an injected answer.
    server().clearFaults();
    removeAccount();
    const ChangeResult signedOut =
        create(makeTemplate(share.id, QStringLiteral("neu.txt")), localFile(QStringLiteral("n"), "neu"));
    EXPECT_TRUE(errorOf(signedOut.error).is(ErrorDomain::kFileProvider, fp::kNotAuthenticated));
}

// --- Modify ---

TEST_F(ChangesTest, ModifyWithoutContentsNameOrParentSendsNothing) {
    writeServerFile(kReadOnlyShare, QStringLiteral("fest.txt"), "fest");
    enumerate(reach(kReadOnlyShare).id);
    const ItemRow file = *rowAt(kReadOnlyShare, QStringLiteral("fest.txt"));
    const auto before = writes();
    auto changed = makeChanged(file.id, file.parent, file.name);
    // Neither of these two fields has a counterpart on the server. The call has to succeed
    // nonetheless and send nothing.
    const ChangeResult result = modify(changed, fp::kFieldLastUsedDate | fp::kFieldTagData);
    ASSERT_FALSE(result.error);
    // The answer carries the stored row unchanged, so the system is told the state as it is and
    // not what it asked for.
    EXPECT_EQ(std::dynamic_pointer_cast<const Item>(result.item)->row(), file);
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(result.progress->completedUnitCount(), 0);
}

// Both spellings name the same file when letter case is ignored, so the new name could be mistaken
// for an occupied target or for no change at all. It has to go through as an ordinary move.
TEST_F(ChangesTest, RenameOnlyInLetterCaseIsAServerMove) {
    const ItemRow file = serverFileRow(QStringLiteral("bericht.pdf"), "b");
    const ChangeResult result =
        modify(makeChanged(file.id, file.parent, QStringLiteral("Bericht.pdf")), fp::kFieldFilename);
    ASSERT_FALSE(result.error) << qPrintable(result.error->description());
    // On a file system that ignores letter case, a lookup would find the file under either name.
    // Only the directory's own list shows which spelling is stored.
    EXPECT_EQ(QDir(serverPath(kShare)).entryList(QDir::Files), QStringList{QStringLiteral("Bericht.pdf")});
    EXPECT_EQ(result.item->itemIdentifier(), file.id);
    EXPECT_EQ(result.item->filename(), QStringLiteral("Bericht.pdf"));
    EXPECT_EQ(row(file.id)->path, QStringLiteral("Bericht.pdf"));
    EXPECT_EQ(result.progress->completedUnitCount(), 100);
}

// Only the moved folder gets a new parent. The rows below keep identifier and parent and have the
// beginning of their paths rewritten, from Quelle/Unter/tief.txt to Ziel/Quelle/Unter/tief.txt.
TEST_F(ChangesTest, MovingAFolderKeepsEveryIdentifierAndRewritesThePathsBelow) {
    writeServerFile(kShare, QStringLiteral("Quelle/Unter/tief.txt"), "t");
    makeServerFolder(kShare, QStringLiteral("Ziel"));
    const ItemRow below = reach(kShare, QStringLiteral("Quelle/Unter"));
    // Gives tief.txt a row of its own. Without it the test would not see whether the rewriting
    // reaches down to the second level.
    enumerate(below.id);
    // These rows are read before the move because they can be found by their old paths only now.
    // Afterwards the identifiers are what leads back to them.
    const ItemRow source = *rowAt(kShare, QStringLiteral("Quelle"));
    const ItemRow deep = *rowAt(kShare, QStringLiteral("Quelle/Unter/tief.txt"));
    const ItemRow target = *rowAt(kShare, QStringLiteral("Ziel"));

    const ChangeResult result =
        modify(makeChanged(source.id, target.id, source.name), fp::kFieldParentItemIdentifier);
    ASSERT_FALSE(result.error) << qPrintable(result.error->description());
    EXPECT_TRUE(serverHas(kShare, QStringLiteral("Ziel/Quelle/Unter/tief.txt")));
    EXPECT_EQ(row(source.id)->path, QStringLiteral("Ziel/Quelle"));
    EXPECT_EQ(row(source.id)->parent, target.id);
    EXPECT_EQ(row(below.id)->path, QStringLiteral("Ziel/Quelle/Unter"));
    EXPECT_EQ(row(deep.id)->path, QStringLiteral("Ziel/Quelle/Unter/tief.txt"));
}

// A single call changes the parent, the name and the contents. The move has to come first and the
// upload has to use its result, since an upload to the old path would bring alt.txt back.
TEST_F(ChangesTest, AContentChangeAfterAMoveGoesToTheNewPath) {
    const ItemRow file = serverFileRow(QStringLiteral("alt.txt"), "alt");
    makeServerFolder(kShare, QStringLiteral("Neu"));
    // The share root was listed a moment ago, before Neu existed. Moving the clock keeps that
    // listing from being reused, so the next line sees the folder.
    clock_.advance(3);
    enumerate(file.parent);
    const ItemRow folder = *rowAt(kShare, QStringLiteral("Neu"));
    auto changed = makeChanged(file.id, folder.id, QStringLiteral("neu.txt"));
    changed->modified = QDateTime::fromSecsSinceEpoch(1'655'555'555, Qt::UTC);
    const ChangeResult result =
        modify(changed, fp::kFieldContents | fp::kFieldFilename | fp::kFieldParentItemIdentifier,
               localFile(QStringLiteral("inhalt"), "neuer Inhalt"));
    ASSERT_FALSE(result.error) << qPrintable(result.error->description());
    // Also guards against an upload that went to the old path after the move and created the file
    // there again.
    EXPECT_FALSE(serverHas(kShare, QStringLiteral("alt.txt")));
    EXPECT_EQ(readServerFile(kShare, QStringLiteral("Neu/neu.txt")), QByteArray("neuer Inhalt"));
    const ItemRow moved = *row(file.id);
    EXPECT_EQ(moved.path, QStringLiteral("Neu/neu.txt"));
    // Twelve bytes: "neuer" with 5, a space and "Inhalt" with 6. The row before had the 3 bytes of
    // "alt".
    EXPECT_EQ(moved.size, 12);
    EXPECT_EQ(moved.mtime, 1'655'555'555);
    // The answer must be built from the row after the upload. One built after the move alone would
    // still give the old size.
    EXPECT_EQ(result.item->documentSize(), 12);
}

// The counterpart for changes to existing items: each refusal is decided from the store and the
// request, without a writing request to the server.
TEST_F(ChangesTest, ModifyRefusalsBeforeTheServer) {
    const ItemRow file = serverFileRow(QStringLiteral("datei.txt"), "d");
    const ItemRow share = *row(QStringLiteral("share:") + kShare);
    const ItemRow other = reach(kReadOnlyShare);
    writeServerFile(kReadOnlyShare, QStringLiteral("fest.txt"), "f");
    enumerate(other.id);
    const ItemRow fixed = *rowAt(kReadOnlyShare, QStringLiteral("fest.txt"));
    // The case into another share aims at the read-only one and still expects the unsupported
    // error. So crossing shares is ruled out before the target's permission is considered.
    const struct {
        const char* what;
        std::shared_ptr<fp::TemplateItem> item;
        fp::ItemFields fields;
        ErrorDomain domain;
        int code;
    } cases[] = {
        {"unknown item", makeChanged(QStringLiteral("unbekannt"), share.id, QStringLiteral("x")),
         fp::kFieldFilename, ErrorDomain::kFileProvider, fp::kNoSuchItem},
        {"read-only share", makeChanged(fixed.id, fixed.parent, QStringLiteral("neu.txt")),
         fp::kFieldFilename, ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"rename a share", makeChanged(share.id, fp::kRootContainerItemIdentifier, QStringLiteral("Anders")),
         fp::kFieldFilename, ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"into the root", makeChanged(file.id, fp::kRootContainerItemIdentifier, file.name),
         fp::kFieldParentItemIdentifier, ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"into another share", makeChanged(file.id, other.id, file.name), fp::kFieldParentItemIdentifier,
         ErrorDomain::kCocoa, fp::kFeatureUnsupported},
        {"to an ignored name", makeChanged(file.id, file.parent, QStringLiteral("Thumbs.db")),
         fp::kFieldFilename, ErrorDomain::kFileProvider, fp::kExcludedFromSync},
    };
    // The setup has written only to the server's disk and enumerated, but the count is taken here
    // so that nothing before it can matter.
    const auto before = writes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChangeResult result = modify(c.item, c.fields);
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->is(c.domain, c.code))
            << qPrintable(result.error->domainName()) << " " << result.error->code();
        // The log names the item by the name in the request, so for a refused rename it is the
        // wanted name that appears, for example Thumbs.db.
        EXPECT_TRUE(
            logLines().last().startsWith(QStringLiteral("E Ändern ") + c.item->name + QStringLiteral(": ")));
    }
    EXPECT_EQ(writes(), before);
    // Compares the complete row, since a rename or move applied to the store too early would show
    // in its path or parent.
    EXPECT_EQ(*row(file.id), file);
    EXPECT_TRUE(serverHas(kShare, QStringLiteral("datei.txt")));
}

TEST_F(ChangesTest, ModifyFailuresOfTheServerAreMapped) {
    const ItemRow file = serverFileRow(QStringLiteral("datei.txt"), "d");
    // Written after the share root was listed, so the store has no row for belegt.txt. The
    // conflict in the first case must therefore come from the server's answer.
    writeServerFile(kShare, QStringLiteral("belegt.txt"), "b");
    // A rename is a MOVE on the WebDAV path of the old name, while contents go by PUT to the files
    // path. A fault set on one leaves the other untouched.
    const QString moveGlob = QStringLiteral("/webdav/") + kShare + QStringLiteral("/datei.txt");
    const QString putGlob = QStringLiteral("/api/files/") + kShare + QStringLiteral("/datei.txt");
    const struct {
        const char* what;
        QJsonArray faults;
        QString newName;
        fp::ItemFields fields;
        ErrorDomain domain;
        int code;
        // The API error wrapped inside the reported one. It is needed to tell a conflict from a
        // lock, because both reach the system as the same cannot-synchronize code.
        std::optional<APIError> behind;
    } cases[] = {
        {"existing target",
         {},
         QStringLiteral("belegt.txt"),
         fp::kFieldFilename,
         ErrorDomain::kFileProvider,
         fp::kCannotSynchronize,
         APIError::conflict},
        {"move 423",
         {fault("MOVE", moveGlob, 423)},
         QStringLiteral("x.txt"),
         fp::kFieldFilename,
         ErrorDomain::kFileProvider,
         fp::kCannotSynchronize,
         APIError::locked},
        {"move 500",
         {fault("MOVE", moveGlob, 500)},
         QStringLiteral("x.txt"),
         fp::kFieldFilename,
         ErrorDomain::kFileProvider,
         fp::kServerUnreachable,
         APIError::server},
        {"upload 423",
         {fault("PUT", putGlob, 423)},
         QStringLiteral("datei.txt"),
         fp::kFieldContents,
         ErrorDomain::kFileProvider,
         fp::kCannotSynchronize,
         APIError::locked},
        {"upload 403",
         {fault("PUT", putGlob, 403)},
         QStringLiteral("datei.txt"),
         fp::kFieldContents,
         ErrorDomain::kCocoa,
         fp::kFileWriteNoPermission,
         APIError::forbidden},
        {"upload 404",
         {fault("PUT", putGlob, 404)},
         QStringLiteral("datei.txt"),
         fp::kFieldContents,
         ErrorDomain::kFileProvider,
         fp::kNoSuchItem,
         APIError::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().setFaults(c.faults);
        // Contents are passed in every case, but only the fields decide what is done. The three
        // rename cases must not upload them.
        const ChangeResult result = modify(makeChanged(file.id, file.parent, c.newName), c.fields,
                                           localFile(QStringLiteral("neu"), "neuer Inhalt"));
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->is(c.domain, c.code))
            << qPrintable(result.error->domainName()) << " " << result.error->code();
        // The wrapped error has to survive the mapping, so that callers can still ask for the
        // precise cause.
        EXPECT_EQ(underlyingApiError(*result.error), c.behind);
        EXPECT_EQ(*row(file.id), file) << "the store follows only what the server accepted";
    }
    // Both files still have their first byte of contents: no failed upload got through, and the
    // refused rename did not overwrite its target.
    EXPECT_EQ(readServerFile(kShare, QStringLiteral("datei.txt")), QByteArray("d"));
    EXPECT_EQ(readServerFile(kShare, QStringLiteral("belegt.txt")), QByteArray("b"));
}

// A change with a new name and new contents is two server operations, and the second may fail
// alone. The first is not undone; the call reports the failure while the store records the move
// that did happen.
TEST_F(ChangesTest, AFailedUploadAfterAMoveLeavesTheMoveDone) {
    const ItemRow file = serverFileRow(QStringLiteral("datei.txt"), "d");
    // The fault sits on the new name because the upload follows the move and goes there. On the
    // old name it would never be hit.
    server().setFaults(
        {fault("PUT", QStringLiteral("/api/files/") + kShare + QStringLiteral("/umbenannt.txt"), 500)});
    const ChangeResult result =
        modify(makeChanged(file.id, file.parent, QStringLiteral("umbenannt.txt")),
               fp::kFieldFilename | fp::kFieldContents, localFile(QStringLiteral("n"), "neu"));
    EXPECT_TRUE(errorOf(result.error).is(ErrorDomain::kFileProvider, fp::kServerUnreachable));
    EXPECT_TRUE(serverHas(kShare, QStringLiteral("umbenannt.txt")));
    // The store must follow the server even though the call failed. With the old path kept, a
    // repeated upload would go to a name that no longer exists.
    EXPECT_EQ(row(file.id)->path, QStringLiteral("umbenannt.txt"));
}

// --- Delete ---

TEST_F(ChangesTest, DeleteRemovesOnTheServerAndTheSubtreeLocally) {
    writeServerFile(kShare, QStringLiteral("Ordner/Unter/x.txt"), "x");
    const ItemRow below = reach(kShare, QStringLiteral("Ordner/Unter"));
    enumerate(below.id);
    const ItemRow folder = *rowAt(kShare, QStringLiteral("Ordner"));
    const ItemRow file = *rowAt(kShare, QStringLiteral("Ordner/Unter/x.txt"));
    // remove returns the error if there is one, so false here means the deletion succeeded.
    EXPECT_FALSE(remove(folder.id));
    EXPECT_FALSE(serverHas(kShare, QStringLiteral("Ordner")));
    EXPECT_FALSE(row(folder.id));
    EXPECT_FALSE(row(below.id));
    EXPECT_FALSE(row(file.id));
}

// Deletion is about the result: if the item is not there afterwards, the call succeeds. The three
// cases differ in what is sent: nothing for an unknown identifier or an ignored name, a request
// for a file the store still knows.
TEST_F(ChangesTest, DeleteOfUnknownIgnoredAndAlreadyGoneItemsSucceeds) {
    const ItemRow share = reach(kShare);
    const auto before = writes();
    EXPECT_FALSE(remove(QStringLiteral("unbekannt")));
    EXPECT_EQ(writes(), before);

    // A row with an ignored name can only have come from elsewhere; it never reached the server.
    writeServerFile(kShare, QStringLiteral(".DS_Store"), "x");
    // The row is put into the store by hand, with CLUTTER as its fixed identifier, because it is
    // not meant to arise through a listing. The write runs inside a transaction of the store.
    const ItemRow clutter = ext().store().inTransaction([&] {
        return ext().store().upsert(kShare, QStringLiteral(".DS_Store"), share.id,
                                    QStringLiteral(".DS_Store"), false, 1, 0,
                                    [](const ListingEntry&) { return QStringLiteral("CLUTTER"); });
    });
    EXPECT_FALSE(remove(clutter.id));
    EXPECT_FALSE(row(clutter.id));
    // Only the row goes. The server's file of that name stays, since ignored names are never
    // touched there.
    EXPECT_TRUE(serverHas(kShare, QStringLiteral(".DS_Store")));
    EXPECT_EQ(writes(), before);

    const ItemRow gone = serverFileRow(QStringLiteral("weg.txt"), "w");
    // Deletes the file behind the store's back, so the row is still there and the extension has to
    // ask the server to find out.
    QFile::remove(serverPath(kShare, QStringLiteral("weg.txt")));
    EXPECT_FALSE(remove(gone.id)) << "not found on the server counts as deleted";
    // The row has to go in this case too. If it stayed, the drive would keep showing a file that
    // can no longer be deleted.
    EXPECT_FALSE(row(gone.id));
}

// A row may leave the store only when the server has let go of the item. The first two cases are
// refused beforehand for being a share or lying in a read-only one; the others fail at the server.
TEST_F(ChangesTest, DeleteRefusalsAndFailuresKeepTheRow) {
    const ItemRow file = serverFileRow(QStringLiteral("datei.txt"), "d");
    const ItemRow share = *row(QStringLiteral("share:") + kShare);
    writeServerFile(kReadOnlyShare, QStringLiteral("fest.txt"), "f");
    enumerate(reach(kReadOnlyShare).id);
    const ItemRow fixed = *rowAt(kReadOnlyShare, QStringLiteral("fest.txt"));
    const QString glob = QStringLiteral("/api/files/") + kShare + QStringLiteral("/datei.txt");
    const struct {
        const char* what;
        QString id;
        QJsonArray faults;
        ErrorDomain domain;
        int code;
    } cases[] = {
        {"a share", share.id, {}, ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"read-only share", fixed.id, {}, ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"403", file.id, {fault("DELETE", glob, 403)}, ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"423", file.id, {fault("DELETE", glob, 423)}, ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"409", file.id, {fault("DELETE", glob, 409)}, ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"500", file.id, {fault("DELETE", glob, 500)}, ErrorDomain::kFileProvider, fp::kServerUnreachable},
        {"401", file.id, {fault("DELETE", glob, 401)}, ErrorDomain::kFileProvider, fp::kNotAuthenticated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All five server cases use the same file. Each failure leaves it in place on both sides,
        // so the next case starts from the same state.
        server().setFaults(c.faults);
        const std::optional<Error> error = remove(c.id);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(c.domain, c.code)) << qPrintable(error->domainName()) << " " << error->code();
        EXPECT_TRUE(row(c.id));
        // The log line has the identifier where creating and modifying have the name, because a
        // deletion is given nothing else.
        EXPECT_TRUE(logLines().last().startsWith(QStringLiteral("E Löschen ") + c.id + QStringLiteral(": ")));
    }
    server().clearFaults();
    // A file held open elsewhere: the drive can still tell it from other conflicts.
    server().setLocks({kShare + QStringLiteral("/datei.txt")});
    const Error locked = errorOf(remove(file.id));
    EXPECT_TRUE(locked.is(ErrorDomain::kFileProvider, fp::kCannotSynchronize));
    EXPECT_EQ(underlyingApiError(locked), APIError::locked);
    // Releases the lock before the account is removed, so the last failure can only come from
    // signing out.
    server().setLocks({});
    removeAccount();
    EXPECT_TRUE(errorOf(remove(file.id)).is(ErrorDomain::kFileProvider, fp::kNotAuthenticated));
    // After all these attempts the file is still on the server: none of the failed deletions took
    // effect halfway.
    EXPECT_TRUE(serverHas(kShare, QStringLiteral("datei.txt")));
}

}  // namespace
}  // namespace kestrune::test
