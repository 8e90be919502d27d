// What other local users and hostile server answers can do to the drive: its folders and files are private
// whatever the umask, and an entry whose name cannot exist here hides none of its siblings.
#include "tests/drive/DriveFixture.h"

#include <QJsonDocument>

#include <dirent.h>

#include <chrono>

namespace kestrune::test {
namespace {

// The mask drops the file type and keeps the permissions with the setuid, setgid and sticky bits.
// A missing file gives 0, so comparing with 0600 or 0700 also proves that it exists.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// readdir returns null both at the end and on failure, and only errno tells them apart. It is
// therefore cleared before the loop and saved before closedir, which may change it. Names read
// before a failure are still returned.
QStringList listDirectory(const QString& path, int* error) {
    QStringList names;
    *error = 0;
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        *error = errno;
        return names;
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) {
            names.append(name);
        }
    }
    *error = errno;
    ::closedir(dir);
    // The order of readdir is not defined, so the names are sorted to be comparable with a fixed
    // list.
    names.sort();
    return names;
}

class DrivePrivacyTest : public DriveTest {
protected:
    void SetUp() override {
        // What an earlier, careless build left behind: readable folders and database files.
        previousMask_ = ::umask(022);
        // The domain is fixed and its folder prepared before the base SetUp, so that the drive
        // meets an existing folder with mode 0755 and has to tighten it. Creating new folders
        // privately would not be enough.
        domain_ = QStringLiteral("kestrune-0123456789ab");
        const QString data = fp::domainDataDirectory(domain_);
        QDir().mkpath(data);
        ::chmod(QFile::encodeName(data).constData(), 0755);
        DriveTest::SetUp();
    }
    // The umask belongs to the whole process and would carry over into later tests, so it is put
    // back once the fixture has finished.
    void TearDown() override {
        DriveTest::TearDown();
        ::umask(previousMask_);
    }
    mode_t previousMask_ = 0;
};

TEST_F(DrivePrivacyTest, FoldersAndFilesOfTheDriveAreTheUsersAlone) {
    // Folders are made private at start, the database once the drive has listed something.
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/nichts"))).error, ENOENT);
    const QString data = fp::domainDataDirectory(domain_);
    const QString cache = fp::domainCacheDirectory(domain_);
    // Child processes inherit the umask 022, under which folders usually come out as 0755 and
    // files as 0644. The modes expected here exist only if the drive sets them itself.
    for (const QString& folder :
         {data, cache, data + QStringLiteral("/drive"), data + QStringLiteral("/drive/contents")}) {
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << qPrintable(folder);
    }
    EXPECT_EQ(modeOf(data + QStringLiteral("/drive/unsent-edits.sqlite")), mode_t(0600));
    // SQLite keeps recent changes in the -wal file and its index in -shm, so they need the same
    // protection as the database. They are checked while the drive is running, as SQLite normally
    // removes them when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QString file = data + QStringLiteral("/metadata.sqlite") + QLatin1String(suffix);
        EXPECT_EQ(modeOf(file), mode_t(0600)) << qPrintable(file);
    }
}

TEST_F(DrivePrivacyTest, DownloadsLeaveNoTemporaryFoldersBehind) {
    writeServerFile(QString::fromLatin1(kShare), QStringLiteral("brief.txt"), "Hallo");
    writeServerFile(QString::fromLatin1(kShare), QStringLiteral("kaputt.txt"), "Hallo");
    server_.setFaults(QJsonArray{
        QJsonObject{{"method", "GET"}, {"path", "/api/files/Projekte/kaputt.txt"}, {"status", 500}}});
    EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/brief.txt"))).data, "Hallo");
    // Any error will do. What matters is that the failed download cleans up after itself just as
    // the successful one does.
    EXPECT_NE(readAll(drive(QStringLiteral("Projekte/kaputt.txt"))).error, 0);
    const QDir temporary(fp::domainTemporaryDirectory(domain_));
    EXPECT_TRUE(temporary.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << qPrintable(temporary.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", "));
}

