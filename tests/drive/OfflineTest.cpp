// Files and folders kept "offline verfügbar": marks through extended attributes, background downloads that
// follow the server, reads and listings without the server, the cache bound, freeing the space, restarts and
// the refusal of a mark the disk cannot hold. Real drive, real server, real mount.
#include "tests/drive/DriveFixture.h"

#include "platform/fileprovider/host/OfflineMarks.h"
#include "platform/fileprovider/manager/DomainRegistry.h"
#include "platform/fileprovider/protocol/OfflineMarksFile.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"

#include <QDirIterator>

#include <dirent.h>
#include <sys/xattr.h>

namespace kestrune::test {
namespace {

// The tests compare these texts character for character with the value of fp::kStateAttribute, so
// a change of wording in the drive has to be made here as well.
const QString kAvailable = QStringLiteral("offline verfügbar");
const QString kLoading = QStringLiteral("wird geladen");
const QString kOnlineOnly = QStringLiteral("nur online");
const QString kNotUploaded = QStringLiteral("nicht übertragen");

// The attribute's value, or the errno of getxattr.
struct Attribute {
    // Zero means the attribute exists and `value` holds it, even if it is empty. Otherwise `value`
    // stays empty and this is the errno.
    int error = 0;
    QString value;
};

// getxattr returns the length without a terminating zero, so exactly n bytes are decoded. A value
// of more than 256 bytes does not get cut off but comes back as the error ERANGE.
Attribute attribute(const QString& path, const char* name) {
    char buffer[256];
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), name, buffer, sizeof buffer);
    if (n < 0) {
        return Attribute{errno, {}};
    }
    return Attribute{0, QString::fromUtf8(buffer, n)};
}

// A failed read becomes a text such as "errno 61" (ENODATA on Linux). It can never equal one of
// the state texts above, and a failing comparison prints the reason.
QString stateOf(const QString& path) {
    const Attribute state = attribute(path, fp::kStateAttribute);
    return state.error ? QStringLiteral("errno %1").arg(state.error) : state.value;
}

// Returns 0 or the errno, so that a refusal can be compared directly. With flags 0 the value is
// created or replaced. XATTR_CREATE fails on an existing attribute and XATTR_REPLACE on a missing
// one.
int setAttribute(const QString& path, const char* name, const QByteArray& value, int flags = 0) {
    return ::setxattr(QFile::encodeName(path).constData(), name, value.constData(), size_t(value.size()),
                      flags) == 0
               ? 0
               : errno;
}

int removeAttribute(const QString& path, const char* name) {
    return ::removexattr(QFile::encodeName(path).constData(), name) == 0 ? 0 : errno;
}

// The bytes of the drive's local copies on disk.
qint64 localCopyBytes(const QString& domain) {
    qint64 total = 0;
    // Without the Subdirectories flag only files directly in this folder count. Hidden adds names
    // that begin with a dot.
    QDirIterator it(fp::driveDataDirectory(domain) + QStringLiteral("/contents"), QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        it.next();
        // This is the length of the file, not the blocks it occupies, so the sums can be compared
        // with the sizes of the contents a test wrote.
        total += it.fileInfo().size();
    }
    return total;
}

