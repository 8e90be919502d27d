// Hashing a downloaded update: our SHA-256 of a file against `openssl dgst -sha256` on the same file in the
// same run. Prints throughput in MB/s (medians of KESTRUNE_BENCH_RUNS runs, default 3, alternating who goes
// first) and ratio = ours / peer. KESTRUNE_BENCH_MIB sets the size (default 1024); KESTRUNE_BENCH_DIR the
// folder of the file (default the temporary folder). Both read the file from the page cache after a warm-up.
#include "app/updater/Signature.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString peerDigest(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
    p.waitForFinished(-1);
    return QString::fromLatin1(p.readAllStandardOutput()).section(u' ', 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = qEnvironmentVariableIsSet("KESTRUNE_BENCH_RUNS")
                         ? qEnvironmentVariableIntValue("KESTRUNE_BENCH_RUNS")
                         : 3;
    const qint64 mib = qEnvironmentVariableIsSet("KESTRUNE_BENCH_MIB")
                           ? qEnvironmentVariableIntValue("KESTRUNE_BENCH_MIB")
                           : 1024;
    const QString base = qEnvironmentVariable("KESTRUNE_BENCH_DIR", QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/kestrune-hash-bench-XXXXXX"));
    const QString path = dir.path() + QStringLiteral("/update.zip");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::mt19937_64 random(42);
        std::vector<quint64> block((1 << 20) / sizeof(quint64));
        for (qint64 i = 0; i < mib; ++i) {
            for (quint64& word : block) {
                word = random();
            }
            file.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * sizeof(quint64)));
        }
    }
    // Warm-up: both then read from the page cache, and the digests must agree.
    const QString ours = kestrune::updater::sha256FileHex(path);
    const QString peer = peerDigest(path);
    if (ours != peer) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", qPrintable(ours), qPrintable(peer));
        return 1;
    }
    std::vector<double> oursMBs;
    std::vector<double> peerMBs;
    const double megabytes = double(mib) * 1024 * 1024 / 1e6;
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (run + turn) % 2 == 0;
            QElapsedTimer timer;
            timer.start();
            if (oursNow) {
                kestrune::updater::sha256FileHex(path);
            } else {
                peerDigest(path);
            }
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            (oursNow ? oursMBs : peerMBs).push_back(megabytes / seconds);
        }
    }
    const double o = median(oursMBs);
    const double p = median(peerMBs);
    std::printf("bench updater_hash_%lldMiB: ours=%.1fMB/s peer=%.1fMB/s ratio=%.2f\n", mib, o, p, o / p);
    return 0;
}
