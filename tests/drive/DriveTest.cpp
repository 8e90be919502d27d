// The drive through a real mount: what ls, stat, cat, cp, mv, rm, mkdir and rmdir do, and what reaches the
// server.
#include "tests/drive/DriveFixture.h"

#include <dirent.h>

#include <atomic>
#include <thread>

namespace kestrune::test {
namespace {

// Runs ordinary POSIX calls against a mounted drive and compares the outcome with two other views:
// the files in the server's share folders and the server's request count. A typical test writes
// files straight into a share, lists or reads them through the mount so the drive knows them, then
// acts and checks errno, content and server state. Uploads and change passes finish later than the
// call that starts them, so their results are polled with a wait, while folder operations are
// checked on the server at once. Steps within a test build on each other, which is why
// preparations use ASSERT and stop the test when they fail.
struct stat statOf(const QString& path, int* error = nullptr) {
    // Zeroed so that a failed stat yields size 0 and mode 0. Callers that pass no error pointer
    // rely on this: S_ISDIR is then false and a size comparison fails instead of reading leftover
    // stack bytes.
    struct stat st {};
    const int result = ::stat(QFile::encodeName(path).constData(), &st);
    // Success writes 0 explicitly, because tests reuse one variable for several calls and an
    // earlier ENOENT would otherwise remain in it. errno is read only after a failure, since a
    // successful call does not reset it.
    if (error) {
        *error = result == 0 ? 0 : errno;
    }
    return st;
}

// Covers what a plain browse sees. The expected lists also show that a folder holds just its
// direct entries: Projekte lists Berichte, not the Q1.txt inside it.
TEST_F(DriveTest, SharesFoldersAndFilesShowWithTheServersAttributes) {
    writeServerFile(kShare, QStringLiteral("Berichte/Q1.txt"), "Quartal eins", 1'700'000'000);
    writeServerFile(kReadOnlyShare, QStringLiteral("alt.txt"), "alt");

    EXPECT_EQ(listFolder(mount_), (QStringList{QStringLiteral("Archiv"), QStringLiteral("Projekte")}));
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte"))), QStringList{QStringLiteral("Berichte")});

    int error = 0;
    // The keyword struct is required here, because the function stat hides the type of the same
    // name. The size expected below is the 12 bytes of "Quartal eins", and the time is the one
    // given when the file was written on the server.
    const struct stat file = statOf(drive(QStringLiteral("Projekte/Berichte/Q1.txt")), &error);
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_size, 12);
    EXPECT_EQ(file.st_mtime, 1'700'000'000);
    // The mask removes the file type bits, which st_mode carries beside the permissions; a regular
    // file's raw value would be 0100644.
    EXPECT_EQ(file.st_mode & 0777, 0644);
    EXPECT_EQ(file.st_uid, ::getuid());
    EXPECT_TRUE(S_ISDIR(statOf(drive(QStringLiteral("Projekte/Berichte"))).st_mode));
    EXPECT_EQ(statOf(drive(QStringLiteral("Archiv/alt.txt"))).st_mode & 0777, 0444) << "read-only share";
    // A read-only folder loses its write bits but keeps the execute bits, without which nobody
    // could enter it to reach alt.txt.
    EXPECT_EQ(statOf(drive(QStringLiteral("Archiv"))).st_mode & 0777, 0555);

    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Berichte/Q1.txt"))).data, "Quartal eins");
    statOf(drive(QStringLiteral("Projekte/fehlt.txt")), &error);
    EXPECT_EQ(error, ENOENT);
}

// One listing and one read have to be enough for everything that follows. Each round makes 23
// calls (one listing, 20 stats, one missing name, one read), so 69 in total must pass without the
// server hearing of them.
TEST_F(DriveTest, KnownNamesAndAttributesCostNoServerRequest) {
    for (int i = 0; i < 20; ++i) {
        writeServerFile(kShare, QStringLiteral("Ordner/datei%1.txt").arg(i), "x");
    }
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte/Ordner"))).size(), 20);
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Ordner/datei3.txt"))).data, "x");
    // Reset only after the warm-up, whose listing and download do need the server; otherwise the
    // final count could not be 0.
    server_.resetRequestCount();
    for (int round = 0; round < 3; ++round) {
        listFolder(drive(QStringLiteral("Projekte/Ordner")));
        for (int i = 0; i < 20; ++i) {
            int error = 0;
            statOf(drive(QStringLiteral("Projekte/Ordner/datei%1.txt").arg(i)), &error);
            EXPECT_EQ(error, 0);
        }
        // A name that does not exist must be answered from the known listing too. Programs probe
        // for missing files often, and a request for each probe would show up in the count.
        statOf(drive(QStringLiteral("Projekte/Ordner/nicht-da.txt")));
        EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Ordner/datei3.txt"))).data, "x");
    }
    EXPECT_EQ(server_.requestCount(), 0);
}

TEST_F(DriveTest, CopyRenameMoveAndRemoveReachTheServer) {
    writeServerFile(kShare, QStringLiteral("alt.txt"), "alt");
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte"))), QStringList{QStringLiteral("alt.txt")});

    // cp: a new file, uploaded after close.
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/neu.txt")), "neuer Inhalt"), 0);
    // Waits, because a successful writeAll says only that the drive took the bytes; the upload
    // follows the close.
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("neu.txt"), "neuer Inhalt"));
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/neu.txt"))).data, "neuer Inhalt");