class OfflineTest : public DriveTest {
protected:
    // A marked folder of two files, one in a subfolder the test never lists itself.
    void writeMarkedTree() {
        writeServerFile(kShare, QStringLiteral("Mappe/a.txt"), "Angebot", 1'700'000'000);
        writeServerFile(kShare, QStringLiteral("Mappe/Unter/b.txt"), "Bestellung", 1'700'000'000);
        // Lies beside the folder, not in it, and so serves as the counterpart that a mark on Mappe
        // must not touch.
        writeServerFile(kShare, QStringLiteral("anders.txt"), "nie geöffnet", 1'700'000'000);
    }

    // Every file below the folder on the server equals its copy in the drive, and every folder lists the
    // same names.
    void expectSameTree(const QString& folder) {
        // The comparison reads the server's folder straight from disk, not over the network, so it
        // also works after server_.stop(). That is when most callers use it, since the drive then
        // has only its local copies to answer from.
        const QString root = onServer(kShare, folder);
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        int files = 0;
        // The iterator below yields what is inside the root but not the root itself, so its
        // listing is compared here.
        EXPECT_EQ(listFolder(drive(QStringLiteral("Projekte/") + folder)), listFolder(root));
        while (it.hasNext()) {
            it.next();
            // Cutting off the root leaves the part below the folder: for Mappe,
            // ".../Mappe/Unter/b.txt" gives "/Unter/b.txt" and thus "Projekte/Mappe/Unter/b.txt".
            const QString relative = QStringLiteral("Projekte/") + folder + it.filePath().mid(root.size());
            if (it.fileInfo().isDir()) {
                int error = 0;
                // Comparing whole listings also finds names that exist only in the drive, which
                // walking the server's tree alone would miss.
                EXPECT_EQ(listFolder(drive(relative), &error), listFolder(it.filePath()))
                    << qPrintable(relative);
                EXPECT_EQ(error, 0) << qPrintable(relative);
                continue;
            }
            ++files;
            const Posix read = readAll(drive(relative));
            EXPECT_EQ(read.error, 0) << qPrintable(relative);
            QFile original(it.filePath());
            // A failed ASSERT leaves only this helper. The test that called it goes on.
            ASSERT_TRUE(original.open(QIODevice::ReadOnly));
            EXPECT_EQ(QByteArray::fromStdString(read.data), original.readAll()) << qPrintable(relative);
        }
        // Without this an empty or missing server folder would pass, because the loop would have
        // compared nothing.
        EXPECT_GT(files, 0);
    }

    // Asks for the state again on every try, since downloads run in the background after a mark is
    // set. Returns false once the time is up, and the caller decides whether that ends the test.
    bool becomes(const QString& path, const QString& state, int timeoutMs = 30000) {
        return eventually([&] { return stateOf(path) == state; }, timeoutMs);
    }
};

TEST_F(OfflineTest, AttributesMarkAndTellTheState) {
    writeMarkedTree();
    writeServerFile(kShare, QStringLiteral("Mappe/Langsam.txt"), "kommt spät", 1'700'000'000);
    const QString folder = drive(QStringLiteral("Projekte/Mappe"));
    EXPECT_EQ(stateOf(folder), kOnlineOnly);
    EXPECT_EQ(stateOf(drive(QStringLiteral("Projekte/anders.txt"))), kOnlineOnly);
    // The state can be read on every item, the mark only where one was set. Before that its
    // absence is ENODATA, not an empty value.
    EXPECT_EQ(attribute(folder, fp::kOfflineAttribute).error, ENODATA);

    // One download held back: the folder and the file are being loaded meanwhile.
    server_.setFaults(QJsonArray{
        QJsonObject{{"method", "GET"}, {"path", "*Langsam.txt"}, {"delayMs", 3000}, {"count", 1}}});
    // The fault has to be in place before this call, because the mark itself starts the downloads.
    // The call returns without waiting for them.
    ASSERT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1"), 0);
    EXPECT_EQ(attribute(folder, fp::kOfflineAttribute).value, QStringLiteral("1"));
    // The limit of 2000 ms is shorter than the delay of 3000 ms, so the loading state must show
    // while the download is still held back.
    EXPECT_TRUE(becomes(drive(QStringLiteral("Projekte/Mappe/Langsam.txt")), kLoading, 2000));
    // Asked once, without polling: one file still loading is enough for the whole folder to count
    // as loading.
    EXPECT_EQ(stateOf(folder), kLoading);
    EXPECT_TRUE(becomes(folder, kAvailable));
    EXPECT_EQ(stateOf(drive(QStringLiteral("Projekte/Mappe/Unter/b.txt"))), kAvailable)
        << "a folder's mark covers everything below it";
    EXPECT_EQ(attribute(drive(QStringLiteral("Projekte/Mappe/Unter/b.txt")), fp::kOfflineAttribute).error,
              ENODATA)
        << "only the marked item carries the mark";

    // A file written here that the server refuses is not uploaded, marked or not.
    server_.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"status", 500}, {"count", 100}}});
    // Writing succeeds although the server answers every PUT with 500, since the write ends in the
    // local copy. The refusal shows only in the state.
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Mappe/neu.txt")), "Entwurf"), 0);
    EXPECT_EQ(stateOf(drive(QStringLiteral("Projekte/Mappe/neu.txt"))), kNotUploaded);
    server_.clearFaults();

