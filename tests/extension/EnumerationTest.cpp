// Item enumeration of the root, the working set and folders, and its failures.
#include "tests/extension/ExtensionFixture.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "access/APIError.h"

namespace kestrune::test {
namespace {

using EnumerationTest = ExtensionTest;

// Refusal comes as an exception from the factory itself, before an enumerator exists. A file is
// accepted although it has no children; what matters is that its identifier has a row.
TEST_F(EnumerationTest, FactoryRefusesTheTrashAndUnknownIdentifiersButTakesFiles) {
    for (const QString& id : {fp::kTrashContainerItemIdentifier, QStringLiteral("share:Nirgends")}) {
        try {
            ext().enumeratorForContainerItemIdentifier(id);
            // Reached only if the factory did not throw; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << qPrintable(id);
        } catch (const Error& error) {
            EXPECT_TRUE(error.is(ErrorDomain::kFileProvider, fp::kNoSuchItem)) << qPrintable(id);
        }
    }
    EXPECT_TRUE(ext().enumeratorForContainerItemIdentifier(fp::kRootContainerItemIdentifier));
    EXPECT_TRUE(ext().enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier));
    writeServerFile(kShare, QStringLiteral("datei.txt"), "x");
    reach(kShare);
    // Lists the share so that datei.txt gets the row whose identifier is tried below.
    enumerate(QStringLiteral("share:") + kShare);
    const std::optional<ItemRow> file = rowAt(kShare, QStringLiteral("datei.txt"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(ext().enumeratorForContainerItemIdentifier(file->id));
}

TEST_F(EnumerationTest, RootAndWorkingSetReportTheShares) {
    const auto root = enumerate(fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root->batches, 1);
    // The order is part of the expectation, as two lists are compared position by position.
    EXPECT_EQ(root->names(), (QStringList{kReadOnlyShare, kShare}));
    for (const auto& item : root->items) {
        EXPECT_EQ(item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
        EXPECT_EQ(item->itemIdentifier(), QStringLiteral("share:") + item->filename());
    }
    // Taken after the root enumeration, so the comparison covers the working set alone. It reports
    // the same shares without asking for the contents of a single folder.
    const auto listings = server().requestCount(QStringLiteral("GET /api/files/"));
    const auto workingSet = enumerate(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_EQ(workingSet->names(), root->names());
    EXPECT_EQ(server().requestCount(QStringLiteral("GET /api/files/")), listings)
        << "the working set lists nothing";
}

// Follows one folder through two listings: the first creates rows for its children, the second
// replaces what has changed on the server in between. Result and store are compared after both.
TEST_F(EnumerationTest, AFolderIsListedFoldedIntoTheStoreAndKeepsItsIdentifiers) {
    makeServerFolder(kShare, QStringLiteral("Berichte/2024"));
    writeServerFile(kShare, QStringLiteral("Berichte/Q1.pdf"), "12345");
    const ItemRow folder = reach(kShare, QStringLiteral("Berichte"));
    const auto first = enumerate(folder.id);
    ASSERT_EQ(first->items.size(), 2);
    EXPECT_EQ(first->names(), (QStringList{QStringLiteral("2024"), QStringLiteral("Q1.pdf")}));
    const std::optional<ItemRow> file = rowAt(kShare, QStringLiteral("Berichte/Q1.pdf"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 5);
    // Rows are tied to their folder by its identifier, not by its path.
    EXPECT_EQ(file->parent, folder.id);
    EXPECT_FALSE(file->isFolder);
    EXPECT_TRUE(rowAt(kShare, QStringLiteral("Berichte/2024"))->isFolder);

    // Changed on the server: the next listing (after the cache's 3 s) reports the store's new state.
    QFile::remove(serverPath(kShare, QStringLiteral("Berichte/Q1.pdf")));
    writeServerFile(kShare, QStringLiteral("Berichte/Q2.pdf"), "1");
    // Without the advance the first listing would be reused, and Q1.pdf would still be reported.
    clock_.advance(3);
    const auto second = enumerate(folder.id);
    EXPECT_EQ(second->names(), (QStringList{QStringLiteral("2024"), QStringLiteral("Q2.pdf")}));
    // Looked up by the old identifier, so this checks that the row itself was removed and not
    // merely left out of the result.
    EXPECT_FALSE(row(file->id)) << "a row the server no longer lists is gone";
    for (const auto& item : second->items) {
        EXPECT_EQ(row(item->itemIdentifier())->name, item->filename());
    }
}

// A server fault together with the domain and code it must turn into.
struct FailureCase {
    const char* what;
    QJsonObject fault;
    ErrorDomain domain;
    int code;
};

TEST_F(EnumerationTest, FailuresAreMappedAndLogged) {
    makeServerFolder(kShare, QStringLiteral("Ordner"));
    // Enough entries to make the listing a body of some length, and a count that can be checked at
    // the end to see that the failed listings have not removed rows or items.
    for (int i = 0; i < 200; ++i) {
        writeServerFile(kShare, QStringLiteral("Ordner/datei-%1.txt").arg(i), "x");
    }
    const ItemRow folder = reach(kShare, QStringLiteral("Ordner"));
    const QString glob = QStringLiteral("/api/files/") + kShare + QStringLiteral("/Ordner");
    // 409, 412, 418 and 423 end in the same code, so a status without a meaning of its own here,
    // such as 418, is treated like a conflict. A dropped connection counts as an unreachable
    // server, just like a 500.
    const FailureCase cases[] = {
        {"401", fault("GET", glob, 401), ErrorDomain::kFileProvider, fp::kNotAuthenticated},
        {"403", fault("GET", glob, 403), ErrorDomain::kCocoa, fp::kFileWriteNoPermission},
        {"404", fault("GET", glob, 404), ErrorDomain::kFileProvider, fp::kNoSuchItem},
        {"409", fault("GET", glob, 409), ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"412", fault("GET", glob, 412), ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"423", fault("GET", glob, 423), ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"418", fault("GET", glob, 418), ErrorDomain::kFileProvider, fp::kCannotSynchronize},
        {"500", fault("GET", glob, 500), ErrorDomain::kFileProvider, fp::kServerUnreachable},
        {"dropped", drop("GET", glob, 100), ErrorDomain::kFileProvider, fp::kServerUnreachable},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        server().setFaults({c.fault});
        // Keeps each round from being answered by a listing still young enough to be reused, which
        // would hide the fault just set.
        clock_.advance(3);
        const auto recorder = enumerate(folder.id);
        ASSERT_TRUE(recorder->error);
        EXPECT_TRUE(recorder->error->is(c.domain, c.code))
            << qPrintable(recorder->error->domainName()) << " " << recorder->error->code();
        // A failed enumeration delivers no items at all, not even a part of the folder, so the
        // caller cannot take a fragment for the full contents.
        EXPECT_TRUE(recorder->items.isEmpty());
        EXPECT_TRUE(
            logLines().last().startsWith(QStringLiteral("E Auflisten ") + folder.id + QStringLiteral(": ")))
            << qPrintable(logLines().last());
    }
    server().clearFaults();
    clock_.advance(3);
    // Needs both steps above: the fault lifted and the clock moved on. The folder then comes back
    // complete under its old identifier, even after the 404 round.
    EXPECT_EQ(enumerate(folder.id)->items.size(), 200);
}

TEST_F(EnumerationTest, WithoutAccountEveryContainerFailsNotAuthenticated) {
    // The share is reached while there is still an account; its identifier is then known to the
    // store, and the failure below is about the login and not about a missing row.
    const ItemRow share = reach(kShare);
    removeAccount();
    clock_.advance(3);
    for (const QString& container :
         {fp::kRootContainerItemIdentifier, fp::kWorkingSetContainerItemIdentifier, share.id}) {
        // The enumerator is still created in each case; the missing account shows only as the
        // error reported to the recorder, and in the log under the container's identifier.
        const auto recorder = enumerate(container);
        ASSERT_TRUE(recorder->error) << qPrintable(container);
        EXPECT_TRUE(recorder->error->is(ErrorDomain::kFileProvider, fp::kNotAuthenticated));
        EXPECT_TRUE(logged(QStringLiteral("E Auflisten ") + container + QStringLiteral(": ") +
                           makeError(APIError::unauthorized).description()));
    }
}

TEST_F(EnumerationTest, AContainerDeletedMeanwhileIsNoSuchItem) {
    makeServerFolder(kShare, QStringLiteral("Weg"));
    const ItemRow folder = reach(kShare, QStringLiteral("Weg"));
    // Has to come before the removal, because the factory throws for an identifier without a row.
    // That is also why the steps are spelled out here: the case needs a gap between creating the
    // enumerator and using it.
    auto enumerator = ext().enumeratorForContainerItemIdentifier(folder.id);
    // Removes the row directly from the store, in a transaction, while the folder still exists on
    // the server. The error therefore comes from the missing row and not from a 404.
    ext().store().inTransaction([&] { ext().store().removeSubtree(folder); });
    auto recorder = std::make_shared<EnumerationRecorder>();
    enumerator->enumerateItems(recorder, {});
    // The error is delivered through the recorder, so it may only be read once the enumeration has
    // finished.
    ASSERT_TRUE(spinUntil([&] { return recorder->finished; }));
    ASSERT_TRUE(recorder->error);
    EXPECT_TRUE(recorder->error->is(ErrorDomain::kFileProvider, fp::kNoSuchItem));
}

}  // namespace
}  // namespace kestrune::test
