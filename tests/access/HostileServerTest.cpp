// The server client against a deliberately misbehaving HTTPS peer: redirects to other hosts, endless and
// trickling bodies, lying or missing lengths, compressed bodies nobody asked for and a certificate for
// another host. Each must end in a clear error, without credentials leaving for another host and without
// reading more than the client's bounds.
#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "tests/support/Await.h"
#include "tests/support/HostileServer.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace kestrune {
namespace {

using test::HostileServer;
using namespace std::chrono_literals;

using test::errorOf;

// Drives KestruneAPI over real TLS connections against a local HostileServer whose script writes
// raw bytes to the socket, so an answer can break HTTP in ways a proper server would not. A test
// points a client at the server's address, sets TransferLimits before the call, and gets the
// failure of the awaited operation back from errorOf as an optional Error. Small limits make
// endless or slow answers fail quickly. A threshold of 0 moves a transfer from the shared session
// to a connection of its own, and several tests expect the same outcome from both routes.
Account accountFor(const QString& url) {
    return Account{url, QStringLiteral("anna"), QStringLiteral("geheim"), std::nullopt};
}

// Writes `chunk` again and again for as long as the peer reads.
void streamForever(QSslSocket* socket, const QByteArray& headOfAnswer,
                   const QByteArray& chunk = QByteArray(64 * 1024, 'x')) {
    // The first chunk must be written here: the handler below runs only after bytes have gone out,
    // and from then on each write leads to the next.
    socket->write(headOfAnswer);
    socket->write(chunk);
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, [socket, chunk](qint64) {
        // A new chunk is queued only while less than 256 KiB is waiting. With the default 64 KiB
        // chunk the queue stays under 320 KiB, however slowly the peer reads. The state check ends
        // the stream once the peer has hung up.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024) {
            socket->write(chunk);
        }
    });
}

// One byte every 50 ms of a body that announces 100 000.
void trickle(QSslSocket* socket) {
    socket->write(
        HostileServer::head(200, {{"Content-Length", "100000"}, {"Content-Type", "application/json"}}));
    // The socket owns the timer, so the ticking ends when the socket is destroyed.
    auto* timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
    timer->start(50);
}