    struct Refusal {
        const char* name;
        QByteArray value;
        int flags;
        int error;
    };
    // All cases run against the folder while it is marked, which is why XATTR_CREATE meets EEXIST.
    // None of them may change the mark, as the removal further down still has to find it.
    const Refusal refusals[] = {
        {fp::kStateAttribute, "offline verfügbar", 0, EPERM},  // read-only
        {fp::kOfflineNeededAttribute, "0", 0, EPERM},          // read-only
        {fp::kOfflineAttribute, "ja", 0, EINVAL},              // only 1 (or 0)
        {fp::kOfflineAttribute, "1", XATTR_CREATE, EEXIST},    // marked already
        {"user.anderes", "x", 0, ENOTSUP},                     // the server keeps no attributes
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(setAttribute(folder, refusal.name, refusal.value, refusal.flags), refusal.error)
            << refusal.name << " = " << refusal.value.constData();
    }
    // The file has no mark of its own, yet the answer is EPERM and not ENODATA: the folder's mark
    // covers it, and freeing it alone would leave a gap in the marked tree.
    EXPECT_EQ(removeAttribute(drive(QStringLiteral("Projekte/Mappe/a.txt")), fp::kOfflineAttribute), EPERM)
        << "a file in a marked folder is freed with its folder only";

    char names[256];
    // listxattr returns the number of bytes the names take, so 0 is an empty list and a failure
    // would be -1. The same attributes still answer getxattr when asked for by name.
    EXPECT_EQ(::listxattr(QFile::encodeName(folder).constData(), names, sizeof names), 0)
        << "read by name only, so that copying programs do not carry them along";

    ASSERT_EQ(removeAttribute(folder, fp::kOfflineAttribute), 0);
    EXPECT_EQ(attribute(folder, fp::kOfflineAttribute).error, ENODATA);
    // No polling here or below: once the removal has returned, the folder and its files must
    // already tell the new state.
    EXPECT_EQ(stateOf(folder), kOnlineOnly);
    EXPECT_EQ(stateOf(drive(QStringLiteral("Projekte/Mappe/a.txt"))), kOnlineOnly);
    EXPECT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1", XATTR_REPLACE), ENODATA)
        << "nothing to replace";
}

