// The drive against rclone on the same files in the same run: ours is kestrune-fileprovider on
// kestrune-server, the peer is `rclone mount --vfs-cache-mode full` of `rclone serve webdav` (over TLS with
// the same certificate) on the same share folder. Run inside the test session (it provides the test CA and
// the secret store), with a build without sanitizers:
//   bash scripts/test-session build/<dir>/bench/drive/bench_drive
// KESTRUNE_BENCH_QUICK=1 shrinks every data set (for trying the benchmark out, not for figures);
// KESTRUNE_BENCH_ONLY=cp runs only the copy into the drive; =offline only the folder made available offline.
// KESTRUNE_BENCH_BASELINE=<a build's bin folder> adds that build's kestrune-fileprovider as a second peer of
// the small-file edits (ours against an earlier version of ours).
#include "access/Account.h"
#include "platform/mounts/MountTable.h"
#include "platform/tls/ExtraCa.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace kestrune;

namespace {

const bool kQuick = qEnvironmentVariableIsSet("KESTRUNE_BENCH_QUICK");
const int kFolderEntries = kQuick ? 1000 : 10000;
const int kTreeFolders = kQuick ? 4 : 20;
const int kMemoryFolders = kQuick ? 10 : 100;
const int kPerFolder = 1000;
// The same number of files spread over ten times the folders: what a walk pays per folder.
const int kManyFolders = kQuick ? 20 : 200;
const int kPerManyFolder = 100;
const qint64 kBigBytes = kQuick ? (64LL << 20) : (1LL << 30);
const int kSmallEdits = kQuick ? 20 : 100;
const int kRuns = 3;

const int kOfflineFiles = kQuick ? 100 : 1000;
const qint64 kOfflineFileBytes = 200 * 1000;  // 1 000 of them: 200 MB

// KESTRUNE_BENCH_ONLY=cp (or ls, find, folders, cat, edits, memory, offline) runs one section.
bool wants(const char* section) {
    const QByteArray only = qgetenv("KESTRUNE_BENCH_ONLY");
    return only.isEmpty() || only == section;
}

bool isMounted(const QString& path) {
    return platform::findMount(path).has_value();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

double seconds(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ls -l: the names and the attributes of every entry.
int listLong(const QString& path) {
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        qFatal("opendir %s failed", qPrintable(path));
    }
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// find + stat: every entry below path.
int walk(const QString& path) {
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        qFatal("opendir %s failed", qPrintable(path));
    }
    int count = 0;
    std::vector<QString> folders;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' &&
            (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0))) {
            continue;
        }
        struct stat st;
        if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ++count;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(path + u'/' + QFile::decodeName(entry->d_name));
            }
        }
    }
    ::closedir(dir);
    for (const QString& folder : folders) {
        count += walk(folder);
    }
    return count;
}

// Open and the first 4 KiB of a file.
void readFirstBytes(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    char buffer[4096];
    if (fd < 0 || ::read(fd, buffer, sizeof buffer) != ssize_t(sizeof buffer)) {
        qFatal("first bytes of %s: read failed", qPrintable(path));
    }
    ::close(fd);
}

qint64 readFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) {
        qFatal("open %s failed", qPrintable(path));
    }
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        total += n;
    }
    ::close(fd);
    return total;
}

void copyFile(const QString& from, const QString& to) {
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY);
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        qFatal("copy %s → %s: open failed", qPrintable(from), qPrintable(to));
    }
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        if (::write(out, buffer.data(), size_t(n)) != n) {
            qFatal("copy: write failed");
        }
    }
    ::close(in);
    if (::close(out) != 0) {
        qFatal("copy: close failed (%d)", errno);
    }
}

// A memory figure of a process from /proc/<pid>/status ("VmHWM:", "VmRSS:", "RssAnon:", "RssFile:"), in MiB.
double statusMiB(qint64 pid, const char* key) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return -1;
}