// Gives each test a fresh temporary directory for its sources and downloads, removed with the
// fixture.
class HostileServerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a usable directory.
    void SetUp() override { ASSERT_TRUE(scratch_.isValid()); }
    QString target() const { return scratch_.filePath(QStringLiteral("ziel.bin")); }
    // Hidden files are listed too, so a partial download under a dot name would also count as left
    // over.
    QStringList leftovers() const { return QDir(scratch_.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir scratch_;
};

using Operation = std::function<QCoro::Task<void>(KestruneAPI&, const QString& scratch)>;

struct NamedOperation {
    const char* name;
    Operation run;
};

// The coroutine keeps references to both arguments, so they must live until the task is done.
// Callers therefore await it in the same expression that creates the scratch path.
QCoro::Task<void> uploadSmallFile(KestruneAPI& api, const QString& scratch) {
    QFile file(scratch + "/up.txt");
    file.open(QIODevice::WriteOnly);
    file.write("abc");
    // Closing writes the buffered bytes to disk; before that the upload could find an empty file.
    file.close();
    co_await api.upload(QStringLiteral("Projekte"), QStringLiteral("up.txt"), scratch + "/up.txt",
                        std::nullopt);
}

const QList<NamedOperation>& operations() {
    // The coroutine lambdas capture nothing and work only on their parameters, so no suspended
    // task depends on a closure. The downloads pass 3 as the listed size.
    static const QList<NamedOperation> list = {
        {"shares", [](KestruneAPI& api, const QString&) -> QCoro::Task<void> { co_await api.shares(); }},
        {"listing",
         [](KestruneAPI& api, const QString&) -> QCoro::Task<void> {
             co_await api.listFolder(QStringLiteral("Projekte"), QStringLiteral("a"));
         }},
        {"download",
         [](KestruneAPI& api, const QString& scratch) -> QCoro::Task<void> {
             co_await api.download(QStringLiteral("Projekte"), QStringLiteral("a.txt"), scratch + "/a.txt",
                                   3);
         }},
        {"download on its own connection",
         [](KestruneAPI& api, const QString& scratch) -> QCoro::Task<void> {
             TransferLimits limits;
             // With the threshold at 0, even a listed size of 3 bytes takes the separate
             // connection.
             limits.directDownloadFrom = 0;
             api.setLimits(limits);
             co_await api.download(QStringLiteral("Projekte"), QStringLiteral("a.txt"), scratch + "/a.txt",
                                   3);
         }},
        {"upload", [](KestruneAPI& api, const QString& scratch) { return uploadSmallFile(api, scratch); }},
        {"upload on its own connection",
         [](KestruneAPI& api, const QString& scratch) {
             // This lambda is no coroutine: it sets the limits first and then hands on the task of
             // uploadSmallFile.
             TransferLimits limits;
             limits.directUploadFrom = 0;
             api.setLimits(limits);
             return uploadSmallFile(api, scratch);
         }},
        {"delete",
         [](KestruneAPI& api, const QString&) -> QCoro::Task<void> {
             co_await api.remove(QStringLiteral("Projekte"), QStringLiteral("a.txt"));
         }},
    };
    return list;
}

TEST_F(HostileServerTest, RedirectsAreRefusedAndCredentialsNeverReachTheOtherHost) {
    // One target serves all rounds, so its request log covers every status and operation. It
    // answers with a well-formed empty list, so a client that followed the redirect would not be
    // stopped by a broken reply.
    HostileServer elsewhere([](const HostileServer::Request&, QSslSocket* socket) {
        socket->write(HostileServer::head(200, {{"Content-Length", "2"}}) + "[]");
    });
    // By the HTTP rules 307 and 308 keep method and body, while clients may turn a 301 or 302 into
    // a GET. An upload could thus be redirected in different ways, and none may be followed.
    for (const int status : {301, 302, 307, 308}) {
        HostileServer hostile([&](const HostileServer::Request& request, QSslSocket* socket) {
            socket->write(HostileServer::head(
                status, {{"Location", (elsewhere.url() + QString::fromLatin1(request.target)).toUtf8()},
                         {"Content-Length", "0"}}));
        });
        for (const NamedOperation& operation : operations()) {
            // A new client for each operation starts with default limits; the operations with
            // their own connection change them.
            KestruneAPI api(accountFor(hostile.url()));
            const std::optional<Error> error = errorOf(operation.run(api, scratch_.path()));
            ASSERT_TRUE(error) << operation.name << " " << status;
            EXPECT_EQ(apiErrorOf(*error), APIError::server) << operation.name << " " << status;
            // The redirect itself is reported: a 302 comes back as a server error with status 302.
            EXPECT_EQ(apiStatusOf(*error), status) << operation.name;
        }
    }
    // No request at all may arrive, which also rules out a leaked Authorization header without
    // looking at any headers.
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "a request followed a redirect";
}

TEST_F(HostileServerTest, DecodedAnswersAreCappedWithoutReadingTheRest) {
    struct Case {
        const char* name;
        HostileServer::Script script;
    };
    // The first script announces 100 MiB but sends only a few bytes and leaves the connection
    // open, so the length alone must be enough for a refusal. In the chunked script "10000" is
    // hexadecimal for 65536, the size of the chunk that follows.
    const QList<Case> cases = {
        {"announced too long",
         [](const HostileServer::Request&, QSslSocket* socket) {
             socket->write(HostileServer::head(200, {{"Content-Length", "104857600"}}) + "{\"items\":[");
         }},
        {"endless without length",
         [](const HostileServer::Request&, QSslSocket* socket) {
             streamForever(socket, HostileServer::head(200, {{"Connection", "close"}}) + "{\"items\":[");
         }},
        {"endless chunked",
         [](const HostileServer::Request&, QSslSocket* socket) {
             // One chunk of 64 KiB after another, never the last one.
             streamForever(socket, HostileServer::head(200, {{"Transfer-Encoding", "chunked"}}),
                           "10000\r\n" + QByteArray(64 * 1024, 'x') + "\r\n");
         }},
    };
    for (const Case& c : cases) {
        HostileServer hostile(c.script);
        KestruneAPI api(accountFor(hostile.url()));
        TransferLimits limits;
        // 1 << 20 is 1 MiB. The announced 104857600 bytes are a hundred times that, and the two
        // streams reach it after sixteen chunks of 64 KiB.
        limits.maxDecodedBody = 1 << 20;
        api.setLimits(limits);
        const std::optional<Error> error =
            errorOf(api.listFolder(QStringLiteral("Projekte"), QStringLiteral("a")));
        ASSERT_TRUE(error) << c.name;
        // The domain tells a refusal for size from a time-out or a dropped connection, which would
        // be network errors.
        EXPECT_TRUE(error->inDomain(ErrorDomain::kDecoding))
            << c.name << ": " << qPrintable(error->description());
    }
}

TEST_F(HostileServerTest, DownloadsAreBoundedByLengthOrListedSize) {
    struct Case {
        const char* name;
        HostileServer::Script script;
        // The size the folder listing gave for the file, passed to download(); nothing when it is
        // unknown.
        std::optional<qint64> expected;
        std::optional<qint64> code;  // Network code of the failure; nothing: success with "abc"
        // Where the connection of its own names the failure more exactly than Qt's HTTP layer.
        std::optional<qint64> directCode = std::nullopt;
    };
    const auto answer = [](QByteArray head, QByteArray body) {
        // Head and body are captured by value because the script runs after answer() has returned.
        return [head, body](const HostileServer::Request&, QSslSocket* socket) {
            socket->write(head + body);
            // Qt sends what is still queued before it closes, so the client gets all the bytes and
            // then the end of the connection. For bodies without a length that end is the only
            // mark of completeness.
            socket->disconnectFromHost();
        };
    };
    // The length in the answer comes first: with Content-Length 3 and a listed size of 1, "abc" is
    // accepted. Without a length the listed size is the bound, so "abcd" against 3 fails. With
    // neither, the body is refused, since a cut-off file could not be told from a whole one. A
    // gzip body is refused even when its length matches.
    const QList<Case> cases = {
        {"endless beyond the listed size",
         [](const HostileServer::Request&, QSslSocket* socket) {
             // The body never ends, so the download can fail only by noticing that more than the
             // 1000 listed bytes have come.
             streamForever(socket, HostileServer::head(200, {{"Connection", "close"}}));
         },
         1000, KestruneAPI::kBodyLongerThanExpected},
        {"listed size without length", answer(HostileServer::head(200, {{"Connection", "close"}}), "abc"), 3,
         std::nullopt},
        {"longer than listed without length",
         answer(HostileServer::head(200, {{"Connection", "close"}}), "abcd"), 3,
         KestruneAPI::kBodyLongerThanExpected},
        {"no length and no listed size", answer(HostileServer::head(200, {{"Connection", "close"}}), "abc"),
         std::nullopt, KestruneAPI::kBodyRefused},
        {"compression nobody asked for",
         answer(HostileServer::head(200, {{"Content-Length", "3"}, {"Content-Encoding", "gzip"}}), "abc"), 3,
         KestruneAPI::kBodyRefused},
        {"length wins over the listing", answer(HostileServer::head(200, {{"Content-Length", "3"}}), "abc"),
         1, std::nullopt},
        {"short of its length", answer(HostileServer::head(200, {{"Content-Length", "5"}}), "abc"), 5,
         QNetworkReply::RemoteHostClosedError},
        {"in chunks",
         answer(HostileServer::head(200, {{"Transfer-Encoding", "chunked"}}), "3\r\nabc\r\n0\r\n\r\n"), 3,
         std::nullopt},
        {"interim answer first",
         answer("HTTP/1.1 100 Continue\r\n\r\n" + HostileServer::head(200, {{"Content-Length", "3"}}), "abc"),
         3, std::nullopt},
        {"no HTTP answer", answer("SSH-2.0-OpenSSH_9.2\r\n\r\n", "abc"), 3,
         QNetworkReply::RemoteHostClosedError, QNetworkReply::ProtocolFailure},
        {"length split from its head",
         [](const HostileServer::Request&, QSslSocket* socket) {
             socket->write(HostileServer::head(200, {{"Content-Length", "3"}}) + "a");
             // Pushes the head and the first byte out now, so that they do not travel together
             // with the rest.
             socket->flush();
             // The client must keep the "a" that came with the head and go on reading for "bc".
             // With the socket as context, the call is dropped if the socket is gone by then.
             QTimer::singleShot(100, socket, [socket] {
                 socket->write("bc");
                 socket->disconnectFromHost();
             });
         },
         3, std::nullopt},
    };
    // Both ways a body can come: through the shared session, and on a connection of its own (large files).
    for (const bool direct : {false, true}) {
        for (const Case& c : cases) {
            const QByteArray name = QByteArray(c.name) + (direct ? " (own connection)" : "");
            // A successful case leaves its file behind. It would fail the leftovers check of the
            // next case, or pass for a download that wrote nothing.
            QFile::remove(target());
            HostileServer hostile(c.script);
            KestruneAPI api(accountFor(hostile.url()));
            TransferLimits limits;
            limits.directDownloadFrom = direct ? 0 : limits.directDownloadFrom;
            api.setLimits(limits);
            const std::optional<Error> error = errorOf(
                api.download(QStringLiteral("Projekte"), QStringLiteral("a.bin"), target(), c.expected));
            if (c.code) {
                // For the answer that is not HTTP, the shared session reports
                // RemoteHostClosedError and the separate connection ProtocolFailure. Cases without
                // a directCode expect the same code on both routes.
                const qint64 code = direct && c.directCode ? *c.directCode : *c.code;
                ASSERT_TRUE(error) << name.constData();
                EXPECT_TRUE(error->is(ErrorDomain::kNetwork, code))
                    << name.constData() << ": " << error->code() << " " << qPrintable(error->description());
                // A failed download may leave neither the target nor a partial file.
                EXPECT_TRUE(leftovers().isEmpty())
                    << name.constData() << ": " << qPrintable(leftovers().join(", "));
            } else {
                EXPECT_FALSE(error) << name.constData() << ": " << qPrintable(error->description());
                QFile file(target());
                ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.constData();
                // Comparing the content also shows that chunk sizes and the interim answer did not
                // end up in the file.
                EXPECT_EQ(file.readAll(), QByteArray("abc")) << name.constData();
            }
            // The client asked for the plain body, so lengths are the file's.
            EXPECT_EQ(hostile.requests().value(0).headers.value("accept-encoding"), QByteArray("identity"))
                << name.constData();
            // A connection of its own is used once (only the listed size tells the client to go that way).
            EXPECT_EQ(hostile.requests().value(0).headers.value("connection").toLower() == "close",
                      direct && c.expected.has_value())
                << name.constData();
        }
    }
}

TEST_F(HostileServerTest, TricklingTransfersEndAsTimeOuts) {
    HostileServer hostile([](const HostileServer::Request&, QSslSocket* socket) { trickle(socket); });
    TransferLimits limits;
    // At one byte every 50 ms about 6 bytes arrive in a 300 ms window, far below the 1024
    // required. Data keeps coming, so a time-out that waits for silence would not fire.
    limits.progressWindow = 300ms;
    limits.minimumProgress = 1024;
    // A listing, a download through the shared session, one on a connection of its own.
    for (const int kind : {0, 1, 2}) {
        KestruneAPI api(accountFor(hostile.url()));
        // The limits object is reused between rounds, so the threshold is set anew each time, to 0
        // only for the last kind.
        limits.directDownloadFrom = kind == 2 ? 0 : TransferLimits().directDownloadFrom;
        api.setLimits(limits);
        const auto started = std::chrono::steady_clock::now();
        const std::optional<Error> error =
            kind > 0 ? errorOf(api.download(QStringLiteral("P"), QStringLiteral("a"), target(), 100000))
                     : errorOf(api.listFolder(QStringLiteral("P"), QString()));
        ASSERT_TRUE(error) << kind;
        EXPECT_TRUE(error->is(ErrorDomain::kNetwork, QNetworkReply::TimeoutError))
            << kind << ": " << qPrintable(error->description());
        // 100 000 bytes at 20 per second would take well over an hour.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

// Uploads of large files write into a socket of their own: what the server answers, or does not, ends them
// as it ends every other request.
TEST_F(HostileServerTest, AnUploadOnItsOwnConnectionEndsWithWhatTheServerDid) {
    struct Case {
        const char* name;
        HostileServer::Script script;
        qint64 bytes;
        // A predicate instead of a code, because the 507 is an API error with a status while the
        // other cases are network errors.
        std::function<bool(const Error&)> expected;
    };
    const auto networkCode = [](QNetworkReply::NetworkError code) {
        // The code is captured by value, as the returned check outlives this call.
        return [code](const Error& error) { return error.is(ErrorDomain::kNetwork, code); };
    };
    // The 1000-byte bodies are small enough to be sent quickly, so those cases turn on how the
    // client waits for the answer. The refused one has 64 MiB (64 << 20), so the 507 can come
    // while the body is still being written, and it must be reported as the result, not as a
    // failed write.
    const QList<Case> cases = {
        {"never answers", [](const HostileServer::Request&, QSslSocket*) {}, 1000,
         networkCode(QNetworkReply::TimeoutError)},
        {"refuses at once",
         [](const HostileServer::Request&, QSslSocket* socket) {
             socket->write(HostileServer::head(507, {{"Content-Length", "0"}}));
         },
         64 << 20,
         [](const Error& error) {
             return apiErrorOf(error) == APIError::server && apiStatusOf(error) == 507;
         }},
        {"closes without an answer",
         [](const HostileServer::Request&, QSslSocket* socket) { socket->disconnectFromHost(); }, 1000,
         networkCode(QNetworkReply::RemoteHostClosedError)},
        {"answers with no HTTP",
         [](const HostileServer::Request&, QSslSocket* socket) { socket->write("SSH-2.0-OpenSSH\r\n\r\n"); },
         1000, networkCode(QNetworkReply::ProtocolFailure)},
    };
    for (const Case& c : cases) {
        const QString source = scratch_.filePath(QStringLiteral("quelle.bin"));
        {
            // Opening with WriteOnly empties the file of the previous case, and the block closes
            // it before the upload reads it.
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Sets the length without writing any data, which keeps the 64 MiB case quick.
            ASSERT_TRUE(file.resize(c.bytes));
        }
        HostileServer hostile(c.script);
        KestruneAPI api(accountFor(hostile.url()));
        TransferLimits limits;
        limits.directUploadFrom = 0;
        // Bounds the wait for the server that never answers; the test relies on it to end in a
        // time-out well within the 30 seconds allowed.
        limits.progressWindow = 300ms;
        api.setLimits(limits);
        const auto started = std::chrono::steady_clock::now();
        const std::optional<Error> error =
            errorOf(api.upload(QStringLiteral("P"), QStringLiteral("a.bin"), source, std::nullopt));
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(c.expected(*error)) << c.name << ": " << qPrintable(error->domainName()) << " "
                                        << error->code() << " " << qPrintable(error->description());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
        // Exactly one request also means that the client did not try again after the failure. The
        // check must be fatal, as the lines below read the first entry.
        ASSERT_EQ(hostile.requests().size(), 1) << c.name;
        EXPECT_EQ(hostile.requests().at(0).method, QByteArray("PUT")) << c.name;
        // The upload announces the full file size up front, even when the server refuses it.
        EXPECT_EQ(hostile.requests().at(0).headers.value("content-length"), QByteArray::number(c.bytes))
            << c.name;
        // The credentials go out with the first request, without waiting for a 401.
        EXPECT_TRUE(hostile.requests().at(0).headers.value("authorization").startsWith("Basic ")) << c.name;
    }
}

TEST_F(HostileServerTest, ACertificateForAnotherHostIsACertificateError) {
    // The test certificate names localhost and 127.0.0.1 only.
    HostileServer hostile(
        [](const HostileServer::Request&, QSslSocket* socket) {
            // The answer is a valid empty JSON object, so nothing after the handshake is there to
            // cause the expected error.
            socket->write(HostileServer::head(200, {{"Content-Length", "2"}}) + "{}");
        },
        QStringLiteral("127.0.0.2"));
    // The client connects to the very address the server listens on, so the connection itself
    // works and only the name check can fail.
    KestruneAPI api(accountFor(hostile.url(QStringLiteral("127.0.0.2"))));
    std::optional<Error> error = errorOf(api.info());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::kNetwork, QNetworkReply::SslHandshakeFailedError));
    // The text shown to the user must name the certificate, not just a failed connection.
    EXPECT_TRUE(error->description().contains(QStringLiteral("Zertifikat")))
        << qPrintable(error->description());
    // The same for an upload on a connection of its own.
    TransferLimits limits;
    // The separate connection opens its own TLS socket, so the name check has to hold there as
    // well as in the shared session.
    limits.directUploadFrom = 0;
    api.setLimits(limits);
    const QString source = scratch_.filePath(QStringLiteral("quelle.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("geheim");
    }
    error = errorOf(api.upload(QStringLiteral("P"), QStringLiteral("a.bin"), source, std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::kNetwork, QNetworkReply::SslHandshakeFailedError))
        << qPrintable(error->description());
    // Checked after both attempts: the handshake failed before any HTTP was sent, so neither the
    // login nor the file's content reached the server.
    EXPECT_TRUE(hostile.requests().isEmpty());
}

}  // namespace
}  // namespace kestrune