    // Appending to an existing file sends the whole file again.
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/alt.txt")), " und mehr", O_WRONLY | O_APPEND), 0);
    // The 3 bytes "alt" plus the 9 appended ones give 12. If just the appended part were sent, the
    // server would hold " und mehr" alone.
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("alt.txt"), "alt und mehr"));

    // mkdir, then mv into it under another name.
    ASSERT_EQ(errnoOf(::mkdir(QFile::encodeName(drive(QStringLiteral("Projekte/Ablage"))).constData(), 0755)),
              0);
    // Checked without waiting: unlike a file's content, a new folder must exist on the server by
    // the time mkdir returns.
    EXPECT_TRUE(QFileInfo(onServer(kShare, QStringLiteral("Ablage"))).isDir());
    ASSERT_EQ(errnoOf(::rename(
                  QFile::encodeName(drive(QStringLiteral("Projekte/neu.txt"))).constData(),
                  QFile::encodeName(drive(QStringLiteral("Projekte/Ablage/umbenannt.txt"))).constData())),
              0);
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Ablage/umbenannt.txt"), "neuer Inhalt"));
    // The old name has to be gone as well, which tells a move from a copy.
    EXPECT_FALSE(QFile::exists(onServer(kShare, QStringLiteral("neu.txt"))));
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte/Ablage"))),
              QStringList{QStringLiteral("umbenannt.txt")});

    // rmdir refuses a folder with contents; rm and then rmdir remove them on the server.
    const QByteArray folder = QFile::encodeName(drive(QStringLiteral("Projekte/Ablage")));
    // Must run while umbenannt.txt is still inside. The unlink and the second rmdir below then
    // show that the same folder goes once it is empty.
    EXPECT_EQ(errnoOf(::rmdir(folder.constData())), ENOTEMPTY);
    ASSERT_EQ(errnoOf(::unlink(
                  QFile::encodeName(drive(QStringLiteral("Projekte/Ablage/umbenannt.txt"))).constData())),
              0);
    EXPECT_FALSE(QFile::exists(onServer(kShare, QStringLiteral("Ablage/umbenannt.txt"))));
    ASSERT_EQ(errnoOf(::rmdir(folder.constData())), 0);
    EXPECT_FALSE(QFileInfo::exists(onServer(kShare, QStringLiteral("Ablage"))));
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte"))), QStringList{QStringLiteral("alt.txt")});

    // Links have no counterpart on the server.
    const int symlinkError =
        errnoOf(::symlink("alt.txt", QFile::encodeName(drive(QStringLiteral("Projekte/l"))).constData()));
    // Both codes are accepted, as either tells a program that the file system does not support
    // links.
    EXPECT_TRUE(symlinkError == EPERM || symlinkError == ENOTSUP) << symlinkError;
}

