// Desktop shortcuts: link entries written once per target, names and values from the server kept harmless.
#include "app/tunnels/DesktopShortcuts.h"
#include "platform/desktop/DesktopLinks.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune::tunnels {
namespace {

// Runs the shortcut writer against a temporary folder tree and inspects the files it leaves
// behind. A helper builds targets, and the fixture supplies the desktop folder, the settings file
// and the icon folder, all below one temporary root. Each call for a writer builds a new object
// over the same paths, so what one call recorded must reach the next through storage rather than
// memory. The tests alternate between creating links, changing or deleting them as a user would,
// and comparing the folder with the recorded target names.
TunnelTarget shortcutTarget(const QString& name, std::optional<QString> shortcut,
                            std::optional<QString> url) {
    TunnelTarget t;
    t.name = name;
    t.host = name + QStringLiteral(".firma.local");
    t.ports = {80};
    t.shortcut = std::move(shortcut);
    t.url = std::move(url);
    return t;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty root and
// no records from another.
class ShortcutTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(desktop())); }
    // One level below the root on purpose: a name such as "../raus" that escaped this folder would
    // still land inside the root, where allFiles() sees it.
    QString desktop() const { return root.filePath(QStringLiteral("Schreibtisch")); }
    DesktopShortcuts shortcuts() const {
        return DesktopShortcuts(root.filePath(QStringLiteral("settings.ini")),
                                root.filePath(QStringLiteral("icons")), desktop());
    }
    QString read(const QString& file) const {
        QFile f(QDir(desktop()).filePath(file));
        // A file that can't be opened reads as an empty string, so a missing link shows up as a
        // failed comparison.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Every file below the temporary root, relative to it.
    QStringList allFiles() const {
        QStringList files;
        // Hidden files count too, because an empty label plus the extension would give ".desktop",
        // which a plain listing on Unix leaves out.
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << QDir(root.path()).relativeFilePath(it.next());
        }
        // The iterator promises no order, and the lists are compared before and after a run.
        files.sort();
        return files;
    }

    // Deletes the whole tree when the fixture is destroyed, including links a test has edited.
    QTemporaryDir root;
};

TEST_F(ShortcutTest, WritesALinkEntryOncePerTarget) {
    // Only the first target has both a shortcut label and a URL; the other two lack one of them
    // and must produce no file.
    const QList<TunnelTarget> targets = {
        shortcutTarget(QStringLiteral("intranet"), QStringLiteral("Intranet"),
                       QStringLiteral("http://intranet/")),
        shortcutTarget(QStringLiteral("nurname"), QStringLiteral("Nur Name"), std::nullopt),
        shortcutTarget(QStringLiteral("nururl"), std::nullopt, QStringLiteral("http://nururl/")),
    };
    shortcuts().create(targets, {});
    EXPECT_EQ(read(QStringLiteral("Intranet.desktop")),
              QStringLiteral("[Desktop Entry]\nType=Link\nName=Intranet\nURL=http://intranet/\n"));
    EXPECT_EQ(QDir(desktop()).entryList(QDir::Files), QStringList{"Intranet.desktop"});
    // The record holds the target's name, "intranet", while the file is named after the label,
    // "Intranet".
    EXPECT_EQ(shortcuts().created(), QStringList{"intranet"});

    // Neither a user's change nor a later change of the target is overwritten; a deleted one stays deleted.
    QFile edited(QDir(desktop()).filePath(QStringLiteral("Intranet.desktop")));
    // WriteOnly truncates, so nothing of the written entry remains.
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly));
    edited.write("vom Benutzer");
    edited.close();
    QList<TunnelTarget> changed = targets;
    changed[0].url = QStringLiteral("http://anders/");
    shortcuts().create(changed, {});
    EXPECT_EQ(read(QStringLiteral("Intranet.desktop")), QStringLiteral("vom Benutzer"));
    QFile::remove(QDir(desktop()).filePath(QStringLiteral("Intranet.desktop")));
    shortcuts().create(changed, {});
    // With the file gone, the desktop no longer shows that a link was ever there; only the stored
    // record can keep it from being written again.
    EXPECT_TRUE(QDir(desktop()).entryList(QDir::Files).isEmpty());
}

// Covers the three states a recorded link can be in at sign-out: untouched (Intranet), edited
// (Wiki) and deleted (Buha). Only the untouched one loses both its file and its record; the other
// two stay recorded, which is what blocks them at the next create().
TEST_F(ShortcutTest, SignOutTakesBackOnlyTheLinksAsWritten) {
    const QList<TunnelTarget> targets = {
        shortcutTarget(QStringLiteral("intranet"), QStringLiteral("Intranet"), QStringLiteral("http://i/")),
        shortcutTarget(QStringLiteral("wiki"), QStringLiteral("Wiki"), QStringLiteral("http://w/")),
        shortcutTarget(QStringLiteral("buha"), QStringLiteral("Buha"), QStringLiteral("http://b/")),
    };
    // The user's own file of the same kind, never written by us.
    QFile own(QDir(desktop()).filePath(QStringLiteral("Eigene.desktop")));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.write("[Desktop Entry]\nType=Link\nName=Eigene\nURL=http://e/\n");
    own.close();
    shortcuts().create(targets, {});
    QFile edited(QDir(desktop()).filePath(QStringLiteral("Wiki.desktop")));
    // Append leaves the original entry intact at the start, so the edit is only noticed if the
    // whole content is compared.
    ASSERT_TRUE(edited.open(QIODevice::Append));
    edited.write("Comment=vom Benutzer\n");
    edited.close();
    ASSERT_TRUE(QFile::remove(QDir(desktop()).filePath(QStringLiteral("Buha.desktop"))));

    shortcuts().removeCreated();
    EXPECT_EQ(QDir(desktop()).entryList(QDir::Files, QDir::Name),
              (QStringList{"Eigene.desktop", "Wiki.desktop"}));
    QStringList left = shortcuts().created();
    // Sorted because the test relies on no particular order of the records.
    left.sort();
    EXPECT_EQ(left, (QStringList{"buha", "wiki"})) << "a changed or deleted link is not brought back";

    // The next sign-in writes the removed one again, and only that one.
    shortcuts().create(targets, {});
    // Intranet is back because its record was dropped, while Buha stays away because its record
    // was kept.
    EXPECT_EQ(QDir(desktop()).entryList(QDir::Files, QDir::Name),
              (QStringList{"Eigene.desktop", "Intranet.desktop", "Wiki.desktop"}));
    EXPECT_TRUE(read(QStringLiteral("Wiki.desktop")).contains(QStringLiteral("vom Benutzer")));
}

