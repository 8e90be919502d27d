// Large and concurrent transfers, and the control endpoints other tests rely on (faults, counters).
#include "tests/server/ServerFixture.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

namespace kestrune::test {
namespace {

using TransferTest = ServerFixture;

// The transfer timeout aborts a request after two minutes without progress, so a stalled server
// ends in a reply error instead of a test that hangs.
QNetworkRequest request(const TestServer& server, const QString& path) {
    QNetworkRequest r(QUrl(server.url() + path));
    r.setRawHeader("Authorization", basicAuth(TestServer::kUser, TestServer::kPassword));
    r.setTransferTimeout(120000);
    return r;
}

// Waits until every reply has finished (or the time is up).
void waitAll(const std::vector<QNetworkReply*>& replies, int timeoutMs) {
    QEventLoop loop;
    // The loop is the context object here and in the connections below, so a timer or signal that
    // fires after this function has returned no longer touches the destroyed locals. Running out
    // of time is not reported; callers check isFinished() themselves.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    auto done = [&] {
        return std::all_of(replies.begin(), replies.end(), [](QNetworkReply* r) { return r->isFinished(); });
    };
    for (QNetworkReply* r : replies) {
        QObject::connect(r, &QNetworkReply::finished, &loop, [&] {
            if (done()) {
                loop.quit();
            }
        });
    }
    // Replies that finished before the connections were made emit nothing more, so with all of
    // them done the loop would only end at the timeout.
    if (!done()) {
        loop.exec();
    }
}

// Reads the highest resident size the process has had so far, in KiB, or -1 when the status file
// or the line is missing. The process must still be running when this is called.
qint64 peakResidentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            // A line such as "VmHWM:    5120 kB" loses its six-character label and the padding,
            // then gives 5120 as the part before the space.
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

TEST(TransferLarge, OneGibibyteGoesUpAndDownWithoutTheServerHoldingIt) {
    // The sanitizer keeps freed memory in a quarantine (256 MiB by default) that would count as resident;
    // a small one leaves the server's own memory use visible.
    const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
    // Options already set are kept: "a=1" becomes "a=1:quarantine_size_mb=4", while an empty value
    // gets no leading colon. This has to happen before start(), because a process takes its
    // environment when it is launched.
    qputenv("ASAN_OPTIONS", asanOptions + (asanOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
    TestServer server;
    server.start();
    // The server has its copy by now, so the old value goes back for whatever this test process
    // launches later.
    qputenv("ASAN_OPTIONS", asanOptions);

    constexpr qint64 kSize = qint64(1) << 30;
    const QString source = server.rootPath() + "/gross.bin";
    {
        // The inner scope closes the file, which flushes the last four bytes before the upload
        // opens it again.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kSize));  // sparse: costs no disk space here, only on the server side
        // The marker sits in the last four bytes, from offset 1073741820, so a transfer that loses
        // or adds something at the end shows up in the content as well as in the size.
        f.seek(kSize - 4);
        f.write("ENDE");
    }
    QNetworkAccessManager manager;
    // The request reads from this file while it runs, so the file has to stay open until the reply
    // is finished and deleted.
    QFile upload(source);
    ASSERT_TRUE(upload.open(QIODevice::ReadOnly));
    QNetworkRequest put = request(server, "/api/files/Projekte/gross.bin");
    put.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    QNetworkReply* up = manager.put(put, &upload);
    waitAll({up}, 600000);
    ASSERT_TRUE(up->isFinished());
    EXPECT_EQ(up->error(), QNetworkReply::NoError) << up->errorString().toStdString();
    EXPECT_EQ(up->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    delete up;
    EXPECT_EQ(QFileInfo(server.sharePath("Projekte") + "/gross.bin").size(), kSize);

    QNetworkReply* down = manager.get(request(server, "/api/files/Projekte/gross.bin"));
    // With at most 1 MiB buffered on the client, a slow reader pushes back on the server, which
    // then cannot simply hand the whole file over to the client's memory.
    down->setReadBufferSize(1 << 20);
    qint64 received = 0;
    QByteArray tail;
    // Counts and drops each chunk, so the client does not collect the gibibyte either.
    QObject::connect(down, &QNetworkReply::readyRead, down, [&] {
        const QByteArray chunk = down->readAll();
        received += chunk.size();
        // Joining the old tail with the new chunk keeps the marker whole when it is split: "..EN"
        // followed by "DE" still ends as "ENDE".
        tail = (tail + chunk).right(4);
    });
    waitAll({down}, 600000);
    ASSERT_TRUE(down->isFinished());
    EXPECT_EQ(down->error(), QNetworkReply::NoError) << down->errorString().toStdString();
    // Picks up bytes still buffered when the reply finished; without them the count could fall
    // short.
    const QByteArray rest = down->readAll();
    received += rest.size();
    tail = (tail + rest).right(4);
    delete down;
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(tail, "ENDE");

    // Streaming both ways keeps the server's peak memory far below the file's size.
    const qint64 peak = peakResidentKiB(server.pid());
    // Rules out the -1 of a failed reading, which would pass the upper limit below.
    ASSERT_GT(peak, 0);
    // The limit is 1073741824 / 1024 / 4 = 262144 KiB, or 256 MiB. As the peak covers the
    // process's whole life, one reading after both transfers judges the upload and the download
    // together.
    EXPECT_LT(peak, kSize / 1024 / 4) << "peak resident KiB";
}

TEST_F(TransferTest, ConcurrentRequestsAreAllServed) {
    QByteArray big(4 << 20, '\0');
    for (int i = 0; i < big.size(); ++i) {
        // i * 7 alone repeats every 256 bytes, so all 4096-byte blocks would look the same. Adding
        // i / 4096 shifts each block by one against the one before, and swapped neighbouring
        // blocks no longer compare equal.
        big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    writeFile("Projekte", "vier.bin", big);

    // Several managers, so that the server sees many connections at once, not six.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    // Four managers with six rounds of three requests make 72 replies, all started before the
    // first wait.
    std::vector<QNetworkReply*> downloads, listings, uploads;
    for (int m = 0; m < 4; ++m) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        for (int i = 0; i < 6; ++i) {
            downloads.push_back(managers.back()->get(request(server, "/api/files/Projekte/vier.bin")));
            listings.push_back(managers.back()->get(request(server, "/api/files/Projekte/Ordner/")));
            // Each upload has its own name and carries that name in its body, so contents that end
            // up in the wrong file are noticed.
            const QString name = QStringLiteral("/api/files/Projekte/up-%1-%2.txt").arg(m).arg(i);
            uploads.push_back(
                managers.back()->put(request(server, name), QByteArray("Inhalt ") + name.toUtf8()));
        }
    }
    // One list for the wait and the cleanup; the three separate lists remain because each kind is
    // checked differently.
    std::vector<QNetworkReply*> all = downloads;
    all.insert(all.end(), listings.begin(), listings.end());
    all.insert(all.end(), uploads.begin(), uploads.end());
    waitAll(all, 300000);

    for (QNetworkReply* r : downloads) {
        ASSERT_TRUE(r->isFinished());
        EXPECT_EQ(r->error(), QNetworkReply::NoError);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two arrays of 4 MiB.
        EXPECT_TRUE(r->readAll() == big);
    }
    for (QNetworkReply* r : listings) {
        // If the entry were missing from the listing, the size would read as 0 and fail here.
        EXPECT_EQ(itemNamed(r->readAll(), "Datei.docx").value("size").toInteger(), 16);
    }
    for (QNetworkReply* r : uploads) {
        EXPECT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    }
    for (int m = 0; m < 4; ++m) {
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("up-%1-%2.txt").arg(m).arg(i);
            // Reads from disk rather than through the server, so this checks what was stored and
            // not what is reported.
            EXPECT_EQ(readFile("Projekte", name), "Inhalt /api/files/Projekte/" + name.toUtf8());
        }
    }
    // The managers are still alive here. When an assertion above leaves the test early, they
    // delete the replies themselves, being their parents.
    for (QNetworkReply* r : all) {
        delete r;
    }
}

TEST_F(TransferTest, FaultsHitOnlyMatchingRequestsAndRunOut) {
    // The first fault needs both method and path to match and is good for two hits. The second
    // names no path and no count, so it meets every PUT until the faults are cleared.
    server.setFaults(QJsonArray{
        QJsonObject{{"method", "GET"}, {"path", "/api/files/Projekte/*"}, {"status", 500}, {"count", 2}},
        QJsonObject{{"method", "PUT"}, {"status", 503}, {"delayMs", 50}},
    });
    EXPECT_EQ(call("GET", "/api/shares").status, 200);
    // First of the two hits. The "*" also covers the slash in "Ordner/Datei.docx".
    EXPECT_EQ(call("GET", "/api/files/Projekte/Ordner/Datei.docx").status, 500);
    // Another share does not match the path, so this request leaves the remaining hit unused.
    EXPECT_EQ(call("GET", "/api/files/Archiv/alt.txt").status, 200);
    EXPECT_EQ(call("GET", "/api/files/Projekte/%C3%9Cbersicht.txt").status, 500);  // glob on the decoded path
    EXPECT_EQ(call("GET", "/api/files/Projekte/Ordner/Datei.docx").status, 200);   // count used up
    EXPECT_EQ(call("PUT", "/api/files/Projekte/neu.txt", {}, "x").status, 503);
    EXPECT_EQ(call("PUT", "/api/files/Projekte/neu.txt", {}, "x").status, 503);  // no count: every time
    // A PUT answered by a fault must not have written anything.
    EXPECT_FALSE(exists("Projekte", "neu.txt"));

    server.clearFaults();
    // 201 rather than 204 confirms again that the refused attempts left no file behind.
    EXPECT_EQ(call("PUT", "/api/files/Projekte/neu.txt", {}, "x").status, 201);
}

TEST_F(TransferTest, DroppedConnectionsCutTransfersShortAndLeaveNoHalfFile) {
    // Five bytes of "Inhalt der Datei" are "Inhal". The status line has gone out by then, so the
    // client sees 200 and learns of the cut only from the incomplete body.
    server.setFaults(
        QJsonArray{QJsonObject{{"path", "/api/files/Projekte/Ordner/Datei.docx"}, {"dropAfterBytes", 5}}});
    const RawReply cut = call("GET", "/api/files/Projekte/Ordner/Datei.docx");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, "Inhal");
    EXPECT_FALSE(cut.complete);

    // The connection ends after 1000 of 100000 bytes, in the middle of replacing an existing file.
    // The old content has to survive, so the new one may not take its place before it has fully
    // arrived.
    server.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"dropAfterBytes", 1000}, {"count", 1}}});
    const RawReply upload = call("PUT", "/api/files/Projekte/Ordner/Datei.docx", {}, QByteArray(100000, 'x'));
    EXPECT_EQ(upload.status, 0) << "the server hangs up without an answer";
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "Inhalt der Datei");
    // Hidden files are included so that a leftover temporary file would show. The folder "Unter
    // Ordner" does not appear because only files are asked for.
    EXPECT_EQ(QDir(server.sharePath("Projekte") + "/Ordner").entryList(QDir::Hidden | QDir::Files),
              QStringList{"Datei.docx"});

    // The single hit is used up, so the same upload now goes through; 204 is the answer for
    // replacing a file, where a new one gets 201.
    EXPECT_EQ(call("PUT", "/api/files/Projekte/Ordner/Datei.docx", {}, "neu").status, 204);
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "neu");

    // The answer lost after the work was done: the client cannot tell the two apart.
    server.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"dropAnswer", true}, {"count", 1}}});
    // Status 0 looks just like the aborted upload above, yet the file has the new content. A
    // client that gets no answer therefore may not conclude that nothing was written.
    const RawReply unconfirmed = call("PUT", "/api/files/Projekte/Ordner/Datei.docx", {}, "gemacht");
    EXPECT_EQ(unconfirmed.status, 0);
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "gemacht");
}

