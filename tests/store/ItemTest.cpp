/*
 * Checks how a stored row turns into what the file provider shows for it. Rows plus a read-only
 * flag go into Item, and its identifier, type, capabilities, dates and version strings are
 * compared with fixed values; RootItem, which has no row, is checked by itself. The later tests
 * cover the content types that Item derives from file names: first the mapping from extension to
 * type, then which types conform to which.
 */
#include "KestruneFileProvider/Item.h"
#include "platform/fileprovider/protocol/ContentType.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune::test {
namespace {

using fp::ContentType;

TEST(Item, PresentsRowsByKindAndReadOnlyFlag) {
    const QString root = fp::kRootContainerItemIdentifier;
    // ItemRow is filled by position: id, share, path, parent, name, isFolder, size, mtime. A file
    // directly below a share has the share's identifier as its parent.
    const ItemRow file{QStringLiteral("F"),
                       QStringLiteral("Projekte"),
                       QStringLiteral("Bericht.pdf"),
                       QStringLiteral("share:Projekte"),
                       QStringLiteral("Bericht.pdf"),
                       false,
                       42,
                       999};
    // Path and name differ here, so the filename check shows that the name is presented and not
    // the path.
    const ItemRow folder{QStringLiteral("D"),
                         QStringLiteral("Projekte"),
                         QStringLiteral("a/Akten"),
                         QStringLiteral("P"),
                         QStringLiteral("Akten"),
                         true,
                         0,
                         1'700'000'000};
    // The empty path marks this row as a share; its parent is the root container.
    const ItemRow shareRow{QStringLiteral("share:Projekte"),
                           QStringLiteral("Projekte"),
                           QString(),
                           root,
                           QStringLiteral("Projekte"),
                           true,
                           0,
                           0};
    ItemRow shareNotFolder = shareRow;  // an empty path makes a share whatever isFolder says
    shareNotFolder.isFolder = false;
    ItemRow undated = file;
    undated.mtime = 0;
    // A size other than the file's 42 makes this case's content version, 0-7, differ from those of
    // the two non-finite cases, 0-42.
    undated.size = 7;
    // Infinity and NaN have no whole-second value, so both must come out like a missing date: no
    // date, and 0 in the content version.
    ItemRow notFinite = file;
    notFinite.mtime = std::numeric_limits<double>::infinity();
    ItemRow notANumber = file;
    notANumber.mtime = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* what;
        ItemRow row;
        bool readOnly;
        QString type;
        fp::Capabilities capabilities;
        fp::FileSystemFlags flags;
        // Empty for folders and shares, even though their rows store a size of 0.
        std::optional<qint64> size;
        std::optional<qint64> date;  // seconds since 1970
        // Whole seconds of mtime, a dash, then the size: 999 and 42 give 999-42. A changed date or
        // size therefore changes the content version.
        QByteArray content;
        // Name, parent and read-only flag joined by bars, so a rename, a move or a changed flag
        // alters this version while the content version stays the same.
        QByteArray metadata;
    };
    const QString pdf = QStringLiteral("com.adobe.pdf");
    const QString dir = QStringLiteral("public.folder");
    const QList<Case> cases{
        {"file", file, false, pdf, 47, 6, 42, 999, "999-42", "Bericht.pdf|share:Projekte|false"},
        {"read-only file", file, true, pdf, 1, 2, 42, 999, "999-42", "Bericht.pdf|share:Projekte|true"},
        {"folder", folder, false, dir, 47, 7, {}, 1'700'000'000, "1700000000-0", "Akten|P|false"},
        {"read-only folder", folder, true, dir, 1, 3, {}, 1'700'000'000, "1700000000-0", "Akten|P|true"},
        {"share", shareRow, false, dir, 3, 7, {}, {}, "0-0", "Projekte|" + root.toUtf8() + "|false"},
        {"read-only share", shareRow, true, dir, 1, 3, {}, {}, "0-0", "Projekte|" + root.toUtf8() + "|true"},
        {"share row marked as file",
         shareNotFolder,
         false,
         dir,
         3,
         7,
         {},
         {},
         "0-0",
         "Projekte|" + root.toUtf8() + "|false"},
        {"file without a date", undated, false, pdf, 47, 6, 7, {}, "0-7", "Bericht.pdf|share:Projekte|false"},
        {"infinite mtime", notFinite, false, pdf, 47, 6, 42, {}, "0-42", "Bericht.pdf|share:Projekte|false"},
        {"NaN mtime", notANumber, false, pdf, 47, 6, 42, {}, "0-42", "Bericht.pdf|share:Projekte|false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Item item(c.row, c.readOnly);
        EXPECT_EQ(item.itemIdentifier(), c.row.id);
        EXPECT_EQ(item.parentItemIdentifier(), c.row.parent);
        EXPECT_EQ(item.filename(), c.row.name);
        EXPECT_EQ(item.contentType().identifier(), c.type);
        EXPECT_EQ(item.capabilities(), c.capabilities);
        EXPECT_EQ(item.fileSystemFlags(), c.flags);
        EXPECT_EQ(item.documentSize(), c.size);
        // A row without a usable mtime must yield an empty optional, not 1970. The row holds a
        // single time, so the creation date is expected to equal the modification date.
        const std::optional<QDateTime> date =
            c.date ? std::optional(QDateTime::fromSecsSinceEpoch(*c.date, Qt::UTC)) : std::nullopt;
        EXPECT_EQ(item.contentModificationDate(), date);
        EXPECT_EQ(item.creationDate(), date);
        EXPECT_EQ(item.itemVersion().contentVersion, c.content);
        EXPECT_EQ(item.itemVersion().metadataVersion, c.metadata);
    }
}

TEST(Item, TheRootHasReadOnlyFolderPropertiesAndANameVersion) {
    const RootItem root(QStringLiteral("Halvorn GmbH"));
    EXPECT_EQ(root.itemIdentifier(), fp::kRootContainerItemIdentifier);
    // The root is its own parent.
    EXPECT_EQ(root.parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root.filename(), QStringLiteral("Halvorn GmbH"));
    EXPECT_EQ(root.contentType(), ContentType::folder());
    // The same capabilities and flags, 1 and 3, that the table above expects of a read-only
    // folder.
    EXPECT_EQ(root.capabilities(), 1u);
    EXPECT_EQ(root.fileSystemFlags(), 3u);
    // With no mtime or size to draw on, the content part is a constant; only a changed display
    // name gives the root a new version.
    EXPECT_EQ(root.itemVersion(), (fp::ItemVersion{"root", "Halvorn GmbH"}));
    EXPECT_FALSE(root.documentSize());
    EXPECT_FALSE(root.contentModificationDate());
}

TEST(Item, IdentifiersAndPaths) {
    EXPECT_EQ(shareIdentifier(QStringLiteral("Technik")), QStringLiteral("share:Technik"));
    // An empty parent path is the share itself, so no leading slash may appear.
    EXPECT_EQ(childPath(QString(), QStringLiteral("a")), QStringLiteral("a"));
    EXPECT_EQ(childPath(QStringLiteral("a/b"), QStringLiteral("c")), QStringLiteral("a/b/c"));
}

TEST(ContentType, AFileTakesTheTypeOfItsLastExtensionAndIsAlwaysData) {
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the part after the last dot counts, in any letter case: Archiv.tar.gz is typed by gz.
    // No extension, a trailing dot and an unknown extension all fall back to public.data.
    for (const Case& c :
         {Case{"Archiv.tar.gz", "org.gnu.gnu-zip-archive"}, Case{"Foto.JPG", "public.jpeg"},
          Case{"Notizen.txt", "public.plain-text"},
          Case{"Tabelle.xlsx", "org.openxmlformats.spreadsheetml.sheet"}, Case{"README", "public.data"},
          Case{"ende.", "public.data"}, Case{"x.keine-bekannte-endung", "public.data"}}) {
        SCOPED_TRACE(c.name);
        const Item item(ItemRow{QStringLiteral("F"), QStringLiteral("S"), QString::fromUtf8(c.name),
                                QStringLiteral("P"), QString::fromUtf8(c.name), false, 1, 1},
                        false);
        EXPECT_EQ(item.contentType().identifier(), QString::fromLatin1(c.type));
        EXPECT_TRUE(item.contentType().conformsTo(ContentType::data()));
        EXPECT_FALSE(item.contentType().conformsTo(ContentType::folder()));
    }
    // Whatever the desktop's MIME database adds beyond the table is still data, never a folder.
    for (const char* extension : {"odg", "py", "iso", "deb"}) {
        const ContentType type = ContentType::forFilenameExtension(QString::fromLatin1(extension));
        // What these extensions resolve to may depend on the machine. An invalid type conforms to
        // nothing, not even data, so it is skipped.
        if (type.isValid()) {
            EXPECT_TRUE(type.conformsTo(ContentType::data())) << extension;
            EXPECT_FALSE(type.conformsTo(ContentType::directory())) << extension;
        }
    }
}

TEST(ContentType, ConformanceOfTheKindsTheCreationChecksAskAbout) {
    struct Case {
        const ContentType& type;
        bool item, data, directory, folder;
    };
    const ContentType jpeg(QStringLiteral("public.jpeg"));
    const ContentType invalid;
    // Conformance runs one way: a folder is a directory, but a directory need not be a folder.
    // Symbolic links and aliases are items without being data or directories, and a
    // default-constructed type does not even conform to item.
    for (const Case& c : {Case{ContentType::folder(), true, false, true, true},
                          Case{ContentType::directory(), true, false, true, false},
                          Case{ContentType::symbolicLink(), true, false, false, false},
                          Case{ContentType::aliasFile(), true, false, false, false},
                          Case{ContentType::data(), true, true, false, false},
                          Case{jpeg, true, true, false, false}, Case{invalid, false, false, false, false}}) {
        SCOPED_TRACE(qPrintable(c.type.identifier()));
        EXPECT_EQ(c.type.conformsTo(ContentType::item()), c.item);
        EXPECT_EQ(c.type.conformsTo(ContentType::data()), c.data);
        EXPECT_EQ(c.type.conformsTo(ContentType::directory()), c.directory);
        EXPECT_EQ(c.type.conformsTo(ContentType::folder()), c.folder);
    }
    EXPECT_TRUE(jpeg.conformsTo(ContentType(QStringLiteral("public.image"))));
    // The reverse direction fails: jpeg conforms to data, yet data does not conform to jpeg.
    EXPECT_FALSE(ContentType::data().conformsTo(jpeg));
}

}  // namespace
}  // namespace kestrune::test
