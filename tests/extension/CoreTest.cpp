// Start-up, item look-up, the share read-only flags and the listing cache, seen through the entry points.
#include "tests/extension/ExtensionFixture.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

namespace kestrune::test {
namespace {

using CoreTest = ExtensionTest;

// The fixture has started the extension before the body runs, so the test only looks at what
// start-up left behind: the database file in the domain's data directory and the log line.
TEST_F(CoreTest, StartUpOpensTheDomainsOwnDatabaseAndLogsIt) {
    EXPECT_TRUE(
        QFileInfo::exists(fp::domainDataDirectory(domain_.identifier) + QStringLiteral("/metadata.sqlite")));
    EXPECT_TRUE(logged(QStringLiteral("I Erweiterung gestartet für ") + domain_.identifier))
        << qPrintable(logLines().join('\n'));
}

// Uses plain TEST, since the extension must be constructed inside the death statement and not by a
// fixture. The threadsafe style runs the test binary afresh for the child process instead of
// continuing from a fork of a process that may have threads.
TEST(ExtensionStartUp, AStoreThatCannotBeOpenedEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fp::Domain domain{QStringLiteral("kestrune-0badbadbad00"), QStringLiteral("X")};
    // A folder where the database file belongs.
    ASSERT_TRUE(
        QDir().mkpath(fp::domainDataDirectory(domain.identifier) + QStringLiteral("/metadata.sqlite")));
    // Two things must hold: the process ends with exit code 1, and the message appears on its
    // standard error.
    EXPECT_EXIT({ FileProviderExtension extension(domain); }, ::testing::ExitedWithCode(1),
                "Metadaten-Datenbank: SQLite nicht zu");
}

TEST_F(CoreTest, LookUpAnswersRootSharesAndOnlyStoredIdentifiers) {
    const ItemResult root = lookUp(fp::kRootContainerItemIdentifier);
    ASSERT_TRUE(root.item);
    EXPECT_EQ(root.item->filename(), domain_.displayName);
    EXPECT_EQ(root.item->itemIdentifier(), fp::kRootContainerItemIdentifier);

    // Has to run before reach() below. The share's identifier is well formed, but no row carries
    // it yet, so it is refused just like the made-up one; once the share is stored, the look-up
    // succeeds.
    for (const QString& id :
         {fp::kWorkingSetContainerItemIdentifier, fp::kTrashContainerItemIdentifier,
          QStringLiteral("share:") + kShare, QStringLiteral("0E0C0A3E-0000-4000-8000-000000000000")}) {
        const ItemResult missing = lookUp(id);
        EXPECT_FALSE(missing.item) << qPrintable(id);
        EXPECT_TRUE(errorOf(missing.error).is(ErrorDomain::kFileProvider, fp::kNoSuchItem)) << qPrintable(id);
    }

    const ItemRow share = reach(kShare);
    const ItemResult found = lookUp(share.id);
    ASSERT_TRUE(found.item);
    EXPECT_EQ(found.item->filename(), kShare);
    EXPECT_EQ(found.item->capabilities(), fp::Capabilities(fp::kAllowsReading | fp::kAllowsWriting));
    const ItemResult readOnly = lookUp(reach(kReadOnlyShare).id);
    ASSERT_TRUE(readOnly.item);
    EXPECT_EQ(readOnly.item->capabilities(), fp::Capabilities(fp::kAllowsReading));
}

TEST_F(CoreTest, ShareFlagsAreAskedForAgainOnlyAfterThreeHundredSeconds) {
    const ItemRow share = reach(kShare);
    // Makes sure the flags are fresh before the count is taken. From here 299 s cause no request,
    // and one more second, 300 s in total, causes exactly one: the limit itself already counts as
    // expired.
    lookUp(share.id);
    const auto before = server().requestCount(QStringLiteral("GET /api/shares"));
    clock_.advance(299);
    lookUp(share.id);
    EXPECT_EQ(server().requestCount(QStringLiteral("GET /api/shares")), before);
    clock_.advance(1);
    lookUp(share.id);
    EXPECT_EQ(server().requestCount(QStringLiteral("GET /api/shares")), before + 1);
}

TEST_F(CoreTest, AShareThatCannotBeConfirmedIsReadOnly) {
    const ItemRow share = reach(kShare);
    // A share the server does not list.
    const ItemRow gone = ext().store().inTransaction([&] {
        // Written straight into the store, because an enumeration would never yield a share that
        // is missing from the server's list. The callback supplies the identifier for the new row.
        return ext().store().upsert(QStringLiteral("Verschwunden"), QString(),
                                    fp::kRootContainerItemIdentifier, QStringLiteral("Verschwunden"), true, 0,
                                    0,
                                    [](const ListingEntry&) { return QStringLiteral("share:Verschwunden"); });
    });
    const ItemResult unlisted = lookUp(gone.id);
    ASSERT_TRUE(unlisted.item);
    EXPECT_EQ(unlisted.item->capabilities(), fp::Capabilities(fp::kAllowsReading));

    // Flags expired, no account: the writable share counts as read-only too.
    clock_.advance(300);
    removeAccount();
    const ItemResult signedOut = lookUp(share.id);
    ASSERT_TRUE(signedOut.item);
    EXPECT_EQ(signedOut.item->capabilities(), fp::Capabilities(fp::kAllowsReading));
    // The read-only state shows in the metadata version too, so a share that changes from writable
    // to read-only gets a different version.
    EXPECT_TRUE(signedOut.item->itemVersion().metadataVersion.endsWith("|true"));

    // Server unreachable for the share list: the same.
    saveAccount();
    clock_.advance(300);
    server().setFaults({fault("GET", QStringLiteral("/api/shares"), 500)});
    const ItemResult unreachable = lookUp(share.id);
    ASSERT_TRUE(unreachable.item);
    EXPECT_EQ(unreachable.item->capabilities(), fp::Capabilities(fp::kAllowsReading));
}

// Pins the limit from both sides: at 2.9 s the request count stays the same, at 2.9 + 0.1 = 3.0 s
// it rises by one. The other enumeration tests advance the clock by 3 for this reason.
TEST_F(CoreTest, AListingIsReusedForLessThanThreeSeconds) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    writeServerFile(kShare, QStringLiteral("Ordner/a.txt"), "a");
    const ItemRow folder = reach(kShare, QStringLiteral("Ordner"));
    const QString listingPath = QStringLiteral("GET /api/files/") + kShare + QStringLiteral("/Ordner");
    enumerate(folder.id);
    const auto first = server().requestCount(listingPath);
    clock_.advance(2.9);
    enumerate(folder.id);
    EXPECT_EQ(server().requestCount(listingPath), first) << "a listing 2.9 s old is reused";
    clock_.advance(0.1);
    // Added only after the reused listing was checked, so b.txt turning up in the result proves
    // that the new request's answer was used.
    writeServerFile(kShare, QStringLiteral("Ordner/b.txt"), "b");
    const auto recorder = enumerate(folder.id);
    EXPECT_EQ(server().requestCount(listingPath), first + 1) << "one 3.0 s old is not";
    EXPECT_EQ(recorder->names(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
}

TEST_F(CoreTest, IgnoredNamesNeverReachTheStore) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    // Seven of these nine names are ignored. The last two guard against a filter that is too
    // broad: Bericht.pdf is kept although its ._ twin is dropped, and Icon is kept because only
    // the name with the trailing carriage return is ignored.
    for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini", "._Bericht.pdf", "~$Angebot.docx",
                             ".~lock.Tabelle.ods#", "Icon\r", "Bericht.pdf", "Icon"}) {
        writeServerFile(kShare, QStringLiteral("Ordner/") + QString::fromUtf8(name), "x");
    }
    const ItemRow folder = reach(kShare, QStringLiteral("Ordner"));
    const auto recorder = enumerate(folder.id);
    EXPECT_EQ(recorder->names(), (QStringList{QStringLiteral("Bericht.pdf"), QStringLiteral("Icon")}));
    // Checked in the store as well as in the result, since names filtered only on the way out
    // would still leave rows behind.
    EXPECT_EQ(ext().store().children(folder.id).size(), 2);
}

}  // namespace
}  // namespace kestrune::test