TEST_F(TransferTest, ByteRangesOfAFileAreServed) {
    // "Inhalt der Datei": 16 bytes.
    struct Case {
        QByteArray range;
        int status;
        QByteArray contentRange;  // empty: none sent
        QByteArray body;
    };
    // With 16 bytes the last position is 15. "7-" runs to it, "-5" starts at 16 - 5 = 11, and
    // "10-99" is clipped to 10-15. A suffix longer than the file gives all of it, still as 206. A
    // start at 16 or a suffix of 0 selects no byte and gives 416.
    const Case cases[] = {
        {"bytes=0-5", 206, "bytes 0-5/16", "Inhalt"},
        {"bytes=7-", 206, "bytes 7-15/16", "der Datei"},
        {"bytes=-5", 206, "bytes 11-15/16", "Datei"},
        {"bytes=10-99", 206, "bytes 10-15/16", " Datei"},
        {"bytes=-99", 206, "bytes 0-15/16", "Inhalt der Datei"},
        {"bytes=16-20", 416, "bytes */16", ""},
        {"bytes=-0", 416, "bytes */16", ""},
        // Served whole: several ranges, another unit, nonsense, a backwards range.
        {"bytes=0-1,4-5", 200, "", "Inhalt der Datei"},
        {"items=0-1", 200, "", "Inhalt der Datei"},
        {"bytes=x-3", 200, "", "Inhalt der Datei"},
        {"bytes=5-2", 200, "", "Inhalt der Datei"},
    };
    for (const Case& c : cases) {
        const RawReply reply = call("GET", "/api/files/Projekte/Ordner/Datei.docx", {{"Range", c.range}});
        EXPECT_EQ(reply.status, c.status) << c.range.constData();
        EXPECT_EQ(reply.headers.value("content-range"), c.contentRange) << c.range.constData();
        EXPECT_EQ(reply.headers.value("accept-ranges"), "bytes") << c.range.constData();
        // The body of a 416 is left open; only its status and headers are fixed.
        if (c.status != 416) {
            EXPECT_EQ(reply.body, c.body) << c.range.constData();
            EXPECT_TRUE(reply.complete) << c.range.constData();
        }
    }
    // A validator the server cannot check asks for the whole file.
    const RawReply conditional = call("GET", "/api/files/Projekte/Ordner/Datei.docx",
                                      {{"Range", "bytes=0-5"}, {"If-Range", "\"etag\""}});
    EXPECT_EQ(conditional.status, 200);
    EXPECT_EQ(conditional.body, "Inhalt der Datei");
}

