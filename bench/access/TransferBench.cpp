// 1 GiB download and upload through KestruneAPI against curl, both talking to the same kestrune-server in the
// same run. Each transfer runs in its own child process so that its peak memory (ru_maxrss) is its own.
// Run inside scripts/test-session (it provides the test CA): bash scripts/test-session
// build/<dir>/bench/access/bench_access
#include "access/KestruneAPI.h"
#include "base/Error.h"
#include "base/EventDispatcher.h"
#include "platform/tls/ExtraCa.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <vector>

extern char** environ;

namespace {

using kestrune::Account;
using kestrune::KestruneAPI;
using kestrune::test::TestServer;

// KESTRUNE_BENCH_RUNS overrides the number of runs per figure (the median is reported).
const int kRuns = qEnvironmentVariableIntValue("KESTRUNE_BENCH_RUNS") > 0
                      ? qEnvironmentVariableIntValue("KESTRUNE_BENCH_RUNS")
                      : 3;

struct Measure {
    double seconds = 0;
    double peakMiB = 0;
};

// Runs a program to its end; its wall time and peak resident memory. The disk is synced first so that no
// transfer pays for writing back what the one before it left dirty (a 1 GiB download leaves 1 GiB).
Measure run(const QStringList& command) {
    ::sync();
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    for (const QString& part : command) {
        storage.push_back(part.toLocal8Bit());
    }
    for (QByteArray& part : storage) {
        argv.push_back(part.data());
    }
    argv.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        qFatal("cannot start %s", argv[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        qFatal("%s failed (status %d)", argv[0], status);
    }
    return {seconds, double(usage.ru_maxrss) / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void writeRandomFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(chunk.data());
    for (qint64 written = 0; written < size; written += chunk.size()) {
        QRandomGenerator::global()->fillRange(words, chunk.size() / 4);
        file.write(chunk.constData(), qMin<qint64>(chunk.size(), size - written));
    }
}

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& peer) {
    const double o = median(ours);
    const double p = median(peer);
    std::printf("bench %s: ours=%.3f peer=%.3f ratio=%.3f\n", name, o, p, o / p);
    std::fflush(stdout);
}

// Child: one transfer through KestruneAPI. argv: child download|upload server share path file [size]; a
// download is told the file's size, as the drive tells it the size its listing showed.
int child(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        return 2;
    }
    kestrune::tls::installExtraCaFromEnvironment();
    const QString op = QString::fromLocal8Bit(argv[2]);
    KestruneAPI api(Account{QString::fromLocal8Bit(argv[3]), QString::fromUtf8(TestServer::kUser),
                            QString::fromUtf8(TestServer::kPassword), std::nullopt});
    const QString share = QString::fromLocal8Bit(argv[4]);
    const QString path = QString::fromLocal8Bit(argv[5]);
    const QString file = QString::fromLocal8Bit(argv[6]);
    int result = 1;
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        try {
            if (op == QLatin1String("download")) {
                co_await api.download(
                    share, path, file,
                    argc == 8 ? std::optional<qint64>(QByteArray(argv[7]).toLongLong()) : std::nullopt);
            } else {
                co_await api.upload(share, path, file, std::nullopt);
            }
            result = 0;
        } catch (const kestrune::Error& error) {
            std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        }
        done = true;
        QCoreApplication::quit();
    };
    auto running = task();
    if (!done) {
        QCoreApplication::exec();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // As in the drive process, which makes the transfers in the product.
    kestrune::useQtEventDispatcher();
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "child") == 0) {
        return child(argc, argv);
    }
    const char* caFile = std::getenv("KESTRUNE_EXTRA_CA_FILE");
    if (!caFile) {
        qFatal("run inside scripts/test-session: KESTRUNE_EXTRA_CA_FILE is not set");
    }

    TestServer server;
    server.start();
    QTemporaryDir scratch;
    const QString self = QCoreApplication::applicationFilePath();
    const QString user =
        QString::fromUtf8(TestServer::kUser) + QLatin1Char(':') + QString::fromUtf8(TestServer::kPassword);

    struct Size {
        const char* label;
        qint64 bytes;
    };
    for (const Size size : {Size{"64MiB", qint64(64) << 20}, Size{"1GiB", qint64(1) << 30}}) {
        const QString name = QStringLiteral("bench-%1.bin").arg(QString::fromLatin1(size.label));
        writeRandomFile(server.sharePath(QStringLiteral("Projekte")) + QLatin1Char('/') + name, size.bytes);
        const QString local = scratch.filePath(name);
        writeRandomFile(local, size.bytes);
        const QString url = server.url() + QStringLiteral("/api/files/Projekte/") + name;
        const QString upName = QStringLiteral("hoch-") + name;
        const QString upUrl = server.url() + QStringLiteral("/api/files/Projekte/") + upName;
        const QString target = scratch.filePath(QStringLiteral("ziel.bin"));

        std::vector<double> ourDown, peerDown, ourUp, peerUp, ourDownMem, peerDownMem, ourUpMem, peerUpMem;
        for (int i = 0; i < kRuns; ++i) {
            // Each side goes first in every other run: whatever the previous transfer leaves behind in the
            // server's page cache or the disk queue falls on both alike.
            const bool oursFirst = i % 2 == 0;
            auto ourDownload = [&] {
                const Measure m = run({self, "child", "download", server.url(), "Projekte", name, target,
                                       QString::number(size.bytes)});
                ourDown.push_back(m.seconds);
                ourDownMem.push_back(m.peakMiB);
                if (QFileInfo(target).size() != size.bytes) {
                    qFatal("download has the wrong size");
                }
                QFile::remove(target);
            };
            auto peerDownload = [&] {
                const Measure m =
                    run({"curl", "-sS", "--fail", "--cacert", caFile, "-u", user, "-o", target, url});
                peerDown.push_back(m.seconds);
                peerDownMem.push_back(m.peakMiB);
                QFile::remove(target);
            };
            auto ourUpload = [&] {
                const Measure m = run({self, "child", "upload", server.url(), "Projekte", upName, local});
                ourUp.push_back(m.seconds);
                ourUpMem.push_back(m.peakMiB);
            };
            auto peerUpload = [&] {
                const Measure m = run({"curl", "-sS", "--fail", "--cacert", caFile, "-u", user, "-H",
                                       "Content-Type: application/octet-stream", "-T", local, upUrl});
                peerUp.push_back(m.seconds);
                peerUpMem.push_back(m.peakMiB);
            };
            if (oursFirst) {
                ourDownload();
                peerDownload();
                ourUpload();
                peerUpload();
            } else {
                peerDownload();
                ourDownload();
                peerUpload();
                ourUpload();
            }
        }
        const QByteArray label(size.label);
        report(("access_download_" + label + "_seconds").constData(), ourDown, peerDown);
        report(("access_download_" + label + "_peak_rss_mib").constData(), ourDownMem, peerDownMem);
        report(("access_upload_" + label + "_seconds").constData(), ourUp, peerUp);
        report(("access_upload_" + label + "_peak_rss_mib").constData(), ourUpMem, peerUpMem);
        QFile::remove(server.sharePath(QStringLiteral("Projekte")) + QLatin1Char('/') + name);
        QFile::remove(server.sharePath(QStringLiteral("Projekte")) + QLatin1Char('/') + upName);
        QFile::remove(local);
    }
    return 0;
}
