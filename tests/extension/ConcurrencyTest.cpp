// Many entry points at once: enumerations, a change pass, downloads, creations and renames overlapping.
#include "tests/extension/ExtensionFixture.h"

#include <QTemporaryDir>

namespace kestrune::test {
namespace {

using ConcurrencyTest = ExtensionTest;

// Downloads, creations and renames are started in one go, with listings and a change pass already
// under way, and the results are judged in two stages: first that each callback came back without
// error, then that the store and the server agree once things are quiet. The order in which
// operations finish is left open, so the checks rely on end states and not on a sequence.
TEST_F(ConcurrencyTest, OverlappingOperationsLeaveTheStoreMatchingTheServer) {
    const int kFolders = 5;
    const int kFiles = 20;
    auto folderName = [](int f) { return QStringLiteral("Ordner%1").arg(f); };
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kFiles; ++i) {
            // File i holds i + 1 bytes, so datei0 has 1 byte and datei19 has 20. Sizes within a
            // folder differ, which lets the size check after a download notice bytes that belong
            // to a different file.
            writeServerFile(kShare, folderName(f) + QStringLiteral("/datei%1.txt").arg(i),
                            QByteArray(i + 1, 'a'));
        }
    }
    const ItemRow share = reach(kShare);
    enumerate(share.id);
    QList<ItemRow> folders;
    for (int f = 0; f < kFolders; ++f) {
        // The share was enumerated just above, so its folders have rows by now; the optional is
        // dereferenced unchecked and relies on that order. Enumerating the folder in turn creates
        // the file rows that the operations below look up.
        folders.append(*rowAt(kShare, folderName(f)));
        enumerate(folders.last().id);
    }
    QTemporaryDir local;
    // Listings taken during the set-up are now three seconds old and no longer reused, so the
    // overlapping enumerations have to ask the server.
    clock_.advance(3);

    int pending = 0;
    int failures = 0;
    QStringList problems;
    QList<std::shared_ptr<EnumerationRecorder>> enumerations;
    // Keeps the enumerators alive beyond the loop that starts them. The recorders are held
    // separately, as results are still read from them after the enumerators are gone.
    std::vector<std::unique_ptr<fp::Enumerator>> enumerators;
    for (const ItemRow& folder : folders) {
        auto recorder = std::make_shared<EnumerationRecorder>();
        enumerations.append(recorder);
        enumerators.push_back(ext().enumeratorForContainerItemIdentifier(folder.id));
        enumerators.back()->enumerateItems(recorder, {});
    }
    auto pass = std::make_shared<ChangeRecorder>();
    enumerators.push_back(ext().enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier));
    enumerators.back()->enumerateChanges(pass, "1");

    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < 4; ++i) {
            const ItemRow file = *rowAt(kShare, folderName(f) + QStringLiteral("/datei%1.txt").arg(i));
            // Counted up before the call, so that a callback arriving at once cannot take the
            // counter below zero.
            ++pending;
            // The row is captured by value because it ends with this loop pass, while the counters
            // are captured by reference and outlive the wait below.
            ext().fetchContents(
                file.id, std::nullopt, [&, file](QString path, fp::ItemPtr item, std::optional<Error> error) {
                    --pending;
                    QFile bytes(path);
                    // Success needs no error, an item, a readable file and the size the row had
                    // when the download began: i + 1 bytes, so 1 to 4 for the files fetched here.
                    if (error || !item || !bytes.open(QIODevice::ReadOnly) || bytes.size() != file.size) {
                        ++failures;
                        problems.append(QStringLiteral("download ") + file.path);
                    }
                });
        }
        const QString source = local.filePath(QStringLiteral("neu%1").arg(f));
        QFile out(source);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(100 + f, 'n'));
        // Closing writes out buffered bytes before createItem is handed the path. The temporary
        // directory lives until the end of the test, so the source is still there when the upload
        // reads it.
        out.close();
        ++pending;
        ext().createItem(makeTemplate(folders[f].id, QStringLiteral("neu%1.txt").arg(f)), 0, source,
                         [&, f](fp::ItemPtr item, fp::ItemFields, bool, std::optional<Error> error) {
                             --pending;
                             if (error || !item) {
                                 ++failures;
                                 problems.append(QStringLiteral("create %1").arg(f));
                             }
                         });
        // Only datei0 to datei3 are downloaded, so renaming datei10 never moves a file out from
        // under its own download.
        const ItemRow renamed = *rowAt(kShare, folderName(f) + QStringLiteral("/datei10.txt"));
        ++pending;
        ext().modifyItem(makeChanged(renamed.id, renamed.parent, QStringLiteral("umbenannt.txt")), {},
                         fp::kFieldFilename, std::nullopt,
                         [&, f](fp::ItemPtr item, fp::ItemFields, bool, std::optional<Error> error) {
                             --pending;
                             if (error || !item) {
                                 ++failures;
                                 problems.append(QStringLiteral("rename %1").arg(f));
                             }
                         });
    }
    // Destroyed before the wait, so the enumerations and the change pass have to report to their
    // recorders although nobody here holds the enumerators any more.
    enumerators.clear();
    ASSERT_TRUE(spinUntil(
        [&] {
            if (pending > 0 || !pass->done()) {
                return false;
            }
            for (const auto& e : enumerations) {
                if (!e->finished) {
                    return false;
                }
            }
            return true;
        },
        60000));
    EXPECT_EQ(failures, 0) << qPrintable(problems.join(u'\n'));
    EXPECT_FALSE(pass->error);
    for (const auto& e : enumerations) {
        EXPECT_FALSE(e->error);
    }

    // Whatever the order, a fresh look at each folder agrees with the server, and every row hangs below an
    // existing parent at the path its parent and name give.
    clock_.advance(3);
    for (int f = 0; f < kFolders; ++f) {
        const auto now = enumerate(folders[f].id);
        QStringList onServer = QDir(serverPath(kShare, folderName(f))).entryList(QDir::Files);
        onServer.sort();
        // One creation is added and the rename keeps the count, so a folder ends with 20 + 1 = 21
        // names. The server's list is sorted again because entryList orders by its own rule.
        EXPECT_EQ(now->names(), onServer);
        EXPECT_TRUE(onServer.contains(QStringLiteral("neu%1.txt").arg(f)));
        EXPECT_TRUE(onServer.contains(QStringLiteral("umbenannt.txt")));
        for (const ItemRow& child : ext().store().children(folders[f].id)) {
            EXPECT_EQ(child.path, childPath(folders[f].path, child.name));
            EXPECT_EQ(child.share, kShare);
        }
    }
    // Still five folders below the share: overlapping listings have neither doubled a folder row
    // nor dropped one.
    EXPECT_EQ(ext().store().children(share.id).size(), kFolders);
}

}  // namespace
}  // namespace kestrune::test
