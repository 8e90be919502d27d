// One change pass of the working set over 60 tracked folders of 1 000 entries each — with nothing changed and
// with 1 % of the entries changed — against the same 61 listings (share list + 60 folders) fetched one after
// another with curl, one process per listing, from the same kestrune-server in the same run.
// Run inside scripts/test-session (test CA, keyring): bash scripts/test-session
// build/<dir>/bench/extension/bench_extension
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/Item.h"
#include "access/Account.h"
#include "base/EventDispatcher.h"
#include "platform/fileprovider/protocol/EnumeratorProtocol.h"
#include "platform/tls/ExtraCa.h"
#include "tests/support/RunUntil.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <QCoro/QCoroTask>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace kestrune;
using kestrune::test::TestServer;

// Rewritten files sit 100 apart, kEntries / 100 of them in each folder, so the changed pass needs
// at least 100 entries per folder to have work.
constexpr int kFolders = 60;
constexpr int kEntries = 1000;
constexpr int kRuns = 5;
const QString kShare = QStringLiteral("Projekte");

// Pads to two digits, so 3 gives "d03". The setup, the rewrites, the store lookup and the curl
// URLs all build names here and therefore agree.
QString folderName(int f) {
    return QStringLiteral("d%1").arg(f, 2, 10, QLatin1Char('0'));
}

// Signals only that a listing has finished. The items are dropped because the caller waits for the
// end of the enumeration and reads nothing from it.
class EnumerationWaiter final : public fp::EnumerationObserver {
public:
    bool done = false;
    void didEnumerateItems(const QList<fp::ItemPtr>&) override {}
    void finishEnumeratingUpToPage(const std::optional<QByteArray>&) override { done = true; }
    // qFatal ends the process, so a failed listing cannot leave runUntil waiting for a `done` that
    // never comes.
    void finishEnumeratingWithError(const Error& error) override {
        qFatal("enumeration failed: %s", qPrintable(error.description()));
    }
};

// Adds up the rows over all callbacks of one pass, as a pass may report its items in several
// batches. A fresh instance is needed for each pass to start from zero.
class ChangeWaiter final : public fp::ChangeObserver {
public:
    bool done = false;
    qsizetype updated = 0;
    qsizetype deleted = 0;
    void didUpdateItems(const QList<fp::ItemPtr>& items) override { updated += items.size(); }
    void didDeleteItemsWithIdentifiers(const QList<fp::ItemIdentifier>& ids) override {
        deleted += ids.size();
    }
    void finishEnumeratingChangesUpToSyncAnchor(const QByteArray&, bool) override { done = true; }
    void finishEnumeratingWithError(const Error& error) override {
        qFatal("change pass failed: %s", qPrintable(error.description()));
    }
};

// Starts the listing and runs the event loop until the waiter is done, so callers can rely on one
// container being finished before the next begins.
void enumerate(FileProviderExtension& extension, const QString& container) {
    auto waiter = std::make_shared<EnumerationWaiter>();
    extension.enumeratorForContainerItemIdentifier(container)->enumerateItems(waiter, {});
    test::runUntil([&] { return waiter->done; });
}

struct Pass {
    double seconds = 0;
    int requests = 0;
    qsizetype updated = 0;
};

// Counts requests as the difference of the server's counter around the pass. Nothing else may talk
// to the server meanwhile, or its requests would be counted here too.
Pass changePass(FileProviderExtension& extension, TestServer& server) {
    const int before = server.requestCount();
    auto waiter = std::make_shared<ChangeWaiter>();
    QElapsedTimer timer;
    timer.start();
    extension.enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier)
        ->enumerateChanges(waiter, "1");
    test::runUntil([&] { return waiter->done; });
    // Braced initialisers are evaluated left to right, so the clock is read before the counter and
    // the counter query stays out of the time.
    return {double(timer.nsecsElapsed()) / 1e9, server.requestCount() - before, waiter->updated};
}

