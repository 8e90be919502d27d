// What a program sets on a file in the drive (the mode it is created with or given by chmod, its times to the
// nanosecond) is what stat shows afterwards: while the upload waits or runs, once it is done, after a rename
// into place and after a restart, whether the edit had been sent by then or not.
#include "tests/drive/DriveFixture.h"

#include <vector>

namespace kestrune::test {
namespace {

using MetadataFidelityTest = DriveTest;

enum class TimeSet {
    BeforeClose,  // futimens on the open file (tar, cp -a)
    AfterClose,   // utimensat while the upload waits for its settle delay
    AfterUpload,  // utimensat once the server holds the file
    RenamedInto,  // written under a temporary name, times set, renamed into place (rsync -a)
};

struct Case {
    const char* name;
    mode_t createMode;  // open(O_CREAT, mode)
    int chmodTo;        // -1: no chmod
    TimeSet when;
    long nanoseconds;
};

const Case kCases[] = {
    {"skript.sh", 0755, -1, TimeSet::BeforeClose, 0},
    {"geheim.txt", 0600, -1, TimeSet::AfterClose, 250'000'000},
    {"fein.txt", 0644, -1, TimeSet::BeforeClose, 123'456'789},
    {"spaeter.sh", 0644, 0755, TimeSet::AfterUpload, 987'654'321},
    {"rsync.bin", 0600, 0640, TimeSet::RenamedInto, 500'000'001},
    {"ganz.txt", 0644, -1, TimeSet::AfterClose, 0},
};

// Several files at once, as an archive is unpacked: uploads and listings of one folder overlap.
constexpr int kCopies = 4;

QString nameOf(const Case& c, int copy) {
    return QStringLiteral("%1-%2").arg(copy).arg(QLatin1String(c.name));
}

qint64 secondsOf(int index) {
    return 1'556'000'000 + index * 3'600;  // 2019
}

int setTimes(int dirFd, const char* path, int fd, qint64 seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    const int result = fd >= 0 ? ::futimens(fd, times) : ::utimensat(dirFd, path, times, 0);
    return result == 0 ? 0 : errno;
}

class Expectations {
public:
    struct File {
        QString name;
        mode_t mode;
        qint64 seconds;
        long nanoseconds;
    };
    std::vector<File> files;
};

void expectStat(const QString& path, const Expectations::File& file, const char* when) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << qPrintable(file.name) << " " << when;
    EXPECT_EQ(st.st_mode & 07777, file.mode) << qPrintable(file.name) << " " << when;
    EXPECT_EQ(st.st_mtim.tv_sec, file.seconds) << qPrintable(file.name) << " " << when;
    EXPECT_EQ(st.st_mtim.tv_nsec, file.nanoseconds) << qPrintable(file.name) << " " << when;
}

TEST_F(MetadataFidelityTest, ModesAndTimesAProgramSetsStandThroughUploadsAndRestarts) {
    for (const bool unsentAtRestart : {false, true}) {
        SCOPED_TRACE(unsentAtRestart ? "unsent at the restart" : "sent before the restart");
        const QString folder = unsentAtRestart ? QStringLiteral("Ungesendet") : QStringLiteral("Gesendet");
        ASSERT_EQ(errnoOf(::mkdir(QFile::encodeName(drive(QStringLiteral("Projekte/") + folder)).constData(),
                                  0755)),
                  0);
        if (unsentAtRestart) {
            // Every upload fails until the drive has been restarted.
            server_.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"status", 503}}});
        }
        Expectations expected;
        int index = 0;
        for (int copy = 0; copy < kCopies; ++copy) {
            for (const Case& c : kCases) {
                const QString name = nameOf(c, copy);
                const QString final = QStringLiteral("Projekte/%1/%2").arg(folder, name);
                const QString written = c.when == TimeSet::RenamedInto
                                            ? QStringLiteral("Projekte/%1/.%2.tmp").arg(folder, name)
                                            : final;
                const qint64 seconds = secondsOf(index++);
                const QByteArray path = QFile::encodeName(drive(written));
                const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, c.createMode);
                ASSERT_GE(fd, 0) << qPrintable(name);
                ASSERT_EQ(::write(fd, name.toUtf8().constData(), size_t(name.toUtf8().size())),
                          name.toUtf8().size());
                if (c.when == TimeSet::BeforeClose) {
                    ASSERT_EQ(setTimes(AT_FDCWD, nullptr, fd, seconds, c.nanoseconds), 0);
                }
                ASSERT_EQ(::close(fd), 0);
                if (c.when == TimeSet::AfterClose || c.when == TimeSet::RenamedInto) {
                    ASSERT_EQ(setTimes(AT_FDCWD, path.constData(), -1, seconds, c.nanoseconds), 0);
                }
                if (c.chmodTo >= 0 && c.when != TimeSet::AfterUpload) {
                    ASSERT_EQ(errnoOf(::chmod(path.constData(), mode_t(c.chmodTo))), 0);
                }
                if (c.when == TimeSet::RenamedInto) {
                    ASSERT_EQ(
                        errnoOf(::rename(path.constData(), QFile::encodeName(drive(final)).constData())), 0);
                }
                expected.files.push_back(
                    {final, mode_t(c.chmodTo >= 0 ? c.chmodTo : c.createMode), seconds, c.nanoseconds});
            }
        }
        for (const Expectations::File& file : expected.files) {
            if (std::string(qPrintable(file.name)).find("spaeter") == std::string::npos) {
                expectStat(drive(file.name), file, "before the upload");
            }
        }
        if (!unsentAtRestart) {
            // The late ones: once the server holds the file, its times and mode are set.
            for (Expectations::File& file : expected.files) {
                if (!file.name.contains(QLatin1String("spaeter"))) {
                    continue;
                }
                const QString relative = file.name.mid(QStringLiteral("Projekte/").size());
                ASSERT_TRUE(eventually([&] { return QFileInfo::exists(onServer(kShare, relative)); }));
                const QByteArray path = QFile::encodeName(drive(file.name));
                ASSERT_EQ(setTimes(AT_FDCWD, path.constData(), -1, file.seconds, file.nanoseconds), 0);
                ASSERT_EQ(errnoOf(::chmod(path.constData(), file.mode)), 0);
            }
            for (const Expectations::File& file : expected.files) {
                const QString relative = file.name.mid(QStringLiteral("Projekte/").size());
                EXPECT_TRUE(eventually([&] {
                    return QFileInfo(onServer(kShare, relative)).lastModified().toSecsSinceEpoch() ==
                           file.seconds;
                })) << qPrintable(file.name);
            }
            // The uploads' answers and the listings after them have all come back.
            QThread::msleep(1500);
            signalChangePass();
            for (const Expectations::File& file : expected.files) {
                expectStat(drive(file.name), file, "after the upload");
            }
        } else {
            for (Expectations::File& file : expected.files) {
                if (!file.name.contains(QLatin1String("spaeter"))) {
                    continue;
                }
                const QByteArray path = QFile::encodeName(drive(file.name));
                ASSERT_EQ(setTimes(AT_FDCWD, path.constData(), -1, file.seconds, file.nanoseconds), 0);
                ASSERT_EQ(errnoOf(::chmod(path.constData(), file.mode)), 0);
            }
        }
        stopHost();
        server_.clearFaults();
        startHost();
        for (const Expectations::File& file : expected.files) {
            const QString relative = file.name.mid(QStringLiteral("Projekte/").size());
            EXPECT_TRUE(eventually([&] {
                return QFileInfo(onServer(kShare, relative)).lastModified().toSecsSinceEpoch() ==
                       file.seconds;
            })) << qPrintable(file.name);
        }
        QThread::msleep(1500);
        signalChangePass();
        for (const Expectations::File& file : expected.files) {
            expectStat(drive(file.name), file, "after the restart");
        }
    }
}

}  // namespace
}  // namespace kestrune::test
