/*
 * Runs the manager against real child processes and FUSE mounts and judges it from outside: by
 * pids, the mount table, the folders on disk, the registry file and the events that the host
 * processes append to a shared file. The fixture supplies options that point to the test host and
 * to a temporary root; a test adds domains, waits for the result and inspects what is there.
 * Environment variables choose how a host behaves, so they have to be set before its domain is
 * added. TearDown destroys the manager before it clears leftover mounts.
 */
#include "base/Error.h"
#include "platform/fileprovider/manager/DomainRegistry.h"
#include "platform/fileprovider/manager/FileProviderManager.h"
#include "platform/fileprovider/manager/MountFolder.h"
#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/log/Log.h"
#include "platform/mounts/MountTable.h"
#include "tests/support/Await.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>

namespace kestrune::fp {
namespace {

using namespace std::chrono_literals;

// Real processes (the test host of tests/manager), real FUSE mounts, the session's XDG folders.
class FileProviderManagerTest : public ::testing::Test {
protected:
    // A skip here leaves out the test body but not TearDown, which therefore has to cope with a
    // fixture that has no manager.
    void SetUp() override {
        if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
            GTEST_SKIP() << "needs root and /dev/fuse to mount";
        }
        ASSERT_TRUE(root.isValid());
        events = root.filePath(QStringLiteral("events"));
        qputenv("KESTRUNE_FAKE_HOST_EVENTS", QFile::encodeName(events));
    }

    void TearDown() override {
        // The manager goes first, because a living one would restart processes while their mounts
        // are being removed. The variables belong to the whole test program and would otherwise
        // change the hosts of the next test.
        manager.reset();
        qunsetenv("KESTRUNE_FAKE_HOST_EVENTS");
        qunsetenv("KESTRUNE_FAKE_HOST_STUBBORN");
        qunsetenv("KESTRUNE_FAKE_HOST_EXIT");
        // The processes unmount on SIGTERM; whatever a failed test left mounted is removed here.
        static_cast<void>(QTest::qWaitFor([&] { return !mountedBelowRoot(); }, 5000));
        // The lazy unmount (-z) also detaches a mount that is busy or whose process is dead, so
        // the temporary root can be deleted afterwards.
        for (const platform::MountEntry& mount : platform::mountTable()) {
            if (mount.mountPoint.startsWith(root.path())) {
                QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-uz"), mount.mountPoint});
            }
        }
    }

    // Reads the mount table anew on each call, so it can be polled while processes are still
    // unmounting.
    bool mountedBelowRoot() const {
        const QList<platform::MountEntry> mounts = platform::mountTable();
        return std::any_of(mounts.begin(), mounts.end(), [&](const platform::MountEntry& mount) {
            return mount.mountPoint.startsWith(root.path());
        });
    }

    // Built afresh on each call but with the same paths, so a second manager or a DomainRegistry
    // made from it works on the same registry file. The times are short enough to wait out in a
    // test, with a restart delay that can grow from 200 ms to 1 s.
    FileProviderManagerOptions options() const {
        FileProviderManagerOptions o;
        o.providerExecutable = QStringLiteral(KESTRUNE_FAKE_HOST);
        o.mountBase = root.filePath(QStringLiteral("home"));
        o.registryPath = root.filePath(QStringLiteral("data/domains.json"));
        o.startTimeout = 10s;
        o.stopTimeout = 1500ms;
        o.restartDelay = 200ms;
        o.maxRestartDelay = 1s;
        return o;
    }

    // The reference is valid until TearDown or the next call, both of which destroy this manager.
    FileProviderManager& make() {
        manager = std::make_unique<FileProviderManager>(options());
        return *manager;
    }

    // Sockets, caches and data folders are named after the identifier and lie outside the
    // temporary root, so it has to be unique across tests and runs. With pid 4711 the third call
    // gives kestrune-t4711x3.
    static Domain domain(const QString& displayName) {
        static int counter = 0;
        return Domain{QStringLiteral("kestrune-t%1x%2").arg(::getpid()).arg(++counter), displayName};
    }

    // Reads the registry file instead of asking the manager, so it shows what was really saved. A
    // removed domain gives an empty string; a test that needs the path after removal has to fetch
    // it before.
    QString mountOf(const Domain& d) const {
        for (const RegisteredDomain& entry : DomainRegistry(options().registryPath).load()) {
            if (entry.domain.identifier == d.identifier) {
                return entry.mountPath;
            }
        }
        return {};
    }