// One curl process per listing when `oneProcess` is false; otherwise all listings in one curl process, one
// after another over a reused connection.
double curlListings(TestServer& server, bool oneProcess = false) {
    // The share list goes first, then one listing per folder, which makes 61 URLs.
    QStringList urls{server.url() + QStringLiteral("/api/shares")};
    for (int f = 0; f < kFolders; ++f) {
        urls.append(server.url() + QStringLiteral("/api/files/") + kShare + u'/' + folderName(f));
    }
    const QString ca = qEnvironmentVariable("KESTRUNE_EXTRA_CA_FILE");
    const QString user =
        QString::fromUtf8(TestServer::kUser) + u':' + QString::fromUtf8(TestServer::kPassword);
    // With --fail an HTTP error gives a non-zero exit code, so an error page cannot pass for a
    // quick listing. -sS hides the progress meter but keeps the error text for the message below.
    const QStringList common{QStringLiteral("-sS"),      QStringLiteral("--fail"),
                             QStringLiteral("--cacert"), ca,
                             QStringLiteral("-u"),       user};
    const auto runCurl = [&](const QStringList& targets) {
        QStringList args = common;
        // curl applies one -o to one URL, so it is repeated per target. Otherwise the remaining
        // bodies would go to stdout and into QProcess's buffer.
        for (const QString& url : targets) {
            args << QStringLiteral("-o") << QStringLiteral("/dev/null") << url;
        }
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        // Also false when curl could not be started. The 60 second limit is per process, so in the
        // single-process case all 61 listings must fit into it.
        if (!curl.waitForFinished(60000) || curl.exitStatus() != QProcess::NormalExit ||
            curl.exitCode() != 0) {
            qFatal("curl failed: %s", curl.readAllStandardError().constData());
        }
    };
    QElapsedTimer timer;
    timer.start();
    if (oneProcess) {
        runCurl(urls);
    } else {
        for (const QString& url : urls) {
            runCurl({url});
        }
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// Takes a copy, so sorting leaves the caller's run order alone. Five values give index 2, the true
// middle; an empty vector is not allowed.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each round writes a size not used before: the files start at 10 bytes, round 0 writes 20, round
// 1 writes 21. The change thus shows in the size even if two writes share a timestamp.
void touchOnePercent(TestServer& server, int round) {
    // 10 of 1 000 entries in each folder get a new size.
    for (int f = 0; f < kFolders; ++f) {
        // Folder 7 gets f7.txt, f107.txt and so on to f907.txt. The highest number, 959 in folder
        // 59, is below kEntries, so existing files are rewritten and none are added.
        for (int i = 0; i < kEntries / 100; ++i) {
            QFile file(server.sharePath(kShare) + u'/' + folderName(f) +
                       QStringLiteral("/f%1.txt").arg(i * 100 + f % 100));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                qFatal("cannot write %s", qPrintable(file.fileName()));
            }
            file.write(QByteArray(20 + round, 'c'));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As in the drive process, where the extension runs in the product.
    kestrune::useQtEventDispatcher();
    QCoreApplication app(argc, argv);
    tls::installExtraCaFromEnvironment();

    TestServer server;
    server.start();
    for (int f = 0; f < kFolders; ++f) {
        const QString folder = server.sharePath(kShare) + u'/' + folderName(f);
        QDir().mkpath(folder);
        for (int i = 0; i < kEntries; ++i) {
            // The numbers are not padded, and touchOnePercent has to spell the names the same way
            // to hit these files.
            QFile file(folder + QStringLiteral("/f%1.txt").arg(i));
            if (!file.open(QIODevice::WriteOnly)) {
                qFatal("cannot write %s", qPrintable(file.fileName()));
            }
            file.write("0123456789");
        }
    }
    // waitFor runs the event loop until the save is complete, so the account is stored before the
    // extension is constructed.
    QCoro::waitFor(Account::save(Account{server.url(), QString::fromUtf8(TestServer::kUser),
                                         QString::fromUtf8(TestServer::kPassword), std::nullopt}));

    // Twelve random hex digits give each run its own domain name, so runs do not share one.
    const fp::Domain domain{QStringLiteral("kestrune-") + QUuid::createUuid().toString(QUuid::Id128).left(12),
                            QStringLiteral("Bench")};
    FileProviderExtension extension(domain);
    enumerate(extension, fp::kRootContainerItemIdentifier);
    enumerate(extension, shareIdentifier(kShare));
    // The share root was enumerated first, so the 60 folders are the 60 most recent ones.
    for (int f = 0; f < kFolders; ++f) {
        // The row must already be in the store, which is why the share is enumerated before this
        // loop. The lock covers only the lookup and is released before the enumeration starts.
        const auto row =
            extension.store().withLock([&] { return extension.store().item(kShare, folderName(f)); });
        if (!row) {
            qFatal("no row for %s", qPrintable(folderName(f)));
        }
        enumerate(extension, row->id);
    }
    // The result is discarded. Without this pass the first measured quiet pass could still report
    // that row and stop at the zero check below.
    changePass(extension, server);  // settles the share row's date

    std::vector<double> unchanged, changed, peer, peerOneProcess;
    int unchangedRequests = 0, changedRequests = 0;
    qsizetype changedRows = 0;
    // The order inside a run matters: the quiet pass comes before the rewrite, and the busy pass
    // picks up the rewritten files so that the next run's quiet pass finds nothing left. The curl
    // timings sit in the same loop to meet similar machine load.
    for (int run = 0; run < kRuns; ++run) {
        const Pass quiet = changePass(extension, server);
        unchanged.push_back(quiet.seconds);
        unchangedRequests = quiet.requests;
        // A row reported here would mean the timing covers more than an idle pass, so the
        // benchmark stops instead of printing it.
        if (quiet.updated != 0) {
            qFatal("an unchanged pass reported %lld rows", qlonglong(quiet.updated));
        }
        touchOnePercent(server, run);
        const Pass busy = changePass(extension, server);
        changed.push_back(busy.seconds);
        changedRequests = busy.requests;
        changedRows = busy.updated;
        peer.push_back(curlListings(server));
        peerOneProcess.push_back(curlListings(server, true));
    }
    // Serves both the unchanged and the 1 % figure, since curl fetches all 61 listings whether or
    // not entries changed.
    const double peerMedian = median(peer);
    // A ratio below 1 means the extension was faster: 0.5 s against 2 s prints 0.25. The request
    // count is that of the last run, not a median.
    std::printf("bench extension_change_pass_unchanged: ours=%.3fs peer=%.3fs ratio=%.2f requests=%d\n",
                median(unchanged), peerMedian, median(unchanged) / peerMedian, unchangedRequests);
    std::printf(
        "bench extension_change_pass_1pct: ours=%.3fs peer=%.3fs ratio=%.2f requests=%d updated=%lld\n",
        median(changed), peerMedian, median(changed) / peerMedian, changedRequests, qlonglong(changedRows));
    std::printf("bench extension_change_pass_unchanged_vs_one_curl: ours=%.3fs peer=%.3fs ratio=%.2f\n",
                median(unchanged), median(peerOneProcess), median(unchanged) / median(peerOneProcess));
    std::printf(
        "(peer: the same %d listings fetched one after another, one curl process each, or all in one curl "
        "process for \"vs_one_curl\"; medians of %d runs)\n",
        kFolders + 1, kRuns);
    return 0;
}