// A server whose folder holds a name longer than a file name can be here, beside ordinary ones.
class OverlongNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Linux file systems commonly allow 255 bytes for a name, so 300 letters cannot be shown
        // in the drive.
        const QString longName = QString(300, u'n');
        const QJsonObject routes{
            {"GET /api/info", route(R"({"name":"Kestrune","version":"1","licensedTo":"Test"})")},
            {"GET /api/shares", route(R"([{"name":"S","readOnly":false}])")},
            {"GET /api/files/S/",
             route(QStringLiteral(
                       R"({"items":[{"name":"%1","type":"file","size":3,"modified":"2024-01-01T00:00:00Z"},)"
                       R"({"name":"a.txt","type":"file","size":3,"modified":"2024-01-01T00:00:00Z"},)"
                       R"({"name":"b.txt","type":"file","size":3,"modified":"9999-12-31T23:59:59Z"},)"
                       R"({"name":"c.txt","type":"file","size":-5,"modified":"2024-01-01T00:00:00Z"}]})")
                       .arg(longName))},
            {"GET /api/files/S/a.txt", route("abc")},
        };
        QFile file(work_.filePath(QStringLiteral("routes.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(routes).toJson());
        // Closing writes out what is still buffered, which must happen before the server process
        // reads the file.
        file.close();

        const QString pki = qEnvironmentVariable("KESTRUNE_TEST_PKI");
        ASSERT_NO_THROW(server_.start(
            QStringLiteral("python3"),
            {QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/support/scripted_server.py"),
             pki + QStringLiteral("/server.pem"), pki + QStringLiteral("/server.key"), file.fileName()},
            ChildProcess::Options::capturingStdout()));
        // The server's first line of output is its port. Output can arrive in pieces, so the loop
        // waits for the line break. The ten seconds apply to each wait, not to the whole loop.
        while (!server_.output().contains('\n')) {
            ASSERT_TRUE(server_.waitForOutput(std::chrono::seconds(10)));
        }
        const QString port = QString::fromLatin1(server_.output().split('\n').first().trimmed());
        const Account account{QStringLiteral("https://localhost:") + port, QStringLiteral("anna"),
                              QStringLiteral("pw"), std::nullopt};
        // Saved before the host starts, because its command line names only the domain and the
        // mount point, not the server or the user.
        QCoro::waitFor(Account::save(account));

        mount_ = work_.path() + QStringLiteral("/Laufwerk");
        ASSERT_NO_THROW(host_.start(QStringLiteral(KESTRUNE_BINARY_DIR "/bin/kestrune-fileprovider"),
                                    {QStringLiteral("--domain"), QStringLiteral("kestrune-00000000abcd"),
                                     QStringLiteral("--mount"), mount_},
                                    {}));
        // Also stops waiting when the host has ended, so a failed start is noticed at once. The
        // next line then tells the two cases apart.
        ASSERT_TRUE(eventually([&] { return isMounted(mount_) || !host_.isRunning(); }));
        ASSERT_TRUE(isMounted(mount_));
    }
    // The host goes first, while its server still answers. If it leaves the mount behind, a lazy
    // unmount detaches it, so that removing the temporary folder does not run into a dead mount.
    void TearDown() override {
        host_.terminate();
        host_.waitForFinished(std::chrono::seconds(30));
        if (isMounted(mount_)) {
            ChildProcess::execute(QStringLiteral("fusermount3"),
                                  {QStringLiteral("-u"), QStringLiteral("-z"), mount_});
        }
        server_.kill();
        server_.waitForFinished(std::chrono::seconds(30));
    }
    // The body is handed over as text, not as nested JSON, so it can hold a listing as well as the
    // plain bytes of a file.
    static QJsonObject route(const QString& body) {
        return QJsonObject{
            {"status", 200}, {"headers", QJsonObject{{"Content-Type", "application/json"}}}, {"body", body}};
    }

    // Members are destroyed in reverse order, so the folder declared first outlives both processes
    // that use it.
    QTemporaryDir work_;
    ChildProcess server_;
    ChildProcess host_;
    QString mount_;
};

TEST_F(OverlongNameTest, IsSkippedAndItsSiblingsStayReadable) {
    int error = 0;
    const QStringList names = listDirectory(mount_ + QStringLiteral("/S"), &error);
    EXPECT_EQ(error, 0) << strerror(error);
    // Three of the four entries remain. The odd date of b.txt and the negative size of c.txt are
    // no reason to leave those files out.
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")}));
    EXPECT_EQ(readAll(mount_ + QStringLiteral("/S/a.txt")).data, "abc");
}

TEST_F(OverlongNameTest, DatesBeyondWhatTheKernelHoldsAreClampedAndNegativeSizesReadAsZero) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(mount_ + QStringLiteral("/S/b.txt")).constData(), &st), 0)
        << strerror(errno);
    // Signed 64-bit nanoseconds since 1970 end at about 9223372036 seconds, while the year 9999
    // needs about 253402300799. A value that wrapped around would be negative or too small here.
    EXPECT_GT(st.st_mtim.tv_sec, Q_INT64_C(9'000'000'000));  // held at the year 2262
    ASSERT_EQ(::stat(QFile::encodeName(mount_ + QStringLiteral("/S/c.txt")).constData(), &st), 0)
        << strerror(errno);
    // The listing said -5. Passed on as it is, it would turn into a negative or enormous length
    // for programs that read the file.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(st.st_mtim.tv_nsec, 0);
}

}  // namespace
}  // namespace kestrune::test