    // Lines of the events file, as "event" (pids dropped) for one process or all.
    QStringList eventLines(qint64 pid = 0) const {
        QFile file(events);
        QStringList result;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QList<QByteArray> parts = line.split(' ');
                // The newline at the end of the file yields one empty piece, which has no second
                // part and is dropped here. A pid of 0 accepts the lines of every process.
                if (parts.size() == 2 && (pid == 0 || parts[1].toLongLong() == pid)) {
                    result.append(QString::fromLatin1(parts[0]));
                }
            }
        }
        return result;
    }

    // Both checks are needed. After a SIGKILL the mount is still in the table, but stat fails
    // because nobody answers; on a bare folder stat succeeds, but there is no mount.
    static bool isMountedAndServed(const QString& path) {
        struct stat st {};
        return platform::findMount(path) && ::stat(QFile::encodeName(path).constData(), &st) == 0;
    }

    // KESTRUNE_TEST_ROOT can move the root to another file system. As the first member it is
    // destroyed last, after the manager.
    QTemporaryDir root{QDir(qEnvironmentVariable("KESTRUNE_TEST_ROOT", QDir::tempPath()))
                           .filePath(QStringLiteral("manager-XXXXXX"))};
    QString events;
    std::unique_ptr<FileProviderManager> manager;
};

TEST_F(FileProviderManagerTest, AddUpdateListAndRemoveDomains) {
    FileProviderManager& m = make();
    const Domain a = domain(QStringLiteral("Firma AG"));
    const Domain b = domain(QStringLiteral("Firma AG"));
    kestrune::test::await(m.addDomain(a));
    kestrune::test::await(m.addDomain(b));
    EXPECT_EQ(kestrune::test::await(m.domains()), (QList<Domain>{a, b}));

    // The same name twice gets two folders; both are live mounts served by their own process.
    const QString home = options().mountBase;
    EXPECT_EQ(mountOf(a), home + QStringLiteral("/Firma AG"));
    EXPECT_EQ(mountOf(b), home + QStringLiteral("/Firma AG 2"));
    EXPECT_TRUE(isMountedAndServed(mountOf(a)));
    EXPECT_TRUE(isMountedAndServed(mountOf(b)));
    EXPECT_NE(m.processId(a.identifier), 0);
    EXPECT_NE(m.processId(a.identifier), m.processId(b.identifier));

    // Adding again with the same name changes nothing; a new name keeps the place and moves the folder.
    const qint64 pidB = m.processId(b.identifier);
    kestrune::test::await(m.addDomain(b));
    EXPECT_EQ(m.processId(b.identifier), pidB);
    // The identifier decides which domain is meant, so this is an update of the first entry and
    // not a third domain.
    const Domain renamed{a.identifier, QStringLiteral("Neue Firma")};
    kestrune::test::await(m.addDomain(renamed));
    EXPECT_EQ(kestrune::test::await(m.domains()), (QList<Domain>{renamed, b}));
    EXPECT_EQ(mountOf(renamed), home + QStringLiteral("/Neue Firma"));
    EXPECT_TRUE(isMountedAndServed(home + QStringLiteral("/Neue Firma")));
    // The old place has to be cleared completely: neither a mount nor an empty folder may remain
    // under the former name.
    EXPECT_FALSE(platform::findMount(home + QStringLiteral("/Firma AG")));
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Firma AG")));

    // Removal: process gone, nothing mounted, local copies deleted, the metadata folder kept.
    const QString cache = domainCacheDirectory(renamed.identifier);
    const QString data = domainDataDirectory(renamed.identifier);
    ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/contents/ab")));
    QFile copy(cache + QStringLiteral("/contents/ab/file"));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.close();
    ASSERT_TRUE(QDir().mkpath(data));
    // The pid has to be read now, because processId() gives 0 once the domain is removed.
    const qint64 pidA = m.processId(renamed.identifier);
    kestrune::test::await(m.removeDomain(renamed));
    EXPECT_EQ(kestrune::test::await(m.domains()), QList<Domain>{b});
    EXPECT_EQ(m.processId(renamed.identifier), 0);
    // Signal 0 only asks whether the process exists. An ended process that was not yet waited for
    // would still count as existing, so -1 also shows that the manager has collected it.
    EXPECT_EQ(::kill(pid_t(pidA), 0), -1);
    EXPECT_FALSE(platform::findMount(home + QStringLiteral("/Neue Firma")));
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Neue Firma")));
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_TRUE(QFileInfo::exists(data));
    // The process was asked to stop through its socket and not just killed.
    EXPECT_TRUE(eventLines(pidA).contains(QStringLiteral("stop")));
    EXPECT_FALSE(m.managerForDomain(renamed).has_value());

    // Another manager on the same registry sees the same list.
    FileProviderManager other(options());
    EXPECT_EQ(kestrune::test::await(other.domains()), QList<Domain>{b});
    kestrune::test::await(m.removeDomain(b));
    // The registry can become empty again; the last removal leaves a valid empty list, not an
    // error.
    EXPECT_TRUE(kestrune::test::await(m.domains()).isEmpty());
}

