/*
 * Checks how LoginItem turns a program path into a desktop autostart entry: the quoting, the
 * file's life from registering to unregistering, and the Error when its folder cannot be created.
 * The entry lives below the generic config location, so the last test redirects XDG_CONFIG_HOME
 * and has to put it back.
 */
#include "base/Error.h"
#include "platform/loginitem/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(LoginItem, ExecArgumentsAreQuotedForTheDesktopEntry) {
    struct Case {
        QString path, quoted;
    };
    const Case cases[] = {
        {"/usr/bin/kestrune", "/usr/bin/kestrune"},
        {"/opt/Mein Kestrune/kestrune", "\"/opt/Mein Kestrune/kestrune\""},
        {"/opt/a$b`c\"d\\e/kestrune", "\"/opt/a\\$b\\`c\\\"d\\\\e/kestrune\""},
        {"/opt/100%/kestrune", "/opt/100%%/kestrune"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoginItem::quoteExecArgument(c.path), c.quoted) << qPrintable(c.path);
    }
}

TEST(LoginItem, RegisterWritesTheAutostartEntryAndUnregisterRemovesIt) {
    const LoginItem item(QStringLiteral("de.halvorn-it.KestruneMac"),
                         QStringLiteral("/opt/Mein Kestrune/kestrune"));
    EXPECT_EQ(item.entryPath(), QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                    QStringLiteral("/autostart/de.halvorn-it.KestruneMac.desktop"));
    item.registerItem();
    item.registerItem();  // again: replaced, not doubled
    QFile entry(item.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Mein Kestrune/kestrune\"\n"));
    // The leading newline keeps the TryExec line out of the count.
    EXPECT_EQ(text.count("\nExec="), 1);
    // Once the package is removed the entry starts nothing (desktops skip an entry whose TryExec is gone).
    EXPECT_TRUE(text.contains("\nTryExec=\"/opt/Mein Kestrune/kestrune\"\n"));
    EXPECT_TRUE(item.isRegistered());
    item.unregisterItem();
    EXPECT_FALSE(item.isRegistered());
}

TEST(LoginItem, AnUnwritableFolderIsAnError) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // A file where the config folder should be: nothing can be created below it.
    QFile blocker(root.filePath(QStringLiteral("config")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_CONFIG_HOME", blocker.fileName().toUtf8());
    const LoginItem item(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"));
    EXPECT_THROW(item.registerItem(), Error);
    // EXPECT_THROW does not end the test, so this runs after a failure too. A variable that was
    // unset comes back empty, which QStandardPaths treats alike.
    qputenv("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace kestrune