TEST_F(DriveTest, SavingThroughATemporaryFileAndALockFileBesideTheDocument) {
    writeServerFile(kShare, QStringLiteral("Bericht.odt"), "Fassung 1");
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Bericht.odt"))).data, "Fassung 1");

    // An office program: a lock file while the document is open, the new version written to a temporary
    // file and renamed over the document.
    const QString lock = drive(QStringLiteral("Projekte/.~lock.Bericht.odt#"));
    ASSERT_EQ(writeAll(lock, "anna,host"), 0);
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/lu12345.tmp")), "Fassung 2"), 0);
    // rename replaces an existing target, so the document keeps its name while its content becomes
    // that of the temporary file. The listing below must therefore show neither lu12345.tmp nor a
    // second document.
    ASSERT_EQ(errnoOf(::rename(QFile::encodeName(drive(QStringLiteral("Projekte/lu12345.tmp"))).constData(),
                               QFile::encodeName(drive(QStringLiteral("Projekte/Bericht.odt"))).constData())),
              0);
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Bericht.odt"), "Fassung 2"));
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Bericht.odt"))).data, "Fassung 2");
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte"))),
              (QStringList{QStringLiteral(".~lock.Bericht.odt#"), QStringLiteral("Bericht.odt")}));
    EXPECT_EQ(readAll(lock).data, "anna,host");
    // QDir::Hidden matters: the lock file's name starts with a dot, and without the flag it would
    // be left out of this list even if it had been uploaded.
    EXPECT_EQ(QDir(server_.sharePath(kShare)).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Bericht.odt")});
    // The folder check above sees only the present state; the request count also rules out a lock
    // file that was uploaded and deleted again.
    EXPECT_EQ(server_.requestCount(QStringLiteral("PUT /api/files/Projekte/.~lock")), 0);

    // The lock file survives a change pass, and goes when the program removes it.
    signalChangePass();
    // A fixed sleep, because the expected result is that nothing changes, and there is no
    // condition to poll for. The pass gets this time to run before the lock file is read again.
    QThread::msleep(500);
    EXPECT_EQ(readAll(lock).data, "anna,host");
    EXPECT_EQ(errnoOf(::unlink(QFile::encodeName(lock).constData())), 0);
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte"))), QStringList{QStringLiteral("Bericht.odt")});
}

TEST_F(DriveTest, ReadOnlyShareRefusesEveryWrite) {
    writeServerFile(kReadOnlyShare, QStringLiteral("alt.txt"), "alt");
    // Makes the file known first, so the refusals below concern an existing file and cannot be
    // confused with a failed lookup.
    ASSERT_EQ(readAll(drive(QStringLiteral("Archiv/alt.txt"))).data, "alt");
    const QByteArray file = QFile::encodeName(drive(QStringLiteral("Archiv/alt.txt")));
    // Opened without O_CREAT, so this is a write to the existing file; the next line tries to
    // create a new one. Both must fail with the same errno.
    EXPECT_EQ(writeAll(drive(QStringLiteral("Archiv/alt.txt")), "neu", O_WRONLY), EACCES);
    EXPECT_EQ(writeAll(drive(QStringLiteral("Archiv/neu.txt")), "neu"), EACCES);
    EXPECT_EQ(errnoOf(::truncate(file.constData(), 0)), EACCES);
    EXPECT_EQ(errnoOf(::mkdir(QFile::encodeName(drive(QStringLiteral("Archiv/Ordner"))).constData(), 0755)),
              EACCES);
    EXPECT_EQ(errnoOf(::unlink(file.constData())), EACCES);
    EXPECT_EQ(errnoOf(::rename(file.constData(),
                               QFile::encodeName(drive(QStringLiteral("Archiv/b.txt"))).constData())),
              EACCES);
    // The top level holds only the shares.
    EXPECT_EQ(errnoOf(::mkdir(QFile::encodeName(drive(QStringLiteral("Neu"))).constData(), 0755)), EACCES);
    EXPECT_EQ(serverFile(kReadOnlyShare, QStringLiteral("alt.txt")), QByteArray("alt"));
    // The trailing blank limits the match to the method, so an upload to whatever path would
    // count.
    EXPECT_EQ(server_.requestCount(QStringLiteral("PUT ")), 0);
}

// EXDEV is the code on which mv falls back to copying and then deleting. The target share is also
// read-only, so expecting EXDEV rather than EACCES fixes that the share boundary is what decides.
TEST_F(DriveTest, RenameIntoAnotherShareIsACrossDeviceMove) {
    writeServerFile(kShare, QStringLiteral("a.txt"), "a");
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte"))), QStringList{QStringLiteral("a.txt")});
    listFolder(drive(QStringLiteral("Archiv")));
    EXPECT_EQ(errnoOf(::rename(QFile::encodeName(drive(QStringLiteral("Projekte/a.txt"))).constData(),
                               QFile::encodeName(drive(QStringLiteral("Archiv/a.txt"))).constData())),
              EXDEV);
    // A refused rename must leave the source where it was, since the program's fallback copy still
    // has to read it.
    EXPECT_EQ(serverFile(kShare, QStringLiteral("a.txt")), QByteArray("a"));
}

