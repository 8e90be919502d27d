// Sign-in to sign-out with the real drive: the manager starts kestrune-fileprovider, which mounts the
// server's shares over FUSE.
#include "AppFixtures.h"
#include "UrlRecorder.h"

#include "app/model/DisplayName.h"
#include "platform/fileprovider/manager/FileProviderManager.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/mounts/MountTable.h"
#include "tests/support/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/statvfs.h>

namespace kestrune {
namespace {

using test::await;
using test::settle;

// Whether `path` is a mount point.
bool isMounted(const QString& path) {
    return platform::findMount(path).has_value();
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

    // Signing in again with the same account (a stale login window, a second start) keeps the drive as it is:
    // the same process, still mounted, and the file just copied in is there. Re-registering remounted the
    // drive under a shell working in it, and the file stayed missing from the folder until a restart.
    const QString id = domainOf(*model.account()).identifier;
    const qint64 pid = manager.processId(id);
    QFile copied(mount + QStringLiteral("/Projekte/Kopie.txt"));
    ASSERT_TRUE(copied.open(QIODevice::WriteOnly));
    ASSERT_EQ(copied.write("eben hineinkopiert\n"), 19);
    copied.close();
    await(model.login(server.url(), QString::fromLatin1(test::TestServer::kUser),
                      QString::fromLatin1(test::TestServer::kPassword)));
    ASSERT_TRUE(settle(model));
    EXPECT_EQ(manager.processId(id), pid);
    EXPECT_TRUE(isMounted(mount));
    EXPECT_TRUE(QDir(mount + QStringLiteral("/Projekte"))
                    .entryList(QDir::Files)
                    .contains(QStringLiteral("Kopie.txt")));
    {
        QFile reread(mount + QStringLiteral("/Projekte/Kopie.txt"));
        ASSERT_TRUE(reread.open(QIODevice::ReadOnly));
        EXPECT_EQ(reread.readAll(), "eben hineinkopiert\n");
    }

    // What df and file managers show: the local disk that holds the working copies, size and free space
    // from the same disk (not invented figures).
    struct statvfs drive {};
    struct statvfs local {};
    ASSERT_EQ(statvfs(QFile::encodeName(mount).constData(), &drive), 0);
    ASSERT_EQ(statvfs(QFile::encodeName(fp::domainDataDirectory(id)).constData(), &local), 0);
    EXPECT_EQ(drive.f_blocks * drive.f_frsize, local.f_blocks * local.f_frsize);
    EXPECT_LE(drive.f_bavail, drive.f_blocks);
    // Free space moves with other writers; a tenth of the disk is far beyond that in a test run.
    EXPECT_NEAR(double(drive.f_bavail * drive.f_frsize), double(local.f_bavail * local.f_frsize),
                double(local.f_blocks * local.f_frsize) / 10);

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

// Uploads held from the app: the drive keeps an edit in its journal and sends nothing, also when it is
// started again (the manager hands it the setting at its start), until the uploads are resumed.
TEST(DriveEndToEnd, AHeldDriveSendsNothingUntilResumedAlsoAfterARestart) {
    if (!QFileInfo(QStringLiteral("/dev/fuse")).isWritable()) {
        GTEST_SKIP() << "no writable /dev/fuse";
    }
    await(Account::remove());
    test::TestServer server;
    server.start();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString settingsFile =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Kestrune/settings.ini";
    QFile::remove(settingsFile);

    AppModel* owner = nullptr;
    fp::FileProviderManagerOptions options;
    options.providerExecutable = QStringLiteral(KESTRUNE_FILEPROVIDER);
    options.mountBase = root.filePath(QStringLiteral("home"));
    options.registryPath = root.filePath(QStringLiteral("domains.json"));
    options.driveSettings = [&owner] { return owner->drive().driveSettings(); };
    fp::FileProviderManager manager(options);
    const std::unique_ptr<DomainService> domains = makeFileProviderDomainService(manager);
    test::ManualTimers timers;
    Workspace workspace;
    test::UrlRecorder urls;
    AppModel model(AppModelServices{
        domains.get(), &workspace, &timers, &Clock::system(), &AccountStore::secretStore(),
        LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"))});
    owner = &model;
    await(model.login(server.url(), QString::fromLatin1(test::TestServer::kUser),
                      QString::fromLatin1(test::TestServer::kPassword)));
    ASSERT_TRUE(settle(model));
    const QString mount = options.mountBase + QStringLiteral("/Muster GmbH");
    ASSERT_TRUE(isMounted(mount));

    model.setUploadsPaused(true);
    ASSERT_TRUE(settle(model));
    ASSERT_TRUE(QTest::qWaitFor([&] { return await(model.refreshSync()).paused; }, 10'000));
    QFile written(mount + QStringLiteral("/Projekte/Angehalten.txt"));
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    ASSERT_EQ(written.write("bleibt hier\n"), 12);
    written.close();
    const QString onServer = server.sharePath(QStringLiteral("Projekte")) + QStringLiteral("/Angehalten.txt");
    const auto heldTwoSeconds = [&] {
        // Far past the drive's settle delay of 300 ms.
        QTest::qWait(2000);
        const AppModel::SyncSummary sync = await(model.refreshSync());
        return sync.paused && sync.pending == 1 && !QFileInfo::exists(onServer);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return await(model.refreshSync()).pending == 1; }, 10'000));
    EXPECT_TRUE(heldTwoSeconds());

    // The drive is started again, as after a crash or the next login: it holds the edit from its first
    // moment.
    const QString id = domainOf(*model.account()).identifier;
    const qint64 before = manager.processId(id);
    await(manager.stopAll());
    manager.startRegisteredDomains();
    ASSERT_TRUE(QTest::qWaitFor([&] { return isMounted(mount) && manager.processId(id) != before; }, 20'000));
    EXPECT_TRUE(heldTwoSeconds());

    model.setUploadsPaused(false);
    ASSERT_TRUE(settle(model));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QFile file(onServer);
            return file.open(QIODevice::ReadOnly) && file.readAll() == "bleibt hier\n";
        },
        20'000));
    // It is listed among the recent transfers as done.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            await(model.refreshSync());
            const QList<AppModel::Transfer>& recent = model.recentTransfers();
            return !recent.isEmpty() && recent.first().name == QStringLiteral("Angehalten.txt") &&
                   recent.first().status == AppModel::Transfer::Status::done;
        },
        10'000));

    await(model.signOut());
    ASSERT_TRUE(settle(model));
    QFile::remove(settingsFile);
}

}  // namespace
}  // namespace kestrune
