// Requests whose body cannot be told apart from what follows it: nothing of them is done, the answer says
// why, and nothing after their header is read as a request.
#include "tests/server/ServerFixture.h"

#include <QSslSocket>

namespace kestrune::test {
namespace {

using RequestFramingTest = ServerFixture;

struct Exchange {
    QByteArray received;
    bool closedByServer = false;
};

// Writes `bytes` on a fresh TLS connection and reads until the server closes it, or until it has been
// quiet for a while (a connection it keeps open).
Exchange exchange(quint16 port, const QByteArray& bytes) {
    Exchange result;
    QSslSocket socket;
    socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
    if (!socket.waitForEncrypted(15000)) {
        return result;
    }
    socket.write(bytes);
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000)) {
        result.received += socket.readAll();
    }
    result.received += socket.readAll();
    result.closedByServer = socket.state() != QAbstractSocket::ConnectedState;
    return result;
}

TEST_F(RequestFramingTest, AmbiguousBodiesAreRefusedAndTheConnectionClosed) {
    writeFile("Projekte", "Ziel.txt", "bleibt");
    const QByteArray auth = "Authorization: " + basicAuth(TestServer::kUser, TestServer::kPassword) + "\r\n";
    // Read as the next request, this would list the user's tunnels.
    const QByteArray hidden = "GET /api/tunnels HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n";
    struct Case {
        QByteArray framing;  // header lines
        int status;
    } cases[] = {
        {"Transfer-Encoding: xchunked\r\n", 400},
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: identity\r\nContent-Length: " + QByteArray::number(hidden.size()) + "\r\n", 400},
        {"Content-Length: " + QByteArray::number(hidden.size()) + "\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
    };
    for (const QByteArray& target : {QByteArray("Ziel.txt"), QByteArray("neu.txt")}) {
        for (const Case& c : cases) {
            const QByteArray request = "PUT /api/files/Projekte/" + target +
                                       " HTTP/1.1\r\nHost: localhost\r\n" + auth + c.framing + "\r\n" +
                                       hidden;
            const Exchange e = exchange(server.port(), request);
            const QString what = QString::fromUtf8(target + ": " + c.framing.trimmed());
            EXPECT_TRUE(e.received.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + ' '))
                << qPrintable(what) << "\n"
                << e.received.left(200).constData();
            EXPECT_EQ(e.received.count("HTTP/1.1 "), 1)
                << qPrintable(what) << ": the body was run as a request";
            EXPECT_TRUE(e.closedByServer) << qPrintable(what);
            EXPECT_EQ(readFile("Projekte", "Ziel.txt"), "bleibt") << qPrintable(what);
            EXPECT_FALSE(exists("Projekte", "neu.txt")) << qPrintable(what);
        }
    }

    // A chunked body is read as one, and the connection serves the request after it.
    const QByteArray chunked = "PUT /api/files/Projekte/Ziel.txt HTTP/1.1\r\nHost: localhost\r\n" + auth +
                               "Transfer-Encoding: chunked\r\n\r\n3\r\nneu\r\n0\r\n\r\n";
    const QByteArray info = "GET /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const Exchange e = exchange(server.port(), chunked + info);
    EXPECT_TRUE(e.received.startsWith("HTTP/1.1 204 ")) << e.received.left(200).constData();
    EXPECT_EQ(e.received.count("HTTP/1.1 200 "), 1);
    EXPECT_EQ(readFile("Projekte", "Ziel.txt"), "neu");
}

}  // namespace
}  // namespace kestrune::test