TEST_F(DriveTest, AServerChangeAppearsAfterASignalledChangePassAndIsNeverServedStale) {
    writeServerFile(kShare, QStringLiteral("Ordner/stand.txt"), "alt", 1'700'000'000);
    writeServerFile(kShare, QStringLiteral("Ordner/weg.txt"), "weg");
    // This read and the listing after it give the drive something old to hold on to: the 3 bytes
    // "alt", and a listing with weg.txt in it. Without them the test would only see first-time
    // fetches.
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Ordner/stand.txt"))).data, "alt");
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte/Ordner"))),
              (QStringList{QStringLiteral("stand.txt"), QStringLiteral("weg.txt")}));

    // Changed directly on the server, behind the drive's back, with a later time and a different
    // length, so both attributes can show which state is being served.
    writeServerFile(kShare, QStringLiteral("Ordner/stand.txt"), "neuer Stand", 1'700'000'100);
    writeServerFile(kShare, QStringLiteral("Ordner/dazu.txt"), "dazu");
    QFile::remove(onServer(kShare, QStringLiteral("Ordner/weg.txt")));
    signalChangePass();

    // The pass runs in the background, so the size is polled until it is the 11 bytes of "neuer
    // Stand" instead of the old 3. The checks after it do not wait: once the new size shows, time,
    // content and listing must agree with it.
    EXPECT_TRUE(
        eventually([&] { return statOf(drive(QStringLiteral("Projekte/Ordner/stand.txt"))).st_size == 11; }));
    EXPECT_EQ(statOf(drive(QStringLiteral("Projekte/Ordner/stand.txt"))).st_mtime, 1'700'000'100);
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Ordner/stand.txt"))).data, "neuer Stand");
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte/Ordner"))),
              (QStringList{QStringLiteral("dazu.txt"), QStringLiteral("stand.txt")}));
    int error = 0;
    statOf(drive(QStringLiteral("Projekte/Ordner/weg.txt")), &error);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Ordner/dazu.txt"))).data, "dazu");
}

// Change passes keep only the most recently listed folders current; a name looked up in a folder that has
// fallen out of them is looked up in a fresh listing instead of one that may be hours old.
TEST_F(DriveTest, ALookupInAFolderChangePassesNoLongerWatchListsItAgain) {
    constexpr int kOthers = 61;  // one more than change passes keep
    writeServerFile(kShare, QStringLiteral("Alt/da.txt"), "da");
    for (int i = 0; i < kOthers; ++i) {
        writeServerFile(kShare, QStringLiteral("Neu%1/x.txt").arg(i), "x");
    }
    // Listed before all the others, which makes this folder the least recently listed one and so
    // the first to fall out when 61 more follow.
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte/Alt"))), QStringList{QStringLiteral("da.txt")});
    writeServerFile(kShare, QStringLiteral("Alt/dazu.txt"), "dazu");
    int error = 0;
    // The file already exists on the server at this point. ENOENT proves that the answer came from
    // the listing, and so that the later success needs a newer one.
    statOf(drive(QStringLiteral("Projekte/Alt/dazu.txt")), &error);
    ASSERT_EQ(error, ENOENT) << "a folder just listed is answered from its listing";

    for (int i = 0; i < kOthers; ++i) {
        ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte/Neu%1").arg(i))).size(), 1);
    }
    QThread::msleep(3100);  // past the few seconds the extension reuses a listing it fetched
    // No change pass was signalled in this test, so the file is found because the lookup itself
    // lists the folder again.
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Alt/dazu.txt"))).data, "dazu");
}

// Two readers that arrive together must both get the full content while the server sees a single
// GET.
TEST_F(DriveTest, ConcurrentReadersOfOneFileShareOneDownload) {
    const QByteArray bytes(4 << 20, 'k');
    writeServerFile(kShare, QStringLiteral("gross.bin"), bytes);
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte"))), QStringList{QStringLiteral("gross.bin")});
    // The 800 ms delay keeps the first download unfinished long enough for the second reader to
    // arrive. Without it the second could simply read the finished copy, and the count of 1 would
    // prove nothing about sharing.
    server_.setFaults(QJsonArray{
        QJsonObject{{"method", "GET"}, {"path", "/api/files/Projekte/gross.bin"}, {"delayMs", 800}}});
    server_.resetRequestCount();

    // Atomic because both reader threads may increment it at the same time. It is compared only
    // after both joins.
    std::atomic<int> good{0};
    auto reader = [&] {
        if (readAll(drive(QStringLiteral("Projekte/gross.bin"))).data == bytes.toStdString()) {
            ++good;
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    first.join();
    second.join();
    EXPECT_EQ(good.load(), 2);
    EXPECT_EQ(server_.requestCount(QStringLiteral("GET /api/files/Projekte/gross.bin")), 1);
}

TEST_F(DriveTest, AFailedUploadIsReportedByFsyncAndTheEditSurvivesUntilItIsSent) {
    writeServerFile(kShare, QStringLiteral("Notiz.txt"), "alt");
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Notiz.txt"))).data, "alt");
    // The fault applies to one PUT only: the upload that fsync waits for gets status 500, and the
    // retry further down goes through.
    server_.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"status", 500}, {"count", 1}}});

    const int fd = ::open(QFile::encodeName(drive(QStringLiteral("Projekte/Notiz.txt"))).constData(),
                          O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string edit = "wichtige Änderung";
    // size() counts bytes, not characters: in UTF-8 the Ä takes two, so the 17 characters make 18
    // bytes.
    ASSERT_EQ(::write(fd, edit.data(), edit.size()), ssize_t(edit.size()));
    // fsync is where a program can learn that its upload failed. A server status of 500 is
    // reported as an unreachable server, not as an I/O error.
    EXPECT_EQ(errnoOf(::fsync(fd)), EHOSTUNREACH);
    EXPECT_EQ(::close(fd), 0) << "close only hands the edit over";
    EXPECT_EQ(serverFile(kShare, QStringLiteral("Notiz.txt")), QByteArray("alt"));
    // The drive must serve the unsent edit, although the server still holds "alt"; falling back to
    // the server's version here would lose the user's work.
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Notiz.txt"))).data, edit);

    // A change pass does not replace the edit with the server's older bytes; the retry sends it.
    signalChangePass();
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Notiz.txt"), QByteArray::fromStdString(edit)));
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Notiz.txt"))).data, edit);
}