TEST_F(TransferTest, APausedDownloadGoesOnAfterThePause) {
    // Six bytes are "Inhalt", so the pause falls inside the body and the rest has to follow on the
    // same connection.
    server.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"pauseAfterBytes", 6}, {"pauseMs", 200}}});
    const RawReply reply = call("GET", "/api/files/Projekte/Ordner/Datei.docx");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Inhalt der Datei");
    EXPECT_TRUE(reply.complete);
}

TEST_F(TransferTest, RequestsAreCountedByMethodAndPath) {
    // Counting starts here, so requests made earlier do not disturb the totals.
    server.resetRequestCount();
    call("GET", "/api/files/Projekte/");
    call("GET", "/api/files/Projekte/");
    call("GET", "/api/files/Projekte/Ordner/Unter%20Ordner/");
    call("PUT", "/api/files/Projekte/x.txt", {}, "x");
    rawRequest(server.port(), "GET", "/api/shares");  // refused, still counted

    EXPECT_EQ(server.requestCount(), 5);
    // The argument works as a prefix: the two listings of the share and the one of the subfolder
    // make 3. Together with one PUT and one request for the shares that is the total of 5.
    EXPECT_EQ(server.requestCount("GET /api/files/Projekte/"), 3);
    // Paths are counted in decoded form, with a space where the request had %20.
    EXPECT_EQ(server.requestCount("GET /api/files/Projekte/Ordner/Unter Ordner/"), 1);
    EXPECT_EQ(server.requestCount("PUT "), 1);
    EXPECT_EQ(server.requestCount("GET /api/shares"), 1);
    server.resetRequestCount();
    EXPECT_EQ(server.requestCount(), 0);
}