TEST_F(FileProviderManagerTest, SignalsReachTheProcess) {
    FileProviderManager& m = make();
    const Domain a = domain(QStringLiteral("Firma"));
    // A handle exists only for a registered domain, so there is none before addDomain() and none
    // after removal.
    EXPECT_FALSE(m.managerForDomain(a).has_value());
    kestrune::test::await(m.addDomain(a));
    const std::optional<DomainHandle> handle = m.managerForDomain(a);
    ASSERT_TRUE(handle.has_value());
    kestrune::test::await(handle->signalWorkingSet());
    kestrune::test::await(handle->signalErrorResolved());
    const qint64 pid = m.processId(a.identifier);
    // The process acts on a signal after it has answered.
    const QStringList expected{QStringLiteral("start"), QStringLiteral("workingSet"),
                               QStringLiteral("errorResolved")};
    // The whole list is compared, so an event that came twice or in another order fails as well.
    EXPECT_TRUE(QTest::qWaitFor([&] { return eventLines(pid) == expected; }, 5000))
        << eventLines(pid).join(u' ').toStdString();
    EXPECT_EQ(kestrune::test::await(handle->userVisibleRootPath()), mountOf(a));

    const QString temporary = handle->temporaryDirectory();
    EXPECT_EQ(temporary, domainTemporaryDirectory(a.identifier));
    // Files placed here may hold a user's documents, so neither the group nor others may read the
    // folder.
    EXPECT_EQ(QFileInfo(temporary).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    // Once the process is gone the signal fails instead of pretending success.
    kestrune::test::await(m.removeDomain(a));
    try {
        // The handle was taken while the domain existed and is still usable as an object; its call
        // has to fail with a process error.
        kestrune::test::await(handle->signalWorkingSet());
        ADD_FAILURE() << "signal to a removed domain succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.inDomain(ErrorDomain::kProcess)) << error.what();
    }
}

TEST_F(FileProviderManagerTest, CrashedProcessIsRestartedAndAStoppedOneIsNot) {
    FileProviderManager& m = make();
    const Domain a = domain(QStringLiteral("Firma"));
    kestrune::test::await(m.addDomain(a));
    const qint64 first = m.processId(a.identifier);
    // Created after addDomain() has finished, so a count of 1 means the first restart and not the
    // initial start.
    QSignalSpy started(&m, &FileProviderManager::domainProcessStarted);

    // kill -9 leaves a stale mount ("Transport endpoint is not connected"); the restart cleans it up.
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 1; }, 10000));
    const qint64 second = m.processId(a.identifier);
    EXPECT_NE(second, first);
    EXPECT_EQ(started.at(0).at(1).toLongLong(), second);
    // Polled, because the start of a process is announced separately from its mount being ready to
    // answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return isMountedAndServed(mountOf(a)); }, 10000));
    const std::optional<DomainHandle> handle = m.managerForDomain(a);
    ASSERT_TRUE(handle.has_value());
    // The new process serves the socket again, although the old one had no chance to clean up
    // after itself.
    EXPECT_NO_THROW(kestrune::test::await(handle->signalWorkingSet()));

    // A second crash right away waits longer (back-off) but still comes back.
    ASSERT_EQ(::kill(pid_t(second), SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 2; }, 10000));

    // Removal is an intentional stop: no restart follows.
    kestrune::test::await(m.removeDomain(a));
    // With the cap held in milliseconds, 1 s gives a wait of 1500 ms, longer than any restart
    // delay, so a restart that had been scheduled would have shown up by then.
    QTest::qWait(3 * int(options().maxRestartDelay.count()) / 2);
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(m.processId(a.identifier), 0);
    // The domain is no longer registered, so mountOf() is normally empty here and the path it had
    // is spelled out instead.
    EXPECT_FALSE(platform::findMount(mountOf(a).isEmpty() ? options().mountBase + QStringLiteral("/Firma")
                                                          : mountOf(a)));
}