// Only gelesen.txt is read before the server stops. That gives three cases: content held locally,
// a known name without content, and a folder never listed.
TEST_F(DriveTest, WithTheServerGoneLocalCopiesStillReadAndOtherOperationsFailCleanly) {
    writeServerFile(kShare, QStringLiteral("gelesen.txt"), "lokal vorhanden");
    writeServerFile(kShare, QStringLiteral("ungelesen.txt"), "nie geladen");
    writeServerFile(kShare, QStringLiteral("Ordner/tief.txt"), "tief");
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/gelesen.txt"))).data, "lokal vorhanden");
    server_.stop();

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/gelesen.txt"))).data, "lokal vorhanden");
    // Nothing listed this folder explicitly before the stop, so the listing has to come from
    // looking up gelesen.txt in it. The 3 entries are the two files and Ordner.
    EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte"))).size(), 3) << "a listed folder stays browsable";
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/ungelesen.txt"))).error, EHOSTUNREACH);
    int error = 0;
    listFolder(drive(QStringLiteral("Projekte/Ordner")), &error);
    EXPECT_EQ(error, EHOSTUNREACH);
    EXPECT_EQ(errnoOf(::mkdir(QFile::encodeName(drive(QStringLiteral("Projekte/Neu"))).constData(), 0755)),
              EHOSTUNREACH);
    // One bound for all the calls since the stop: they have to fail with an error within a minute
    // in total, not wait for the server to return.
    EXPECT_LT(timer.elapsed(), 60000);
}

TEST_F(DriveTest, AFileLockedOnTheServerRefusesItsSaveWithEBUSY) {
    writeServerFile(QString::fromLatin1(kShare), QStringLiteral("gesperrt.txt"), "alt");
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/gesperrt.txt"))).data, "alt");
    server_.setLocks({QStringLiteral("Projekte/gesperrt.txt")});
    const int fd = ::open(QFile::encodeName(drive(QStringLiteral("Projekte/gesperrt.txt"))).constData(),
                          O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "neu", 3), 3);
    // The write itself succeeds because it only reaches the drive; the lock is discovered by the
    // upload. EBUSY lets a program tell a locked file from an unreachable server.
    EXPECT_EQ(errnoOf(::fsync(fd)), EBUSY);
    ::close(fd);
    EXPECT_EQ(serverFile(QString::fromLatin1(kShare), QStringLiteral("gesperrt.txt")), QByteArray("alt"));
    server_.setLocks({});
}