TEST_F(ShortcutTest, NamesThatWouldLeaveTheDesktopAreSkipped) {
    const QStringList unsafe = {QString(),
                                QStringLiteral("."),
                                QStringLiteral(".."),
                                QStringLiteral("../raus"),
                                QStringLiteral("a/b"),
                                QStringLiteral("Zeile\nUmbruch"),
                                QStringLiteral("tab\there")};
    QList<TunnelTarget> targets;
    for (int i = 0; i < unsafe.size(); ++i) {
        // Distinct target names t0 to t6 make sure that no entry is skipped merely because an
        // earlier one shares its record.
        targets << shortcutTarget(QStringLiteral("t%1").arg(i), unsafe[i], QStringLiteral("http://x/"));
    }
    // Taken before create(), so the later comparison also catches a settings or icon file, not
    // just a stray link.
    const QStringList before = allFiles();
    QStringList lines;
    // The sink holds a reference to the local list, so it has to be replaced before the test
    // returns.
    log::setSink([&](log::Level, const QString& line) { lines << line; });
    shortcuts().create(targets, {});
    log::setSink({});
    EXPECT_EQ(allFiles(), before);
    EXPECT_TRUE(shortcuts().created().isEmpty()) << "skipped names are not recorded";
    // Expects one log line per rejected name, seven here, so no name is dropped silently.
    EXPECT_EQ(lines.size(), unsafe.size());
}

// A line break in a value would start a new key in the entry, so values have to be escaped: a
// leading space becomes \s, a backslash is doubled, and line feed and carriage return become \n
// and \r.
TEST_F(ShortcutTest, ValuesCannotAddKeys) {
    const QList<TunnelTarget> targets = {
        shortcutTarget(QStringLiteral("boese"), QStringLiteral(" Boese\\Name"),
                       QStringLiteral("http://x/\nExec=rm -rf ~\r\nType=Application")),
    };
    shortcuts().create(targets, {});
    // The file name carries the label unescaped, with its leading space and single backslash;
    // escaping applies only to the values inside.
    const QString text = read(QStringLiteral(" Boese\\Name.desktop"));
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    // Exactly four lines: an unescaped line feed in the URL would split off "Exec=rm -rf ~" as a
    // fifth.
    EXPECT_EQ(lines, (QStringList{"[Desktop Entry]", "Type=Link", "Name=\\sBoese\\\\Name",
                                  "URL=http://x/\\nExec=rm -rf ~\\r\\nType=Application"}));
}

TEST_F(ShortcutTest, AnIconGoesBesideTheAppsDataAsPng) {
    QImage icon(4, 4, QImage::Format_ARGB32);
    // A QImage of a given size starts with undefined pixels, so it is filled before use.
    icon.fill(Qt::blue);
    // Icons are looked up by the target's name, "mit", not by the label "Mit Bild".
    shortcuts().create(
        {shortcutTarget(QStringLiteral("mit"), QStringLiteral("Mit Bild"), QStringLiteral("http://m/"))},
        {{QStringLiteral("mit"), icon}});
    const QString text = read(QStringLiteral("Mit Bild.desktop"));
    const qsizetype at = text.indexOf(QStringLiteral("Icon="));
    // indexOf() gives -1 when the key is missing, and the offset below would then cut out
    // unrelated text.
    ASSERT_GE(at, 0) << qPrintable(text);
    // Skips the five characters of "Icon=" and takes everything up to the end, so this relies on
    // Icon being the last key; trimmed() drops the final line break.
    const QString file = text.mid(at + 5).trimmed();
    EXPECT_TRUE(file.startsWith(root.filePath(QStringLiteral("icons"))));
    // An unreadable file gives a null image, whose pixel colour is invalid and so differs from
    // blue.
    EXPECT_EQ(QImage(file).pixelColor(1, 1), QColor(Qt::blue));
}

// A record without a file would block the link for good, so a missing desktop folder must leave no
// record, and the folder must not be created either.
TEST_F(ShortcutTest, WithoutADesktopFolderNothingIsRecorded) {
    DesktopShortcuts none(root.filePath(QStringLiteral("settings.ini")),
                          root.filePath(QStringLiteral("icons")),
                          root.filePath(QStringLiteral("gibt-es-nicht")));
    none.create(
        {shortcutTarget(QStringLiteral("intranet"), QStringLiteral("Intranet"), QStringLiteral("http://i/"))},
        {});
    EXPECT_TRUE(none.created().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("gibt-es-nicht"))));
}

}  // namespace
}  // namespace kestrune::tunnels