TEST_F(FileProviderManagerTest, RestartBackOffDoublesUpToItsCapAndResetsAfterAStableRun) {
    // This clock moves only when the test advances it, so a run of 31 s costs no real time. The
    // restart delays do pass in real time, since nothing advances the clock while waiting for a
    // restart.
    ManualClock clock;
    FileProviderManagerOptions o = options();
    o.clock = &clock;
    o.restartDelay = 100ms;
    o.maxRestartDelay = 400ms;
    o.stableRun = 30s;
    manager = std::make_unique<FileProviderManager>(o);
    QStringList delays;
    // The delays are read from the log text. "Neustart in " is 12 characters long, so what follows
    // it is the bare delay, such as "100 ms".
    log::setSink([&](log::Level, const QString& line) {
        const qsizetype at = line.indexOf(QStringLiteral("Neustart in "));
        if (at >= 0) {
            delays.append(line.mid(at + 12));
        }
    });
    const Domain a = domain(QStringLiteral("Wackelig"));
    kestrune::test::await(manager->addDomain(a));
    QSignalSpy started(manager.get(), &FileProviderManager::domainProcessStarted);
    const auto crash = [&](double runSeconds) {
        // The clock has to move before the kill, so that the manager sees the run as this long
        // when the process ends.
        clock.advance(runSeconds);
        const int before = int(started.count());
        ::kill(pid_t(manager->processId(a.identifier)), SIGKILL);
        return QTest::qWaitFor([&] { return started.count() == before + 1; }, 10000);
    };
    // Each run lasts 1 s, below the 30 s that count as stable, so the delays are 100, 200 and 400
    // ms, and the fourth stays at 400 because 800 exceeds the cap.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(crash(1));
    }
    ASSERT_TRUE(crash(31));  // ran long enough: the back-off starts over
    // The sink writes to a local list, so it has to be taken out before the test returns.
    log::setSink({});
    EXPECT_EQ(delays,
              (QStringList{QStringLiteral("100 ms"), QStringLiteral("200 ms"), QStringLiteral("400 ms"),
                           QStringLiteral("400 ms"), QStringLiteral("100 ms")}));
}

TEST_F(FileProviderManagerTest, ProcessThatIgnoresStopAndSigtermIsKilledAndItsMountRemoved) {
    // Has to be set before addDomain(), since the host reads it once when it starts.
    qputenv("KESTRUNE_FAKE_HOST_STUBBORN", "1");
    FileProviderManager& m = make();
    const Domain a = domain(QStringLiteral("Stur"));
    kestrune::test::await(m.addDomain(a));
    // Fetched before the removal, after which the registry no longer knows the path.
    const QString mount = mountOf(a);
    const qint64 pid = m.processId(a.identifier);
    kestrune::test::await(m.removeDomain(a));
    // Shows the order of escalation: a request through the socket, then SIGTERM, then SIGKILL,
    // which no process can record.
    EXPECT_EQ(eventLines(pid),
              (QStringList{QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("term")}));
    EXPECT_EQ(::kill(pid_t(pid), 0), -1);
    // A killed process cannot unmount, so the manager has to detach the stale mount itself before
    // it can delete the folder.
    EXPECT_FALSE(platform::findMount(mount));
    EXPECT_FALSE(QFileInfo::exists(mount));
}

TEST_F(FileProviderManagerTest, StartRegisteredDomainsAtApplicationStart) {
    const Domain a = domain(QStringLiteral("Eins"));
    const Domain b = domain(QStringLiteral("Zwei"));
    {
        FileProviderManager first(options());
        kestrune::test::await(first.addDomain(a));
        kestrune::test::await(first.addDomain(b));
    }  // the application ends: its processes get SIGTERM and unmount

    FileProviderManager& m = make();
    // The call below returns no result to wait for, so the spy has to exist first and the test
    // counts one signal for each domain.
    QSignalSpy started(&m, &FileProviderManager::domainProcessStarted);
    m.startRegisteredDomains();
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 2; }, 15000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return isMountedAndServed(mountOf(a)) && isMountedAndServed(mountOf(b)); }, 10000));
    // The folders stay where they were.
    EXPECT_EQ(mountOf(a), options().mountBase + QStringLiteral("/Eins"));
    EXPECT_EQ(mountOf(b), options().mountBase + QStringLiteral("/Zwei"));
}