// A server ended (terminated, or killed) while an upload is being written leaves nothing of it in the share,
// not even a hidden temporary file.
TEST(TransferEnd, AnUnfinishedUploadLeavesNothingInTheShare) {
    // Each way of ending gets its own server, since the first one is gone after its round.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "terminated");
        TestServer server;
        server.start();
        QSslSocket socket;
        socket.connectToHostEncrypted("localhost", server.port());
        ASSERT_TRUE(socket.waitForEncrypted(15000));
        // Announces 1000000 bytes but sends 4096, so the upload cannot complete and stays open
        // until the server ends.
        socket.write("PUT /api/files/Projekte/halb.bin HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
                     basicAuth(TestServer::kUser, TestServer::kPassword) +
                     "\r\nContent-Length: 1000000\r\n\r\n" + QByteArray(4096, 'x'));
        socket.flush();
        const QString share = server.sharePath("Projekte");
        QDeadlineTimer deadline(15000);
        while (server.unnamedFilesIn(share) == 0 && !deadline.hasExpired()) {
            // No event loop runs here, so this call is what moves pending bytes out of the socket.
            socket.waitForBytesWritten(50);
            QThread::msleep(20);
        }
        // Without this the checks below would also pass if the server had never begun to write.
        ASSERT_EQ(server.unnamedFilesIn(share), 1) << "the upload has begun";

        if (killed) {
            ::kill(static_cast<pid_t>(server.pid()), SIGKILL);
        }
        // Also called after the kill, so both rounds reach the checks with the server ended. Only
        // a terminated server is expected to exit with 0.
        server.stop();
        if (!killed) {
            EXPECT_EQ(server.lastExitCode(), 0);
        }
        // The two listings differ only in whether hidden entries are included, so they are equal
        // exactly when there are none.
        EXPECT_EQ(QDir(share).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QDir(share).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            << "no hidden file left behind";
        EXPECT_FALSE(QFileInfo::exists(share + "/halb.bin"));
    }
}

