/*
 * Checks how a list of domains is written to and read from disk, and how identifiers, folder names
 * and mount paths are derived or refused. The registry tests save a list or plant raw JSON, load
 * it through a DomainRegistry and then look at the bytes, file names and permissions left behind.
 * The naming tests run tables of inputs against expected results. Choosing a mount path also
 * depends on what exists in the base folder at the moment of the call, so the steps of that test
 * build on one another.
 */
#include "base/Error.h"
#include "platform/fileprovider/manager/DomainRegistry.h"
#include "platform/fileprovider/manager/MountFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune::fp {
namespace {

// A file that cannot be opened gives an empty array, the same as an empty file. The caller
// compares with non-empty content, so a file that has vanished still fails the test.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT leaves only this helper when opening fails; the calling test carries on. The QFile
// destructor flushes and closes, so the bytes are on disk on return.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(DomainRegistryTest, SavesAndLoadsInOrderWithoutLeavingTemporaryFiles) {
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so save() has to create it, and with private
    // permissions.
    DomainRegistry registry(dir.filePath(QStringLiteral("sub/domains.json")));
    EXPECT_TRUE(registry.load().isEmpty());  // no file yet

    // The identifiers are deliberately not in alphabetical order, so a registry that sorted them
    // would fail the comparison. Quotes, an umlaut and a slash in the name check the encoding both
    // ways.
    const QList<RegisteredDomain> first{
        {{QStringLiteral("kestrune-bbbbbbbbbbbb"), QStringLiteral("Zweite")},
         QStringLiteral("/home/u/Zweite")},
        {{QStringLiteral("kestrune-aaaaaaaaaaaa"), QStringLiteral("Firma „Ä“ / Co")},
         QStringLiteral("/home/u/A")},
    };
    registry.save(first);
    EXPECT_EQ(registry.load(), first);

    // A shorter list has to replace the old one; an entry that was merely merged in would survive
    // here.
    const QList<RegisteredDomain> second{first[1]};
    registry.save(second);
    EXPECT_EQ(registry.load(), second);
    // Hidden entries are listed too, so a leftover temporary file with a leading dot would be
    // noticed.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("sub"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("domains.json")});
    // Private whatever the umask.
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("sub/domains.json"))).permissions() & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Qt keeps permissions as hex digits: owner 0x7000, current user 0x0700, group 0x0070, others
    // 0x0007. The mask 0x7077 drops the current-user digit, which depends on who runs the test. A
    // folder of mode 0700 therefore gives 0x7000, and the file above 0x6000.
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("sub"))).permissions() & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(DomainRegistryTest, MalformedFileIsAnErrorAndStaysAsItIs) {
    // Each case breaks one level: the syntax, the root type, the type of "domains", a missing
    // field, an identifier that climbs out of its folder, a duplicate identifier and a relative
    // mount. In the duplicate case the first entry is fine by itself, so one bad entry has to
    // reject the whole list.
    const QByteArray cases[] = {
        "not json",
        "[]",
        R"({"domains":5})",
        R"({"domains":[{"identifier":"kestrune-1","displayName":"A"}]})",
        R"({"domains":[{"identifier":"../../etc","displayName":"A","mount":"/m"}]})",
        R"({"domains":[{"identifier":"a","displayName":"A","mount":"/m"},{"identifier":"a","displayName":"B","mount":"/n"}]})",
        R"({"domains":[{"identifier":"a","displayName":"A","mount":"relative/m"}]})",
    };
    for (const QByteArray& content : cases) {
        SCOPED_TRACE(content.toStdString());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("domains.json"));
        writeFile(path, content);
        try {
            DomainRegistry(path).load();
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_TRUE(error.is(ErrorDomain::kDecoding, DecodingCode::kCorrupted)) << error.what();
        }
        // A load that repaired or emptied the file would destroy the only copy of the list.
        EXPECT_EQ(readAll(path), content);
    }
}

TEST(DomainRegistryTest, IdentifiersAreSafeFileNames) {
    // A dot is allowed inside an identifier but not in front, while a leading minus is accepted.
    // Letters count only in ASCII, which is why "ä" is refused.
    const std::pair<const char*, bool> cases[] = {
        {"kestrune-0123456789ab", true},
        {"A.b_c-9", true},
        {"", false},
        {".hidden", false},
        {"..", false},
        {"a/b", false},
        {"a b", false},
        {"ä", false},
        {"a\nb", false},
        {"-x", true},
    };
    for (const auto& [identifier, valid] : cases) {
        EXPECT_EQ(isValidDomainIdentifier(QString::fromUtf8(identifier)), valid) << identifier;
    }
    // The length limit is inclusive: 128 characters pass, 129 do not.
    EXPECT_TRUE(isValidDomainIdentifier(QString(128, u'a')));
    EXPECT_FALSE(isValidDomainIdentifier(QString(129, u'a')));
}