TEST_F(FileProviderManagerTest, FilesWrittenWhileNoDriveWasMountedAreMovedAsideNotHidden) {
    const Domain a = domain(QStringLiteral("Eins"));
    {
        FileProviderManager first(options());
        kestrune::test::await(first.addDomain(a));
    }
    // Ending the first manager does not unregister the domain, so its path can still be read.
    const QString folder = mountOf(a);
    // The process unmounts on its own after SIGTERM. Without this wait the files below could be
    // created in the dying mount and not in the bare folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !platform::findMount(folder); }, 5000));
    // A program kept writing at the drive's path after it was gone: into the bare folder.
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("Projekte")));
    QFile stray(folder + QStringLiteral("/Projekte/Bericht.txt"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("geschrieben ohne Laufwerk");
    stray.close();

    FileProviderManager& m = make();
    QSignalSpy started(&m, &FileProviderManager::domainProcessStarted);
    m.startRegisteredDomains();
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 1; }, 15000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return isMountedAndServed(folder); }, 10000));
    // The name carries a varying part, matched by the asterisk. The folder has to lie beside the
    // mount point, where the user can find it, and keep its tree of subfolders.
    const QStringList aside =
        QDir(options().mountBase).entryList({QStringLiteral("Eins (nicht übertragen *)")}, QDir::Dirs);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(options().mountBase + u'/' + aside.first() + QStringLiteral("/Projekte/Bericht.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "geschrieben ohne Laufwerk");

    // An empty folder is simply mounted over; a second folder of the same second gets its own name.
    QTemporaryDir scratch;
    // A fixed time makes both rounds ask for the same name, which forces the collision.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    // Nothing to move means no value is returned and no folder is created for it.
    EXPECT_FALSE(moveAsideStrayContents(scratch.path(), at));
    QStringList movedFolders;
    for (int round = 1; round <= 2; ++round) {
        QFile file(scratch.filePath(QStringLiteral("a.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        const std::optional<QString> moved = moveAsideStrayContents(scratch.path(), at);
        ASSERT_TRUE(moved);
        EXPECT_TRUE(QFileInfo::exists(*moved + QStringLiteral("/a.txt")));
        // The first round ends in ")", the second finds that name taken and ends in ") 2".
        EXPECT_EQ(moved->endsWith(QStringLiteral(") 2")), round == 2);
        // The folder itself stays in place, empty and ready to be mounted over.
        EXPECT_TRUE(QDir(scratch.path()).isEmpty());
        movedFolders.append(*moved);
    }
    // The moved folders lie outside scratch, so its destructor would leave them behind.
    for (const QString& folder : movedFolders) {
        QDir(folder).removeRecursively();
    }
}

TEST_F(FileProviderManagerTest, FailuresAreReportedAndLoseNothing) {
    FileProviderManager& m = make();
    const Domain kept = domain(QStringLiteral("Bleibt"));
    kestrune::test::await(m.addDomain(kept));
    // Kept as raw bytes, so that even a rewrite with the same domains in another form would be
    // noticed below.
    const QByteArray registryBefore = [&] {
        QFile f(options().registryPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    // Identifiers that would name a path outside the domain folders are refused before anything happens.
    for (const QString& bad : {QStringLiteral("../../x"), QString(), QStringLiteral(".")}) {
        // Checked for adding and removing alike, since both turn the identifier into paths, and
        // removal deletes below them.
        EXPECT_THROW(kestrune::test::await(m.addDomain(Domain{bad, QStringLiteral("X")})), Error)
            << bad.toStdString();
        EXPECT_THROW(kestrune::test::await(m.removeDomain(Domain{bad, QStringLiteral("X")})), Error)
            << bad.toStdString();
    }
    try {
        // The identifier is well formed but not registered, which has to be told apart from an
        // invalid one.
        kestrune::test::await(m.removeDomain(domain(QStringLiteral("Unbekannt"))));
        ADD_FAILURE() << "removing an unknown domain succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(ErrorDomain::kFileProvider, kNoSuchItem)) << error.what();
    }
    QFile registry(options().registryPath);
    ASSERT_TRUE(registry.open(QIODevice::ReadOnly));
    EXPECT_EQ(registry.readAll(), registryBefore);
    registry.close();

    // A process that ends before mounting fails the registration with its exit status.
    qputenv("KESTRUNE_FAKE_HOST_EXIT", "3");
    try {
        kestrune::test::await(m.addDomain(domain(QStringLiteral("Kaputt"))));
        ADD_FAILURE() << "registration of a domain whose process died succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.inDomain(ErrorDomain::kProcess)) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral("Status 3"))) << error.what();
    }
    // Any process started later in this test would otherwise exit at once as well.
    qunsetenv("KESTRUNE_FAKE_HOST_EXIT");

    // A missing program is reported before the registry changes.
    FileProviderManagerOptions missing = options();
    missing.providerExecutable = root.filePath(QStringLiteral("nicht-da"));
    FileProviderManager noProgram(missing);
    // Counted instead of assumed, because this manager shares the registry with the first one. An
    // equal count afterwards shows that the failed call left no entry.
    const int before = int(kestrune::test::await(noProgram.domains()).size());
    EXPECT_THROW(kestrune::test::await(noProgram.addDomain(domain(QStringLiteral("Ohne")))), Error);
    EXPECT_EQ(kestrune::test::await(noProgram.domains()).size(), before);

    // A corrupt registry is an error, not an empty list that the next save would write over.
    ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
    registry.write("{kaputt");
    registry.close();
    // The manager has to go by the file as it is now; a list remembered from earlier calls would
    // hide the damage.
    EXPECT_THROW(kestrune::test::await(m.domains()), Error);
    EXPECT_THROW(kestrune::test::await(m.addDomain(domain(QStringLiteral("Neu")))), Error);
    ASSERT_TRUE(registry.open(QIODevice::ReadOnly));
    // The refused addDomain() must leave even broken content untouched, so that it can still be
    // recovered by hand.
    EXPECT_EQ(registry.readAll(), "{kaputt");
}

// The same life cycle with the real drive process instead of the test host.
TEST_F(FileProviderManagerTest, RealDriveProcessIsStartedRestartedAndRemoved) {
#ifdef KESTRUNE_REAL_FILEPROVIDER
    const QString program = QStringLiteral(KESTRUNE_REAL_FILEPROVIDER);
#else
    const QString program;
#endif
    // Covers both a build without the macro, where there is no path, and a path at which no
    // program has been built.
    if (!QFileInfo(program).isExecutable()) {
        GTEST_SKIP() << "kestrune-fileprovider is not built";
    }
    FileProviderManagerOptions o = options();
    o.providerExecutable = program;
    manager = std::make_unique<FileProviderManager>(o);
    const Domain a = domain(QStringLiteral("Echt GmbH"));
    kestrune::test::await(manager->addDomain(a));
    // Needed for the checks at the end, when the registry has no entry for the domain any more.
    const QString mount = mountOf(a);
    EXPECT_TRUE(isMountedAndServed(mount));
    const std::optional<DomainHandle> handle = manager->managerForDomain(a);
    ASSERT_TRUE(handle.has_value());
    EXPECT_NO_THROW(kestrune::test::await(handle->signalWorkingSet()));
    EXPECT_NO_THROW(kestrune::test::await(handle->signalErrorResolved()));

    // Attached after the first start, so it counts only the restart that the kill below brings
    // about.
    QSignalSpy started(manager.get(), &FileProviderManager::domainProcessStarted);
    ASSERT_EQ(::kill(pid_t(manager->processId(a.identifier)), SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 1; }, 10000));
    // The stale mount of the killed process has to be cleared first, so a successful stat shows
    // that the new process is the one answering.
    EXPECT_TRUE(QTest::qWaitFor([&] { return isMountedAndServed(mount); }, 10000));

    // Removal also has to work for a process that came from a restart and not from addDomain().
    kestrune::test::await(manager->removeDomain(a));
    EXPECT_FALSE(platform::findMount(mount));
    EXPECT_FALSE(QFileInfo::exists(mount));
    EXPECT_FALSE(QFileInfo::exists(domainCacheDirectory(a.identifier)));
    EXPECT_EQ(manager->processId(a.identifier), 0);
}

}  // namespace
}  // namespace kestrune::fp