TEST(TransferControl, ControlEndpointsAreOffUnlessConfigured) {
    TestServer server;
    // The setting has to be made before start().
    server.config()["control"] = false;
    server.start();
    EXPECT_NE(rawRequest(server.port(), "GET", "/_control/requests").status, 200);
    // 204 is the answer of a fault request that was accepted, so anything else will do here.
    EXPECT_NE(
        rawRequest(server.port(), "POST", "/_control/faults", {}, R"({"faults":[{"status":500}]})").status,
        204);
    // The fault above would have met every request; a 200 shows that it was not installed and that
    // the server is otherwise working.
    EXPECT_EQ(authed(server.port(), "GET", "/api/shares", "anna", "anna-pw").status, 200);
}

TEST_F(TransferTest, MalformedControlRequestsAreRefused) {
    EXPECT_EQ(rawRequest(server.port(), "POST", "/_control/faults", {}, "kein json").status, 400);
    // The status is a string here, where a number is expected.
    EXPECT_EQ(
        rawRequest(server.port(), "POST", "/_control/faults", {}, R"({"faults":[{"status":"500"}]})").status,
        400);
    EXPECT_EQ(rawRequest(server.port(), "POST", "/_control/locks", {}, R"({"locks":[1]})").status, 400);
    // None of the refused requests left a fault in force.
    EXPECT_EQ(call("GET", "/api/shares").status, 200);
}

}  // namespace
}  // namespace kestrune::test
