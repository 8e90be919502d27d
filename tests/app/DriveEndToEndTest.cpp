// Sign-in to sign-out with the real drive: the manager starts kestrune-fileprovider, which mounts the
// server's shares over FUSE.
#include "AppFixtures.h"
#include "UrlRecorder.h"

#include "platform/fileprovider/manager/FileProviderManager.h"
#include "tests/support/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

namespace kestrune {
namespace {

using test::await;
using test::settle;

// Whether `path` is a mount point of this machine (mountinfo escapes blanks as \040).
bool isMounted(const QString& path) {
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString escaped = QString(path).replace(u' ', QStringLiteral("\\040"));
    for (const QByteArray& line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && QString::fromUtf8(fields[4]) == escaped) {
            return true;
        }
    }
    return false;
}

TEST(DriveEndToEnd, SignInMountsTheDriveWritesReachTheServerSignOutUnmounts) {
    if (!QFileInfo(QStringLiteral("/dev/fuse")).isWritable()) {
        GTEST_SKIP() << "no writable /dev/fuse";
    }
    await(Account::remove());
    test::TestServer server;
    server.start();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());

    fp::FileProviderManagerOptions options;
    options.providerExecutable = QStringLiteral(KESTRUNE_FILEPROVIDER);
    options.mountBase = root.filePath(QStringLiteral("home"));
    options.registryPath = root.filePath(QStringLiteral("domains.json"));
    fp::FileProviderManager manager(options);
    const std::unique_ptr<DomainService> domains = makeFileProviderDomainService(manager);
    test::ManualTimers timers;
    Workspace workspace;
    test::UrlRecorder urls;
    AppModel model(AppModelServices{
        domains.get(), &workspace, &timers, &Clock::system(), &AccountStore::secretStore(),
        LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"))});

    await(model.login(server.url(), QString::fromLatin1(test::TestServer::kUser),
                      QString::fromLatin1(test::TestServer::kPassword)));
    ASSERT_TRUE(settle(model));
    ASSERT_EQ(model.state(), AppState::connected());

    // The drive is named after the company the server reports and opened in the file manager.
    const QString mount = options.mountBase + QStringLiteral("/Muster GmbH");
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile(mount)});
    ASSERT_TRUE(isMounted(mount));
    EXPECT_TRUE(
        QDir(mount).entryList(QDir::Dirs | QDir::NoDotAndDotDot).contains(QStringLiteral("Projekte")));
    // The root and the shares carry no date of the server's: they show a real one, not 1 January 1970.
    for (const QString& folder : {mount, mount + QStringLiteral("/Projekte")}) {
        EXPECT_GT(QFileInfo(folder).lastModified().toSecsSinceEpoch(), 1'600'000'000) << qPrintable(folder);
    }

    QFile written(mount + QStringLiteral("/Projekte/Bericht über Lager.txt"));
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    ASSERT_EQ(written.write("Hallo vom Laufwerk\n"), 19);
    written.close();
    const QString onServer =
        server.sharePath(QStringLiteral("Projekte")) + QStringLiteral("/Bericht über Lager.txt");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QFile file(onServer);
            return file.open(QIODevice::ReadOnly) && file.readAll() == "Hallo vom Laufwerk\n";
        },
        20'000));

    // An edit the server has not accepted yet: signing out without force is refused and changes nothing.
    server.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"status", 503}}});
    QFile unsent(mount + QStringLiteral("/Projekte/Entwurf.txt"));
    ASSERT_TRUE(unsent.open(QIODevice::WriteOnly));
    ASSERT_EQ(unsent.write("noch nicht oben"), 15);
    unsent.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return await(model.refreshSync()).pending == 1; }, 10'000))
        << "the report settled on the unsent edit";
    EXPECT_THROW(await(model.signOut(false)), Error);
    ASSERT_TRUE(settle(model));
    EXPECT_TRUE(isMounted(mount));
    EXPECT_NE(await(Account::load()), std::nullopt);
    EXPECT_EQ(model.state(), AppState::connected());

    // Once it is on the server, signing out goes ahead.
    server.clearFaults();
    model.signalWorkingSet();
    EXPECT_TRUE(QTest::qWaitFor([&] { return await(model.refreshSync()).pending == 0; }, 20'000));
    await(model.signOut(false));
    ASSERT_TRUE(settle(model));
    EXPECT_FALSE(isMounted(mount));
    EXPECT_EQ(await(manager.domains()), QList<fp::Domain>{});
    EXPECT_EQ(await(Account::load()), std::nullopt);
    EXPECT_EQ(model.state(), AppState::signedOut());
}

}  // namespace
}  // namespace kestrune