TEST(MountFolderTest, FolderNameFromDisplayName) {
    // Leading dots and spaces are dropped, then each slash or control character becomes a minus;
    // if nothing remains, the identifier is used. For " . /x" the first three characters go and
    // "/x" becomes "-x". The byte \xff is not valid UTF-8, so fromUtf8 has already turned it into
    // U+FFFD.
    const std::pair<const char*, const char*> cases[] = {
        {"Firma AG", "Firma AG"},
        {"Firma A/B", "Firma A-B"},
        {".versteckt", "versteckt"},
        {"..", "kestrune-id"},
        {"   ", "kestrune-id"},
        {"", "kestrune-id"},
        {" . /x", "-x"},
        {". .\xff", "\xef\xbf\xbd"},
        {"Zeile\nUmbruch\t", "Zeile-Umbruch-"},
        {"Müller & Söhne", "Müller & Söhne"},
    };
    for (const auto& [displayName, folder] : cases) {
        EXPECT_EQ(mountFolderName(QString::fromUtf8(displayName), QStringLiteral("kestrune-id")),
                  QString::fromUtf8(folder))
            << displayName;
    }
    // Long names are cut below NAME_MAX on a character boundary (no half UTF-8 sequence, no half surrogate).
    const QString longName =
        mountFolderName(QString(300, QChar(0x00e4)) + QStringLiteral("😀"), QStringLiteral("x"));
    EXPECT_LE(longName.toUtf8().size(), 200);
    // A lone surrogate cannot be encoded in UTF-8, so a cut through a pair would make this round
    // trip differ.
    EXPECT_EQ(QString::fromUtf8(longName.toUtf8()), longName);
    // The leading "a" takes one byte and each emoji four, so 49 emoji end at byte 197 and the next
    // would end at 201. The limit of 200 thus falls inside a character.
    const QString emoji =
        mountFolderName(QStringLiteral("a") + QString::fromUtf8("😀").repeated(60), QStringLiteral("x"));
    EXPECT_LE(emoji.toUtf8().size(), 200);
    EXPECT_FALSE(emoji.back().isHighSurrogate());
}

TEST(MountFolderTest, ChoosesAFreeFolderAndNeverAUsersFolder) {
    QTemporaryDir base;
    const QString b = base.path();
    const QString id = QStringLiteral("kestrune-id");
    EXPECT_EQ(chooseMountPath(b, QStringLiteral("Firma"), id, {}), b + QStringLiteral("/Firma"));
    // Another domain has that folder.
    EXPECT_EQ(chooseMountPath(b, QStringLiteral("Firma"), id, {b + QStringLiteral("/Firma")}),
              b + QStringLiteral("/Firma 2"));
    // Neither folder exists on disk; being in the list of taken paths is enough to push the number
    // up to 3.
    EXPECT_EQ(chooseMountPath(b, QStringLiteral("Firma"), id,
                              {b + QStringLiteral("/Firma"), b + QStringLiteral("/Firma 2")}),
              b + QStringLiteral("/Firma 3"));
    // An empty folder is reused; one with the user's files, or a file, is not.
    ASSERT_TRUE(QDir(b).mkpath(QStringLiteral("Leer")));
    EXPECT_EQ(chooseMountPath(b, QStringLiteral("Leer"), id, {}), b + QStringLiteral("/Leer"));
    ASSERT_TRUE(QDir(b).mkpath(QStringLiteral("Voll")));
    // The only content is a hidden file, so an emptiness check that skipped hidden entries would
    // wrongly reuse the folder.
    writeFile(b + QStringLiteral("/Voll/.notiz"), "mine");
    EXPECT_EQ(chooseMountPath(b, QStringLiteral("Voll"), id, {}), b + QStringLiteral("/Voll 2"));
    writeFile(b + QStringLiteral("/Datei"), "mine");
    EXPECT_EQ(chooseMountPath(b, QStringLiteral("Datei"), id, {}), b + QStringLiteral("/Datei 2"));
}

}  // namespace
}  // namespace kestrune::fp