double peakMiB(qint64 pid) {
    return statusMiB(pid, "VmHWM:");
}

// The resident memory of a process now, in MiB.
double residentMiB(qint64 pid) {
    return statusMiB(pid, "VmRSS:");
}

void makeFile(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    for (qint64 left = size; left > 0; left -= block.size()) {
        file.write(block.constData(), std::min<qint64>(left, block.size()));
    }
}

void makeFolder(const QString& path, int entries) {
    QDir().mkpath(path);
    for (int i = 0; i < entries; ++i) {
        QFile file(path + QStringLiteral("/datei-%1.txt").arg(i, 5, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
}

// A mounted drive run by a child process: started fresh for every cold measurement.
class Drive {
public:
    Drive(QString name, QString mount, std::function<QStringList()> command, QString program,
          std::function<void()> beforeStart = {})
        : name_(std::move(name)),
          mount_(std::move(mount)),
          command_(std::move(command)),
          program_(std::move(program)),
          beforeStart_(std::move(beforeStart)) {}
    ~Drive() { stop(); }

    void start() {
        stop();
        if (beforeStart_) {
            beforeStart_();
        }
        QDir().mkpath(mount_);
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->setStandardOutputFile(QProcess::nullDevice());
        process_->start(program_, command_());
        if (!process_->waitForStarted(10000) || !waitFor([&] { return isMounted(mount_); }, 30000)) {
            qFatal("%s did not mount", qPrintable(name_));
        }
    }
    void stop() {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->terminate();
            process_->waitForFinished(30000);
        }
        process_.reset();
        if (isMounted(mount_)) {
            QProcess::execute(QStringLiteral("fusermount3"),
                              {QStringLiteral("-u"), QStringLiteral("-z"), mount_});
        }
    }
    qint64 pid() const { return process_ ? process_->processId() : 0; }
    QString path(const QString& relative) const { return mount_ + u'/' + relative; }

private:
    QString name_;
    QString mount_;
    std::function<QStringList()> command_;
    QString program_;
    std::function<void()> beforeStart_;
    std::unique_ptr<QProcess> process_;
};

void report(const char* name, double ours, double peer) {
    std::printf("bench %s: ours=%.3f peer=%.3f ratio=%.2f\n", name, ours, peer, peer > 0 ? ours / peer : 0.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tls::installExtraCaFromEnvironment();
    QTemporaryDir work;

    test::TestServer server;
    server.start();
    QCoro::waitFor(Account::save(Account{server.url(), QString::fromLatin1(test::TestServer::kUser),
                                         QString::fromLatin1(test::TestServer::kPassword), std::nullopt}));
    const QString share = server.sharePath(QStringLiteral("Projekte"));
    std::fprintf(stderr, "preparing data in %s\n", qPrintable(share));
    if (wants("ls")) {
        makeFolder(share + QStringLiteral("/flach"), kFolderEntries);
    }
    for (int f = 0; wants("find") && f < kTreeFolders; ++f) {
        makeFolder(share + QStringLiteral("/baum/ordner-%1").arg(f), kPerFolder);
    }
    for (int f = 0; wants("folders") && f < kManyFolders; ++f) {
        makeFolder(share + QStringLiteral("/zweige/ordner-%1").arg(f), kPerManyFolder);
    }
    for (int f = 0; wants("memory") && f < kMemoryFolders; ++f) {
        makeFolder(share + QStringLiteral("/viele/ordner-%1").arg(f), kPerFolder);
    }
    if (wants("cat")) {
        makeFile(share + QStringLiteral("/gross.bin"), kBigBytes);
    }
    for (int i = 0; wants("offline") && i < kOfflineFiles; ++i) {
        makeFile(share + QStringLiteral("/mitnehmen/datei-%1.bin").arg(i, 4, 10, QLatin1Char('0')),
                 kOfflineFileBytes);
    }
    for (int side = 0; wants("edits") && side < 3; ++side) {
        for (int i = 0; i < kSmallEdits; ++i) {
            makeFile(share + QStringLiteral("/kleine-%1/notiz-%2.txt").arg(side).arg(i), 4096);
        }
    }
    const QString localBig = work.path() + QStringLiteral("/lokal.bin");
    makeFile(localBig, kBigBytes);

    const QString binaryDir = QString::fromLocal8Bit(qgetenv("KESTRUNE_BINARY_DIR"));
    const QString ourProgram = (binaryDir.isEmpty() ? QStringLiteral(KESTRUNE_BINARY_DIR) : binaryDir) +
                               QStringLiteral("/bin/kestrune-fileprovider");
    const QString domain = QStringLiteral("kestrune-0000bench0001");
    Drive ours(
        QStringLiteral("kestrune-fileprovider"), work.path() + QStringLiteral("/ours"),
        [&] {
            return QStringList{QStringLiteral("--domain"),       domain,
                               QStringLiteral("--display-name"), QStringLiteral("Bench"),
                               QStringLiteral("--mount"),        work.path() + QStringLiteral("/ours")};
        },
        ourProgram);

    // The peer's server speaks TLS with our server's certificate, so both sides pay for the encryption.
    const QString pki = qEnvironmentVariable("KESTRUNE_TEST_PKI");
    const quint16 webdavPort = kestrune::test::freeLoopbackPort();
    QProcess webdav;
    webdav.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    webdav.start(
        QStringLiteral("rclone"),
        {QStringLiteral("serve"), QStringLiteral("webdav"), share, QStringLiteral("--addr"),
         QStringLiteral("127.0.0.1:%1").arg(webdavPort), QStringLiteral("--cert"),
         pki + QStringLiteral("/server.pem"), QStringLiteral("--key"), pki + QStringLiteral("/server.key")});
    if (!webdav.waitForStarted(10000)) {
        qFatal("rclone serve webdav did not start");
    }
    QThread::sleep(1);
    const QString peerCache = work.path() + QStringLiteral("/rclone-cache");
    Drive peer(
        QStringLiteral("rclone mount"), work.path() + QStringLiteral("/peer"),
        [&] {
            return QStringList{QStringLiteral("mount"),
                               QStringLiteral(":webdav:"),
                               work.path() + QStringLiteral("/peer"),
                               QStringLiteral("--webdav-url"),
                               QStringLiteral("https://localhost:%1").arg(webdavPort),
                               QStringLiteral("--ca-cert"),
                               pki + QStringLiteral("/ca.pem"),
                               QStringLiteral("--vfs-cache-mode"),
                               QStringLiteral("full"),
                               QStringLiteral("--cache-dir"),
                               peerCache};
        },
        QStringLiteral("rclone"), [&] { QDir(peerCache).removeRecursively(); });
    const QString ourShare = QStringLiteral("Projekte/");
    const QString baselineDir = qEnvironmentVariable("KESTRUNE_BENCH_BASELINE");
    std::unique_ptr<Drive> baseline;
    if (!baselineDir.isEmpty()) {
        baseline = std::make_unique<Drive>(
            QStringLiteral("baseline kestrune-fileprovider"), work.path() + QStringLiteral("/baseline"),
            [&] {
                return QStringList{
                    QStringLiteral("--domain"),       QStringLiteral("kestrune-0000bench0002"),
                    QStringLiteral("--display-name"), QStringLiteral("Vorher"),
                    QStringLiteral("--mount"),        work.path() + QStringLiteral("/baseline")};
            },
            baselineDir + QStringLiteral("/kestrune-fileprovider"));
    }

    // ls -l of one big folder: cold (fresh process) and warm (again).
    if (wants("ls")) {
        std::vector<double> cold[2], warm[2];
        for (int run = 0; run < kRuns; ++run) {
            int side = 0;
            for (Drive* drive : {&ours, &peer}) {
                const QString folder =
                    drive->path((drive == &ours ? ourShare : QString()) + QStringLiteral("flach"));
                drive->start();
                cold[side].push_back(seconds([&] { listLong(folder); }));
                warm[side].push_back(seconds([&] { listLong(folder); }));
                drive->stop();
                ++side;
            }
        }
        report("ls_l_10000_cold_s", median(cold[0]), median(cold[1]));
        report("ls_l_10000_warm_s", median(warm[0]), median(warm[1]));
    }

    // find + stat over a tree of many folders, cold.
    if (wants("find")) {
        std::vector<double> times[2];
        for (int run = 0; run < kRuns; ++run) {
            int side = 0;
            for (Drive* drive : {&ours, &peer}) {
                const QString tree =
                    drive->path((drive == &ours ? ourShare : QString()) + QStringLiteral("baum"));
                drive->start();
                times[side].push_back(seconds([&] { walk(tree); }));
                drive->stop();
                ++side;
            }
        }
        report("find_stat_20000_s", median(times[0]), median(times[1]));
    }

    // The same walk over 200 folders of 100 files, cold: the cost of each folder (its listing, the store's
    // transaction, the account) rather than of each entry.
    if (wants("folders")) {
        std::vector<double> times[2];
        for (int run = 0; run < kRuns; ++run) {
            int side = 0;
            for (Drive* drive : {&ours, &peer}) {
                const QString tree =
                    drive->path((drive == &ours ? ourShare : QString()) + QStringLiteral("zweige"));
                drive->start();
                times[side].push_back(seconds([&] { walk(tree); }));
                drive->stop();
                ++side;
            }
        }
        report("find_stat_20000_in_200_folders_s", median(times[0]), median(times[1]));
    }

    // cat of the big file: cold (downloaded) and warm (local copy), warm also against the local disk.
    if (wants("cat")) {
        std::vector<double> cold[2], warm[2], again[2], local, first[2];
        for (int run = 0; run < kRuns; ++run) {
            int side = 0;
            for (Drive* drive : {&ours, &peer}) {
                const QString file =
                    drive->path((drive == &ours ? ourShare : QString()) + QStringLiteral("gross.bin"));
                // Time to the first bytes of the cold file (its name already looked up).
                drive->start();
                QFileInfo(file).size();
                first[side].push_back(seconds([&] { readFirstBytes(file); }));
                drive->stop();
                drive->start();
                cold[side].push_back(seconds([&] {
                    if (readFile(file) != kBigBytes) {
                        qFatal("short read");
                    }
                }));
                warm[side].push_back(seconds([&] { readFile(file); }));
                // The first warm read may still fill the mount's own page cache; the next one is served by
                // the kernel alone.
                again[side].push_back(seconds([&] { readFile(file); }));
                drive->stop();
                ++side;
            }
            readFile(localBig);
            local.push_back(seconds([&] { readFile(localBig); }));
        }
        report("cat_1GiB_first_4KiB_s", median(first[0]), median(first[1]));
        report("cat_1GiB_cold_s", median(cold[0]), median(cold[1]));
        report("cat_1GiB_warm_s", median(warm[0]), median(warm[1]));
        report("cat_1GiB_warm_vs_local_disk_s", median(warm[0]), median(local));
        report("cat_1GiB_warm_again_s", median(again[0]), median(again[1]));
        report("cat_1GiB_warm_again_vs_local_disk_s", median(again[0]), median(local));

        // The mount's page cache holds a file in 4 KiB pages (this kernel gives FUSE files no larger folios),
        // the local disk's in up to 1 MiB ones. The same copy from a tmpfs kept in 4 KiB pages shows what a
        // page cache of small pages costs without any file system in the way. Needs root (mount); skipped
        // otherwise.
        const QString smallPages = work.path() + QStringLiteral("/kleine-seiten");
        QDir().mkpath(smallPages);
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                               QStringLiteral("size=%1,huge=never").arg(kBigBytes + (64 << 20)),
                               QStringLiteral("tmpfs"), smallPages}) == 0) {
            const QString copy = smallPages + QStringLiteral("/lokal.bin");
            copyFile(localBig, copy);
            std::vector<double> small;
            for (int run = 0; run < kRuns; ++run) {
                readFile(copy);
                small.push_back(seconds([&] { readFile(copy); }));
            }
            QProcess::execute(QStringLiteral("umount"), {smallPages});
            report("cat_1GiB_warm_again_vs_local_4KiB_pages_s", median(again[0]), median(small));
        }
    }

    // cp of a local file into the drive: until close returns, and until the server has all of it; the
    // drive's resident memory is sampled meanwhile (it must not grow with the file while uploading). The
    // source is read into the page cache before every copy, the disk is synced, and the sides take turns
    // going first, so that neither pays for reading it from disk or for the other's writes still being
    // flushed.
    if (wants("cp")) {
        std::vector<double> closed[2], stored[2], growth[2];
        for (int run = 0; run < kRuns; ++run) {
            const bool oursFirst = run % 2 == 0;
            for (Drive* drive :
                 oursFirst ? std::vector<Drive*>{&ours, &peer} : std::vector<Drive*>{&peer, &ours}) {
                const int side = drive == &ours ? 0 : 1;
                const QString name = QStringLiteral("kopie-%1-%2.bin").arg(side).arg(run);
                const QString target = drive->path((drive == &ours ? ourShare : QString()) + name);
                const QString onServer = share + u'/' + name;
                drive->start();
                readFile(localBig);
                // Whatever the previous copy left dirty (the peer leaves its cache file and the served file,
                // we our working copy) is written back now, not during this copy.
                ::sync();
                const double before = residentMiB(drive->pid());
                double highest = before;
                QElapsedTimer timer;
                timer.start();
                copyFile(localBig, target);
                closed[side].push_back(double(timer.nsecsElapsed()) / 1e9);
                waitFor(
                    [&] {
                        highest = std::max(highest, residentMiB(drive->pid()));
                        return QFileInfo(onServer).size() == kBigBytes;
                    },
                    600000);
                stored[side].push_back(double(timer.nsecsElapsed()) / 1e9);
                growth[side].push_back(highest - before);
                drive->stop();
                QFile::remove(onServer);
            }
        }
        report("cp_1GiB_until_close_s", median(closed[0]), median(closed[1]));
        report("cp_1GiB_until_on_server_s", median(stored[0]), median(stored[1]));
        report("cp_1GiB_rss_growth_MiB", median(growth[0]), median(growth[1]));
    }

    // Small edits: each of 100 files of 4 KiB in one folder (already read, so local) is saved once with new
    // contents, timed until the server holds every one. What each upload pays besides its bytes: the settle
    // delay, the request, and a look at the server's version before it.
    if (wants("edits")) {
        std::vector<Drive*> drives{&ours, &peer};
        if (baseline) {
            drives.push_back(baseline.get());
        }
        std::vector<double> times[3];
        for (int run = 0; run < kRuns; ++run) {
            for (size_t side = 0; side < drives.size(); ++side) {
                Drive* drive = drives[side];
                const QString folder = QStringLiteral("kleine-%1/").arg(side);
                const QString prefix = (drive == &peer ? QString() : ourShare) + folder;
                drive->start();
                for (int i = 0; i < kSmallEdits; ++i) {
                    readFile(drive->path(prefix + QStringLiteral("notiz-%1.txt").arg(i)));
                }
                const qint64 size = 4097 + run;  // each run's save differs from the last in size
                const QByteArray contents(size, char('a' + run));
                times[side].push_back(seconds([&] {
                    for (int i = 0; i < kSmallEdits; ++i) {
                        QFile file(drive->path(prefix + QStringLiteral("notiz-%1.txt").arg(i)));
                        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                            file.write(contents) != size) {
                            qFatal("small edit %d failed", i);
                        }
                    }
                    const bool arrived = waitFor(
                        [&] {
                            for (int i = 0; i < kSmallEdits; ++i) {
                                if (QFileInfo(share + u'/' + folder + QStringLiteral("notiz-%1.txt").arg(i))
                                        .size() != size) {
                                    return false;
                                }
                            }
                            return true;
                        },
                        600000);
                    if (!arrived) {
                        qFatal("small edits did not reach the server");
                    }
                }));
                drive->stop();
            }
        }
        report("edit_100_small_files_until_on_server_s", median(times[0]), median(times[1]));
        if (baseline) {
            report("edit_100_small_files_until_on_server_vs_baseline_s", median(times[0]), median(times[2]));
        }
    }

    // Peak memory after listing every folder of a 100 000-item tree.
    if (wants("memory")) {
        double peak[2] = {0, 0};
        int side = 0;
        for (Drive* drive : {&ours, &peer}) {
            drive->start();
            walk(drive->path((drive == &ours ? ourShare : QString()) + QStringLiteral("viele")));
            peak[side] = peakMiB(drive->pid());
            // Where it lies: the process's own memory, and the pages of its program and libraries.
            std::printf("info %s after listing: resident %.1f MiB, anonymous %.1f, files %.1f\n",
                        drive == &ours ? "ours" : "peer", residentMiB(drive->pid()),
                        statusMiB(drive->pid(), "RssAnon:"), statusMiB(drive->pid(), "RssFile:"));
            drive->stop();
            ++side;
        }
        report("peak_memory_100000_items_MiB", peak[0], peak[1]);
    }

    // A folder of 1 000 files (200 MB) made available offline: from the mark until every file is here,
    // against `rclone copy` of the same folder from the same server (rclone's WebDAV server on the share).
    if (wants("offline")) {
        std::vector<double> times[2];
        const QString copyTarget = work.path() + QStringLiteral("/rclone-copy");
        for (int run = 0; run < kRuns; ++run) {
            ours.start();
            const QByteArray folder = QFile::encodeName(ours.path(ourShare + QStringLiteral("mitnehmen")));
            times[0].push_back(seconds([&] {
                if (::setxattr(folder.constData(), "user.kestrune.offline", "1", 1, 0) != 0) {
                    qFatal("marking failed: %s", std::strerror(errno));
                }
                char state[64];
                for (;;) {
                    const ssize_t n =
                        ::getxattr(folder.constData(), "user.kestrune.state", state, sizeof state);
                    if (n > 0 && QByteArray(state, n) == QByteArray("offline verfügbar")) {
                        break;
                    }
                    QThread::msleep(10);
                }
            }));
            // Freed again, so that the next run starts with nothing here.
            ::removexattr(folder.constData(), "user.kestrune.offline");
            ours.stop();
            QDir(copyTarget).removeRecursively();
            times[1].push_back(seconds([&] {
                QProcess copy;
                copy.setProcessChannelMode(QProcess::ForwardedChannels);
                copy.start(
                    QStringLiteral("rclone"),
                    {QStringLiteral("copy"), QStringLiteral(":webdav:mitnehmen"), copyTarget,
                     QStringLiteral("--webdav-url"), QStringLiteral("https://localhost:%1").arg(webdavPort),
                     QStringLiteral("--ca-cert"), pki + QStringLiteral("/ca.pem")});
                if (!copy.waitForFinished(600000) || copy.exitCode() != 0) {
                    qFatal("rclone copy failed");
                }
            }));
        }
        report("offline_1000_files_200MB_until_local_s", median(times[0]), median(times[1]));
    }

    webdav.terminate();
    webdav.waitForFinished(10000);
    server.stop();
    return 0;
}