TEST_F(OfflineTest, AMarkedTreeFollowsTheServerAndStaysReadableWithoutIt) {
    writeMarkedTree();
    const QString folder = drive(QStringLiteral("Projekte/Mappe"));
    ASSERT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1"), 0);
    // Wait for the first download to end, otherwise its requests could be counted as those of the
    // change pass below.
    ASSERT_TRUE(becomes(folder, kAvailable));

    // Changed and added on the server: a change pass brings both here without anybody opening them.
    writeServerFile(kShare, QStringLiteral("Mappe/a.txt"), "Angebot, zweite Fassung", 1'700'000'100);
    writeServerFile(kShare, QStringLiteral("Mappe/Unter/c.txt"), "neu dazu", 1'700'000'100);
    // Reset before the signal, so that the counter holds only what the change pass causes.
    server_.resetRequestCount();
    signalChangePass();
    EXPECT_TRUE(eventually([&] {
        return server_.requestCount(QStringLiteral("GET /api/files/Projekte/Mappe/a.txt")) == 1 &&
               server_.requestCount(QStringLiteral("GET /api/files/Projekte/Mappe/Unter/c.txt")) == 1;
    }));
    // A counted request has merely reached the server. The copies are complete only when the
    // folder is available again, and the numbers below depend on that.
    ASSERT_TRUE(becomes(folder, kAvailable));

    // The status tells what is kept: a, b and c with their bytes, nothing still loading.
    const QJsonObject status = QCoro::waitFor(
        fp::sendDomainControlRequest(fp::domainSocketPath(domain_), fp::DomainControlOp::Status));
    const std::optional<fp::SyncReport> report =
        fp::SyncReport::fromJson(status.value(QLatin1String("sync")).toObject());
    ASSERT_TRUE(report);
    // Three files with 23 bytes of "Angebot, zweite Fassung", 10 of "Bestellung" and 8 of "neu
    // dazu", 41 together. Had the old a.txt with its 7 bytes been kept, the sum would be 25.
    EXPECT_EQ(report->offline, (fp::OfflineReport{3, 23 + 10 + 8, 0, 0}));

    server_.stop();
    QElapsedTimer timer;
    timer.start();
    expectSameTree(QStringLiteral("Mappe"));
    // Never opened and not marked: fails at once with the usual error.
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/anders.txt"))).error, EHOSTUNREACH);
    // The timer has run since the server stopped, so the limit covers both the reading of the
    // whole tree and the failed read of the unmarked file.
    EXPECT_LT(timer.elapsed(), 10000) << "nothing offline waits for the server";
    EXPECT_EQ(stateOf(folder), kAvailable);
}

class OfflineCacheTest : public OfflineTest {
protected:
    void SetUp() override {
        // Set before the base SetUp runs, because the host gets its arguments when it is started
        // there.
        hostArguments_ = {QStringLiteral("--cache-limit-mb"), QStringLiteral("1")};
        OfflineTest::SetUp();
    }
};

TEST_F(OfflineCacheTest, TheCacheBoundNeverEvictsAMarkedFile) {
    // Three files of 600 KiB make about 1800 KiB, well over the bound of 1 MiB, so the marked
    // files alone exceed it. The name appended to each block makes the contents differ, and a
    // mixed-up copy would show.
    const QByteArray block(600 * 1024, 'x');
    for (const char* name : {"eins.bin", "zwei.bin", "drei.bin"}) {
        writeServerFile(kShare, QStringLiteral("Mappe/") + QLatin1String(name), block + name, 1'700'000'000);
    }
    writeServerFile(kShare, QStringLiteral("gross.bin"), QByteArray(900 * 1024, 'y'), 1'700'000'000);
    const QString folder = drive(QStringLiteral("Projekte/Mappe"));
    ASSERT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1"), 0);
    ASSERT_TRUE(becomes(folder, kAvailable));
    // An unmarked file read now pushes the cache over its bound again.
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/gross.bin"))).data.size(), size_t(900 * 1024));

    server_.stop();
    // Nothing has read these files through the mount before, so with the server gone their bytes
    // can come only from the copies the mark brought here.
    expectSameTree(QStringLiteral("Mappe"));
}

TEST_F(OfflineTest, FreeingSpaceRemovesTheCopiesButNeverAnUnsentEdit) {
    const QByteArray block(512 * 1024, 'z');
    writeServerFile(kShare, QStringLiteral("Mappe/eins.bin"), block, 1'700'000'000);
    writeServerFile(kShare, QStringLiteral("Mappe/zwei.bin"), block, 1'700'000'000);
    writeServerFile(kShare, QStringLiteral("Mappe/Notiz.txt"), "alt", 1'700'000'000);
    const QString folder = drive(QStringLiteral("Projekte/Mappe"));
    ASSERT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1"), 0);
    ASSERT_TRUE(becomes(folder, kAvailable));

    // An edit the server does not take yet.
    server_.setFaults(
        QJsonArray{QJsonObject{{"method", "PUT"}, {"path", "*Notiz.txt"}, {"status", 500}, {"count", 1000}}});
    // The new text is now in the local copy only. The server still has "alt", so losing this copy
    // would lose the edit.
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Mappe/Notiz.txt")), "ungesendet"), 0);
    // Measured after the edit, so that its bytes are part of the sum and do not blur the
    // comparison after the removal.
    const qint64 before = localCopyBytes(domain_);
    // Makes sure that both blocks, 2 * 512 KiB = 1048576 bytes, are really on disk. Otherwise the
    // check for freed space would prove nothing.
    ASSERT_GE(before, 2 * block.size());

    // The unsent edit below the folder does not make the removal fail. It is merely left out when
    // the copies are deleted.
    ASSERT_EQ(removeAttribute(folder, fp::kOfflineAttribute), 0);
    EXPECT_LE(localCopyBytes(domain_), before - 2 * block.size()) << "the copies' bytes come back";
    EXPECT_EQ(stateOf(drive(QStringLiteral("Projekte/Mappe/eins.bin"))), kOnlineOnly);
    EXPECT_EQ(stateOf(drive(QStringLiteral("Projekte/Mappe/Notiz.txt"))), kNotUploaded);
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Mappe/Notiz.txt"))).data, "ungesendet");
    server_.clearFaults();
    signalChangePass();
    // The edit has to arrive in the end, which shows that taking away the mark kept both its bytes
    // and the record that they are still to be sent.
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Mappe/Notiz.txt"), "ungesendet"));
}

TEST_F(OfflineTest, MarksAndTheirCopiesOutliveARestart) {
    writeMarkedTree();
    const QString folder = drive(QStringLiteral("Projekte/Mappe"));
    ASSERT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1"), 0);
    ASSERT_TRUE(becomes(folder, kAvailable));

    stopHost();
    // Reset between stop and start, so that requests the host makes while starting are counted
    // too.
    server_.resetRequestCount();
    startHost();
    EXPECT_EQ(attribute(folder, fp::kOfflineAttribute).value, QStringLiteral("1"));
    ASSERT_TRUE(becomes(folder, kAvailable));
    // Checked only after the folder is available again, when a repeated download would already
    // have been requested.
    EXPECT_EQ(server_.requestCount(QStringLiteral("GET /api/files/Projekte/Mappe/a.txt")), 0)
        << "the kept copy is taken, not downloaded again";
    const QList<fp::OfflineMark> marks =
        fp::readOfflineMarks(fp::offlineMarksFile(fp::driveDataDirectory(domain_)));
    // One entry although two files are kept: the record names the marked folder, not what lies
    // below it.
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks.first().path, QStringLiteral("Projekte/Mappe"));

    server_.stop();
    expectSameTree(QStringLiteral("Mappe"));
}

TEST_F(OfflineTest, AMarkBiggerThanTheDiskIsRefusedBeforeAnythingIsDownloaded) {
    // A sparse file on the server: listed with a size no disk here holds.
    writeServerFile(kShare, QStringLiteral("Riesig/klein.txt"), "klein", 1'700'000'000);
    {
        QFile huge(onServer(kShare, QStringLiteral("Riesig/Unter/gross.bin")));
        QDir().mkpath(QFileInfo(huge).absolutePath());
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // 2^42 bytes are 4 TiB. Resizing sets the length without writing the data. The cast is
        // needed, as shifting a plain int that far is undefined.
        ASSERT_TRUE(huge.resize(qint64(1) << 42));
    }
    const QString folder = drive(QStringLiteral("Projekte/Riesig"));
    server_.resetRequestCount();
    // The refusal is the result of setxattr itself, so the size of the whole tree, including the
    // subfolder nobody listed, is known before the call returns.
    EXPECT_EQ(setAttribute(folder, fp::kOfflineAttribute, "1"), ENOSPC);
    EXPECT_EQ(attribute(folder, fp::kOfflineAttribute).error, ENODATA);
    EXPECT_EQ(stateOf(folder), kOnlineOnly);
    // After a refusal this tells the space that was needed: 4398046511104 bytes of gross.bin plus
    // 5 of "klein", which is 4398046511109.
    EXPECT_EQ(attribute(folder, fp::kOfflineNeededAttribute).value, QString::number((qint64(1) << 42) + 5));
    // That something does not happen cannot be polled for, so a download started by mistake gets
    // half a second to show up in the counter.
    QThread::msleep(500);
    EXPECT_EQ(server_.requestCount(QStringLiteral("GET /api/files/Projekte/Riesig/klein.txt")) +
                  server_.requestCount(QStringLiteral("GET /api/files/Projekte/Riesig/Unter/gross.bin")),
              0)
        << "nothing is downloaded";
    // What fits is still taken.
    EXPECT_EQ(setAttribute(drive(QStringLiteral("Projekte/Riesig/klein.txt")), fp::kOfflineAttribute, "1"),
              0);
    EXPECT_TRUE(becomes(drive(QStringLiteral("Projekte/Riesig/klein.txt")), kAvailable));
}

struct CommandRun {
    // Stays -1 if the program ran too long or did not exit normally, which no expected exit code
    // (0, 1 or 2) can match.
    int code = -1;
    QString output;  // standard output and error together
};

CommandRun runKestrune(const QStringList& arguments) {
    ChildProcess child;
    ChildProcess::Options options;
    options.stdOut = ChildProcess::Output::Capture;
    options.stdErr = ChildProcess::Output::Capture;
    child.start(QStringLiteral(KESTRUNE_BINARY_DIR "/bin/kestrune"), arguments, options);
    if (!child.waitForFinished(std::chrono::seconds(60))) {
        child.kill();
        return {};
    }
    return CommandRun{child.exitedNormally() ? child.exitCode() : -1, QString::fromUtf8(child.output())};
}

TEST_F(OfflineTest, TheCommandLineMarksListsAndFrees) {
    writeMarkedTree();
    {
        QFile huge(onServer(kShare, QStringLiteral("Riesig/gross.bin")));
        QDir().mkpath(QFileInfo(huge).absolutePath());
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(qint64(1) << 42));
    }
    // `list` finds the drives through the application's registry.
    const fp::DomainRegistry registry(fp::domainRegistryPath());
    // The fixture starts the host directly with its mount point, so the test enters the drive in
    // the registry itself.
    registry.save({fp::RegisteredDomain{fp::Domain{domain_, QStringLiteral("Halvorn IT")}, mount_}});
    const QString folder = drive(QStringLiteral("Projekte/Mappe"));

    struct Step {
        QStringList arguments;
        int code;
        QString says;
    };
    // The steps build on each other and must keep their order: the list is empty, then holds the
    // folder, and is empty again after the removal. The refused calls in between run while Mappe
    // is marked, which the refusal for a.txt needs.
    const Step steps[] = {
        {{"offline", "list"}, 0, "Nichts ist offline verfügbar."},
        {{"offline", "add", folder}, 0, "»" + folder + "«: offline verfügbar markiert"},
        {{"offline", "list"}, 0, folder + "\t"},
        {{"offline", "add", work_.path()}, 1, "liegt nicht in einem Kestrune-Laufwerk"},
        {{"offline", "add", drive(QStringLiteral("Projekte/fehlt"))}, 1, "gibt es nicht"},
        {{"offline", "add", drive(QStringLiteral("Projekte/Riesig"))}, 1, "Nicht genug Speicherplatz"},
        {{"offline", "remove", drive(QStringLiteral("Projekte/Mappe/a.txt"))},
         1,
         "nur für den ganzen Ordner"},
        {{"offline", "remove", folder}, 0, "»" + folder + "«: Speicherplatz freigegeben."},
        {{"offline", "list"}, 0, "Nichts ist offline verfügbar."},
        {{"offline"}, 2, "Aufruf: kestrune offline"},
    };
    for (const Step& step : steps) {
        const CommandRun run = runKestrune(step.arguments);
        EXPECT_EQ(run.code, step.code) << qPrintable(step.arguments.join(u' ')) << "\n"
                                       << qPrintable(run.output);
        // Only a part of the output is compared, so further lines or words around it do not
        // matter.
        EXPECT_TRUE(run.output.contains(step.says)) << qPrintable(step.arguments.join(u' ')) << "\n"
                                                    << qPrintable(run.output);
    }
    // The loop uses EXPECT only, so this line is reached even after a failed step and the entry
    // does not outlive the test.
    QFile::remove(registry.path());
}

// Signing out: the marks file goes, and with it the copies it names in the drive's folder of copies, never a
// file elsewhere that a damaged record might name.
TEST(OfflineStateFile, SignOutDeletesTheMarksAndTheCopiesTheyName) {
    QTemporaryDir root;
    const QString driveData = root.path() + QStringLiteral("/drive");
    const QString copy = driveData + QStringLiteral("/contents/offline-1");
    const QString elsewhere = root.path() + QStringLiteral("/eigene.txt");
    ASSERT_TRUE(QDir().mkpath(driveData + QStringLiteral("/contents")));
    for (const QString& path : {copy, elsewhere}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("12345");
    }
    const QString marksFile = fp::offlineMarksFile(driveData);
    {
        // The object ends with this block, before the file is read back, so the checks below see
        // what has reached the disk.
        fp::host::OfflineMarks marks(marksFile);
        marks.mark(QStringLiteral("A"), QStringLiteral("Projekte/Mappe"));
        marks.keepCopy(QStringLiteral("B"), {copy, "1-5", 5});
        // The record has the same form as the one before and differs only in its path, which lies
        // outside the contents folder. The path alone must decide that the file is kept.
        marks.keepCopy(QStringLiteral("C"), {elsewhere, "1-5", 5});
    }
    // Three records were written but only one is a mark. Kept copies are not counted among the
    // marks.
    ASSERT_EQ(fp::readOfflineMarks(marksFile).size(), 1);

    fp::forgetOfflineState(driveData);
    EXPECT_FALSE(QFileInfo::exists(marksFile));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(elsewhere));
    // A missing marks file reads as an empty list, not as an error.
    EXPECT_TRUE(fp::readOfflineMarks(marksFile).isEmpty());
}

}  // namespace
}  // namespace kestrune::test