TEST_F(DriveTest, AfterARefusedLoginTheServerIsLeftAloneUntilTheErrorIsResolved) {
    writeServerFile(kShare, QStringLiteral("Ordner/a.txt"), "a");
    writeServerFile(kShare, QStringLiteral("Anderer/b.txt"), "b");
    // Only the share's top level is listed here. Ordner and Anderer stay unlisted, so opening
    // either of them later cannot be answered without the server.
    ASSERT_EQ(listFolder(drive(QStringLiteral("Projekte"))).size(), 2);
    const Account wrong{server_.url(), QString::fromLatin1(TestServer::kUser), QStringLiteral("falsch"),
                        std::nullopt};
    // Signed out and in again with a wrong password: the store announces both, so the drive lets go of the
    // account it kept.
    QCoro::waitFor(Account::remove());
    QCoro::waitFor(Account::save(wrong));

    int error = 0;
    listFolder(drive(QStringLiteral("Projekte/Ordner")), &error);
    EXPECT_EQ(error, EACCES);
    // Taken after the first refusal, which may cost requests. From here on another folder, a file
    // read and a change pass must all leave the number unchanged.
    const int requests = server_.requestCount();
    listFolder(drive(QStringLiteral("Projekte/Anderer")), &error);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Ordner/a.txt"))).error, EACCES);
    signalChangePass();
    QThread::msleep(300);
    EXPECT_EQ(server_.requestCount(), requests) << "no server call while the login is refused";

    // The application stores the right password (in place, which the store does not announce) and says so.
    const Account right{server_.url(), QString::fromLatin1(TestServer::kUser),
                        QString::fromLatin1(TestServer::kPassword), std::nullopt};
    QCoro::waitFor(Account::save(right));
    // Needed because nothing else tells the drive about the new password; until this message
    // arrives it would keep answering EACCES.
    QCoro::waitFor(fp::sendDomainControlRequest(fp::domainSocketPath(domain_),
                                                fp::DomainControlOp::SignalErrorResolved));
    // Reads a file in a folder that was refused before, which needs a listing and a download, so
    // success shows that the server is being asked again.
    EXPECT_TRUE(
        eventually([&] { return readAll(drive(QStringLiteral("Projekte/Anderer/b.txt"))).data == "b"; }));
}

// A drive process that no longer answers (stopped here; in real life killed while one of its threads waits
// in the kernel on its own mount) holds every caller in the mount until its connection is aborted, which is
// what the manager does before it unmounts: then the callers fail instead of hanging.
TEST_F(DriveTest, AnAbortedConnectionReleasesTheCallersOfADriveThatNoLongerAnswers) {
    if (!QFileInfo::exists(QStringLiteral("/sys/fs/fuse/connections"))) {
        GTEST_SKIP() << "fusectl is not mounted";
    }
    const pid_t pid = host_->pid();
    // A stopped process keeps its mount and connection open but handles no request. The ASSERT
    // comes before the thread is started, as leaving the test with an unjoined thread would
    // terminate the whole program.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::atomic<int> result{-1};
    // The stat blocks inside the kernel, so it needs its own thread. The value -1 means it has not
    // returned yet, since both success (0) and errno values are different from it.
    std::thread caller([&] {
        struct stat st {};
        const QByteArray path = QFile::encodeName(drive(QStringLiteral("Projekte/nie-gesehen.txt")));
        // errno belongs to the thread that made the call, so it has to be read here and handed
        // over through the atomic.
        result = ::stat(path.constData(), &st) == 0 ? 0 : errno;
    });
    QThread::msleep(300);
    EXPECT_EQ(result.load(), -1) << "the stopped drive answered";
    const bool aborted = platform::abortFuseConnection(mount_);
    // SIGKILL also ends a stopped process, which SIGTERM would not do until it continues. Without
    // this the join below would wait forever.
    if (!aborted) {
        ::kill(pid, SIGKILL);  // releases the caller too, so the test can end
    }
    caller.join();
    ::kill(pid, SIGCONT);
    // Checked only after the join and the SIGCONT, so that a failed abort still leaves no thread
    // waiting and no process stopped.
    EXPECT_TRUE(aborted);
    // Either code is accepted; what matters is that the blocked call came back with a connection
    // error.
    EXPECT_TRUE(result.load() == ECONNABORTED || result.load() == ENOTCONN) << strerror(result.load());
    killHost();
}

}  // namespace
}  // namespace kestrune::test
