// Content download: the bytes, the item handed back with them, and the failures.
#include "tests/extension/ExtensionFixture.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "access/APIError.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

namespace kestrune::test {
namespace {

// Adds what the download tests share: a file that exists on the server and has a row in the store,
// a view of the domain's temporary folders, and the bytes found at a returned path.
class DownloadTest : public ExtensionTest {
protected:
    // Writes the file, then enumerates its parent, because it is the parent's listing that gives
    // the file a row. Call it again for the same path within three seconds and the row may still
    // show the old size.
    ItemRow reachFile(const QString& path, const QByteArray& bytes) {
        writeServerFile(kShare, path, bytes);
        // Cuts off the last path component: "Berichte/Q1 2024.pdf" gives "Berichte". A path
        // without a slash lies directly in the share, whose path is empty.
        const QString parent = path.contains(u'/') ? path.section(u'/', 0, -2) : QString();
        const ItemRow folder = reach(kShare, parent);
        enumerate(folder.id);
        const std::optional<ItemRow> file = rowAt(kShare, path);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a row. After a failure the caller goes on with an empty row.
        EXPECT_TRUE(file);
        return file.value_or(ItemRow{});
    }
    // Names only, without . and .., so that two calls can be compared to see whether a download
    // left a folder behind.
    QStringList temporaryFolders() {
        return QDir(fp::domainTemporaryDirectory(domain_.identifier))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    static QByteArray contentsOf(const QString& path) {
        QFile file(path);
        // A file that cannot be opened yields a marker and not an empty array, which would look
        // the same as a file of zero bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
};

TEST_F(DownloadTest, AnUnchangedFileCostsOneRequestAndComesWithItsStoredItem) {
    const ItemRow file = reachFile(QStringLiteral("Berichte/Q1 2024.pdf"), "Quartal eins");
    lookUp(file.id);  // the share's flags are fresh now
    // Counted after the look-up, so a request for the share flags cannot slip into the figure.
    // What remains is the content request alone: size and date match the row, and the parent is
    // not listed again.
    const auto requests = server().requestCount();
    const FetchResult result = fetch(file.id);
    ASSERT_FALSE(result.error) << qPrintable(result.error->description());
    EXPECT_EQ(server().requestCount(), requests + 1);
    EXPECT_EQ(contentsOf(result.path), QByteArray("Quartal eins"));
    // Named neutrally: an item's own name may be longer than a file name can be here.
    EXPECT_EQ(QFileInfo(result.path).fileName(), QStringLiteral("contents"));
    EXPECT_TRUE(result.path.startsWith(fp::domainTemporaryDirectory(domain_.identifier) + u'/'));
    ASSERT_TRUE(result.item);
    // Compares the whole row, not just single fields, so the item handed back carries exactly what
    // the store held before the download.
    EXPECT_EQ(std::dynamic_pointer_cast<const Item>(result.item)->row(), file);
    EXPECT_EQ(result.progress->completedUnitCount(), 100);
    EXPECT_EQ(result.progress->totalUnitCount(), 100);
}

// The row says 3 bytes while the server now sends 10. The mismatch makes the download list the
// parent again, and the item is built from the refreshed row, keeping its identifier.
TEST_F(DownloadTest, AFileThatGrewOnTheServerComesWithItsNewSizeAndDate) {
    const ItemRow file = reachFile(QStringLiteral("Berichte/wachsend.txt"), "123");
    writeServerFile(kShare, QStringLiteral("Berichte/wachsend.txt"), "1234567890");
    // A fixed time makes the version predictable: it is the modification time and the size joined
    // by a hyphen, here 1700000123-10.
    setServerMtime(kShare, QStringLiteral("Berichte/wachsend.txt"), 1'700'000'123);
    const QString listing = QStringLiteral("GET /api/files/") + kShare + QStringLiteral("/Berichte");
    const auto listings = server().requestCount(listing);
    const FetchResult result = fetch(file.id);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(contentsOf(result.path), QByteArray("1234567890"));
    EXPECT_GE(server().requestCount(listing), listings + 1) << "the parent was listed again";
    ASSERT_TRUE(result.item);
    EXPECT_EQ(result.item->documentSize(), 10);
    EXPECT_EQ(result.item->itemVersion().contentVersion, QByteArray("1700000123-10"));
    EXPECT_EQ(row(file.id)->size, 10);
    EXPECT_EQ(result.item->itemIdentifier(), file.id);
}

TEST_F(DownloadTest, AFileThatGrewSentWithoutItsLengthIsListedAgainAndFetchedInTheSameRequest) {
    // Without a Content-Length the listed size bounds the body: more bytes than that end the first transfer,
    // the parent is listed again and the file fetched once more with its new size.
    const ItemRow file = reachFile(QStringLiteral("Berichte/ohne-laenge.txt"), "123");
    writeServerFile(kShare, QStringLiteral("Berichte/ohne-laenge.txt"), "1234567890");
    server().setFaults(QJsonArray{QJsonObject{{QStringLiteral("method"), QStringLiteral("GET")},
                                              {QStringLiteral("path"), QStringLiteral("*/ohne-laenge.txt")},
                                              {QStringLiteral("noLength"), true}}});
    const FetchResult result = fetch(file.id);
    server().clearFaults();
    ASSERT_FALSE(result.error) << qPrintable(result.error->description());
    EXPECT_EQ(contentsOf(result.path), QByteArray("1234567890"));
    ASSERT_TRUE(result.item);
    EXPECT_EQ(result.item->documentSize(), 10);
}

TEST_F(DownloadTest, AParentThatCannotBeListedAgainDoesNotFailTheDownload) {
    const ItemRow file = reachFile(QStringLiteral("Berichte/wachsend.txt"), "123");
    writeServerFile(kShare, QStringLiteral("Berichte/wachsend.txt"), "1234567890");
    // The path names the folder alone, so the listing fails while the request for the file below
    // it still goes through.
    server().setFaults(
        {fault("GET", QStringLiteral("/api/files/") + kShare + QStringLiteral("/Berichte"), 500)});
    const FetchResult result = fetch(file.id);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(contentsOf(result.path), QByteArray("1234567890"));
    // Bytes and item disagree here on purpose: the content has 10 bytes, the item still states the
    // 3 from the row. The complete download is worth more than a current size.
    EXPECT_EQ(std::dynamic_pointer_cast<const Item>(result.item)->row(), file)
        << "built from the row as stored";
    EXPECT_EQ(result.progress->completedUnitCount(), 100);
}

TEST_F(DownloadTest, SharesAndFoldersHaveNoContents) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    const ItemRow folder = reach(kShare, QStringLiteral("Ordner"));
    const auto requests = server().requestCount(QStringLiteral("GET /api/files/"));
    // Three reasons for the same answer: a stored folder, a share, and an identifier without a
    // row. The unchanged request count shows that they are turned down before the server is asked
    // for content.
    for (const QString& id : {folder.id, QStringLiteral("share:") + kShare, QStringLiteral("unbekannt")}) {
        const FetchResult result = fetch(id);
        EXPECT_TRUE(errorOf(result.error).is(ErrorDomain::kFileProvider, fp::kNoSuchItem)) << qPrintable(id);
        EXPECT_TRUE(result.path.isEmpty());
        EXPECT_FALSE(result.item);
    }
    EXPECT_EQ(server().requestCount(QStringLiteral("GET /api/files/")), requests);
}

TEST_F(DownloadTest, WithoutAccountTheDownloadFailsAndLeavesNoTemporaryFolder) {
    const ItemRow file = reachFile(QStringLiteral("a.txt"), "a");
    // Only now, because reachFile needs the account to list the parent. The folder list is taken
    // after that too, so a difference could only come from the failing download.
    removeAccount();
    const QStringList before = temporaryFolders();
    const FetchResult result = fetch(file.id);
    EXPECT_TRUE(errorOf(result.error).is(ErrorDomain::kFileProvider, fp::kNotAuthenticated));
    EXPECT_EQ(temporaryFolders(), before);
    EXPECT_EQ(result.progress->completedUnitCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("E Download ") + file.id + QStringLiteral(": ") +
                       makeError(APIError::unauthorized).description()));
}

TEST_F(DownloadTest, ServerFailuresAreMappedLoggedAndLeaveNoProgress) {
    QByteArray big(256 * 1024, 'x');
    const ItemRow file = reachFile(QStringLiteral("gross.bin"), big);
    const QString glob = QStringLiteral("/api/files/") + kShare + QStringLiteral("/gross.bin");
    // One row per failure: the fault to set, the domain and code the system gets to see, and the
    // API error kept underneath. The last is empty for the dropped connection, where the transfer
    // breaks off and no error status explains it.
    const struct {
        const char* what;
        QJsonObject fault;
        ErrorDomain domain;
        int code;
        std::optional<APIError> behind;
    } cases[] = {
        {"401", fault("GET", glob, 401), ErrorDomain::kFileProvider, fp::kNotAuthenticated,
         APIError::unauthorized},
        {"403", fault("GET", glob, 403), ErrorDomain::kCocoa, fp::kFileWriteNoPermission,
         APIError::forbidden},
        {"404", fault("GET", glob, 404), ErrorDomain::kFileProvider, fp::kNoSuchItem, APIError::notFound},
        {"409", fault("GET", glob, 409), ErrorDomain::kFileProvider, fp::kCannotSynchronize,
         APIError::conflict},
        {"423", fault("GET", glob, 423), ErrorDomain::kFileProvider, fp::kCannotSynchronize,
         APIError::locked},
        {"500", fault("GET", glob, 500), ErrorDomain::kFileProvider, fp::kServerUnreachable,
         APIError::server},
        {"dropped", drop("GET", glob, 1000), ErrorDomain::kFileProvider, fp::kServerUnreachable,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().setFaults({c.fault});
        const FetchResult result = fetch(file.id);
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->is(c.domain, c.code))
            << qPrintable(result.error->domainName()) << " " << result.error->code();
        // The mapped code alone does not tell the cases apart: 409 and 423 both become
        // kCannotSynchronize, and only the underlying error still says conflict or locked.
        EXPECT_EQ(underlyingApiError(*result.error), c.behind);
        EXPECT_EQ(result.progress->completedUnitCount(), 0);
        EXPECT_FALSE(result.item);
        // The last line is the one that counts, because earlier rounds have logged the same prefix
        // for the same file.
        EXPECT_TRUE(
            logLines().last().startsWith(QStringLiteral("E Download ") + file.id + QStringLiteral(": ")));
    }
    server().clearFaults();
    // The same identifier downloads in full afterwards, so none of the failures, the 404 included,
    // has cost the file its row.
    const FetchResult result = fetch(file.id);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(contentsOf(result.path), big);
}

}  // namespace
}  // namespace kestrune::test
