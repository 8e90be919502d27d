// The tunnel WebSocket: relaying both ways, half-close, refusals and the message cap.
#include "tests/server/ServerFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrune::test {
namespace {

// Main-thread only. A minimal WebSocket client over TLS that writes and reads frames itself, so a test can
// do what a library would not: send a close frame and keep reading.
class RawWebSocket {
public:
    struct Frame {
        int opcode = -1;  // -1: nothing arrived
        QByteArray payload;
        // Joins the first two payload bytes, high byte first: 0x03 0xE8 gives 1000. The casts
        // matter because a signed char holding 0xE8 would be negative and spoil the result. A
        // shorter payload gives -1.
        int closeCode() const {
            return payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : -1;
        }
    };

    // Returns the HTTP status of the opening handshake (101 on success).
    int open(quint16 port, const QByteArray& path, const QByteArray& authorization) {
        // Meant to be called once per object, since the answer is collected in a buffer that must
        // start out empty. Failing to connect, or getting no complete header, gives 0.
        socket_.connectToHostEncrypted(QStringLiteral("localhost"), port);
        if (!socket_.waitForEncrypted(15000)) {
            return 0;
        }
        socket_.write("GET " + path +
                      " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nAuthorization: " +
                      authorization + "\r\n\r\n");
        while (!buffer_.contains("\r\n\r\n") && socket_.waitForReadyRead(15000)) {
            buffer_ += socket_.readAll();
        }
        const int end = buffer_.indexOf("\r\n\r\n");
        if (end < 0) {
            return 0;
        }
        const QByteArray head = buffer_.left(end);
        // Frames can arrive together with the header, so only the header and its blank line are
        // removed and the rest stays for read().
        buffer_.remove(0, end + 4);
        // The key sent above is constant, so the accept value that belongs to it is constant too
        // and can be compared as text.
        if (head.startsWith("HTTP/1.1 101") && !head.contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) {
            return -1;  // wrong Sec-WebSocket-Accept
        }
        // In "HTTP/1.1 101" the three digits start at position 9.
        return head.mid(9, 3).toInt();
    }

    // Sends one frame. A message in parts starts with its real opcode and fin = false and goes on
    // with opcode 0, the last part having fin = true.
    void send(int opcode, const QByteArray& payload, bool fin = true) {
        QByteArray frame;
        frame += char((fin ? 0x80 : 0) | opcode);
        // The length takes one of three forms: below 126 it fits into the second byte, up to 65535
        // the marker 126 and two bytes follow, beyond that 127 and eight bytes. So 300 is sent as
        // 126, 0x01, 0x2C. The 0x80 in that byte says that the payload is masked.
        if (payload.size() < 126) {
            frame += char(0x80 | payload.size());
        } else if (payload.size() <= 0xFFFF) {
            frame += char(0x80 | 126);
            frame += char(payload.size() >> 8);
            frame += char(payload.size() & 0xFF);
        } else {
            frame += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame += char((quint64(payload.size()) >> shift) & 0xFF);
            }
        }
        // The protocol demands masking from clients. Any mask will do, and a fixed one keeps the
        // bytes the same in every run.
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        QByteArray masked = payload;
        for (int i = 0; i < masked.size(); ++i) {
            // The receiver applies the same XOR to get the original back, so the mask has to
            // restart at its first byte for each frame.
            masked[i] = char(masked[i] ^ mask[i % 4]);
        }
        socket_.write(frame + masked);
        socket_.flush();
    }

    // Announces a final binary message of the given length and sends none of it, which lets a test
    // see how the server reacts to the length alone.
    void sendHeaderOnly(quint64 length) {
        QByteArray frame;
        frame += char(0x82);
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += char((length >> shift) & 0xFF);
        }
        // The mask bit is set, so the header is complete only with four mask bytes.
        frame += QByteArray(4, '\0');
        socket_.write(frame);
        socket_.flush();
    }

    // A close payload begins with the code, high byte first: 1000 becomes 0x03 0xE8. The socket
    // stays open, so frames can still be read afterwards.
    void sendClose(int code) {
        QByteArray payload;
        payload.append(char(code >> 8));
        payload.append(char(code & 0xFF));
        send(8, payload);
    }

    // Takes one whole frame from the buffer. When too little arrives, the opcode stays -1 and the
    // buffer keeps what came, so a later call can carry on. The timeout applies to each wait for
    // data, not to the whole frame.
    Frame read(int timeoutMs = 15000) {
        Frame f;
        if (!fill(2, timeoutMs)) {
            return f;
        }
        // Drops the fin bit, so callers cannot tell a fragment from a whole message.
        const int opcode = quint8(buffer_[0]) & 0x0F;
        // Values up to 125 are the length itself; 126 and 127 only say that two or eight length
        // bytes follow. Frames from a server are not masked, so the payload starts right after
        // them.
        quint64 length = quint8(buffer_[1]) & 0x7F;
        int header = 2;
        if (length == 126) {
            if (!fill(4, timeoutMs)) {
                return f;
            }
            length = (quint8(buffer_[2]) << 8) | quint8(buffer_[3]);
            header = 4;
        } else if (length == 127) {
            if (!fill(10, timeoutMs)) {
                return f;
            }
            length = 0;
            for (int i = 2; i < 10; ++i) {
                length = (length << 8) | quint8(buffer_[i]);
            }
            header = 10;
        }
        if (!fill(header + qsizetype(length), timeoutMs)) {
            return f;
        }
        f.opcode = opcode;
        f.payload = buffer_.mid(header, qsizetype(length));
        // Several frames can arrive in one read; what follows this one has to stay for the next
        // call.
        buffer_.remove(0, header + qsizetype(length));
        return f;
    }

    // Reads binary frames until `size` bytes arrived or another kind of frame comes.
    QByteArray readBinary(qsizetype size) {
        QByteArray data;
        while (data.size() < size) {
            const Frame f = read();
            // The frame that ends the loop is used up and not returned. Binary frames are added
            // whole, so the result can also be longer than asked for.
            if (f.opcode != 2) {
                break;
            }
            data += f.payload;
        }
        return data;
    }

    // Waits for the connection itself to end, not for a close frame. Whatever still arrives is
    // kept in the buffer.
    bool closedByServer(int timeoutMs = 15000) {
        while (socket_.state() == QAbstractSocket::ConnectedState && socket_.waitForReadyRead(timeoutMs)) {
            buffer_ += socket_.readAll();
        }
        return socket_.state() != QAbstractSocket::ConnectedState;
    }

private:
    // Makes sure that at least n bytes are buffered, without removing any.
    bool fill(qsizetype n, int timeoutMs) {
        while (buffer_.size() < n) {
            if (!socket_.waitForReadyRead(timeoutMs)) {
                // A wait also fails when the server hangs up, possibly just after its last bytes,
                // so these are collected before giving up.
                buffer_ += socket_.readAll();
                if (buffer_.size() < n) {
                    qWarning() << "raw websocket:" << socket_.state() << socket_.errorString()
                               << buffer_.size();
                }
                return buffer_.size() >= n;
            }
            buffer_ += socket_.readAll();
        }
        return true;
    }

    QSslSocket socket_;
    // Bytes received but not yet used. After the handshake it begins at a frame boundary, which
    // read() relies on.
    QByteArray buffer_;
};

// Main-thread only. The internal host behind the tunnel: a TCP listener on loopback. Plain sockets, because
// the tests need to see a half-close (Qt's sockets treat end of stream as a full disconnect). Every wait
// keeps the Qt event loop turning, so Qt clients in the same test make progress.
class Target {
public:
    Target() {
        // Close-on-exec keeps the listener out of the server process launched later. An inherited
        // copy would hold the socket open there.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in the address is 0, so the system picks a free one and getsockname() writes it
        // back into addr.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // An ASSERT cannot be used in a constructor because it returns, so this only records
            // the failure.
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Target() {
        if (connection_ >= 0) {
            ::close(connection_);
        }
        ::close(listener_);
    }
    quint16 port() const { return port_; }

    // Takes one connection and keeps it; later calls return at once. read(), write() and
    // sawEndOfStream() call it first, so tests rarely need to.
    bool accept(int timeoutMs = 15000) {
        if (connection_ < 0 && wait(listener_, timeoutMs)) {
            connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return connection_ >= 0;
    }

    // Up to `size` bytes, fewer when the stream ends or nothing comes for a while.
    QByteArray read(qsizetype size) {
        QByteArray data;
        char buf[65536];
        // The size is checked before waiting, so a read that already has everything does not sit
        // out the timeout.
        while (accept() && data.size() < size && wait(connection_, 15000)) {
            // Asks for no more than is still wanted. With 6 of 10 bytes read the limit is 4, and
            // anything beyond stays in the socket for the next call.
            const ssize_t n =
                ::recv(connection_, buf, std::min<qsizetype>(sizeof buf, size - data.size()), 0);
            if (n <= 0) {
                break;
            }
            data.append(buf, n);
        }
        return data;
    }

    // Reads until the relay ends its sending side; true when that end of stream came. Data before it goes to
    // `rest`.
    bool sawEndOfStream(QByteArray* rest = nullptr) {
        char buf[65536];
        while (accept() && wait(connection_, 15000)) {
            const ssize_t n = ::recv(connection_, buf, sizeof buf, 0);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                // A reset connection counts as ended too; other errors and a timeout do not.
                return errno == ECONNRESET;
            }
            if (rest) {
                rest->append(buf, n);
            }
        }
        return false;
    }

    void write(const QByteArray& data) {
        ASSERT_TRUE(accept());
        qsizetype sent = 0;
        while (sent < data.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the peer into an error here, where the default signal would end
            // the whole test program.
            const ssize_t n = ::send(connection_, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            sent += n;
        }
    }

    // Ends only the sending direction; reading goes on. Needs a connection that an earlier read or
    // write has accepted.
    void shutdownSending() { ::shutdown(connection_, SHUT_WR); }

private:
    // Switches between Qt's events and a poll of 5 ms until the time is up. A blocking poll would
    // starve a Qt client in this thread whose data is being waited for. Hang-ups and errors also
    // count as ready, and the recv() that follows reports them.
    static bool wait(int fd, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                return true;
            }
        }
        return false;
    }

    int listener_ = -1;
    int connection_ = -1;
    quint16 port_ = 0;
};

// Has its own fixture because the tunnels must be configured before the server starts. The target
// is declared before the server, so its port is known in SetUp and it outlives the server on the
// way down.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Anna's "intranet" allows the real port and port 1, where the tests expect nobody to
        // listen. One target has no address, and one belongs to bernd but leads to the same port,
        // so a wrongly granted tunnel would really connect.
        server.config()["tunnels"] = QJsonObject{
            {"anna",
             QJsonArray{
                 QJsonObject{{"name", "intranet"},
                             {"host", "intranet.halvorn.local"},
                             {"address", "127.0.0.1"},
                             {"ports", QJsonArray{target.port(), 1}}},
                 QJsonObject{{"name", "ohne adresse"}, {"host", "x.local"}, {"ports", QJsonArray{22}}}}},
            {"bernd", QJsonArray{QJsonObject{{"name", "bernds"},
                                             {"host", "b.local"},
                                             {"address", "127.0.0.1"},
                                             {"ports", QJsonArray{target.port()}}}}},
        };
        server.start();
    }

    QByteArray path() const { return "/api/tunnel/intranet/" + QByteArray::number(target.port()); }
    static QByteArray anna() { return basicAuth(TestServer::kUser, TestServer::kPassword); }

    Target target;
    TestServer server;
};

TEST_F(TunnelTest, RelaysBytesBothWaysAndIgnoresText) {
    RawWebSocket ws;
    ASSERT_EQ(ws.open(server.port(), path(), anna()), 101);
    ws.send(1, "Text wird nicht weitergegeben");
    ws.send(2, "Hallo ");
    ws.send(2, "Ziel");
    // Two messages come out as one stream of 6 + 4 bytes. Had the text been passed on, it would
    // stand first and these ten bytes would differ.
    EXPECT_EQ(target.read(10), "Hallo Ziel");

    QByteArray large(300000, '\0');
    for (int i = 0; i < large.size(); ++i) {
        // 251 shares no factor with the usual buffer sizes, so a lost or repeated block of, say,
        // 65536 bytes shifts the pattern and is noticed.
        large[i] = char(i % 251);
    }
    target.write("Antwort" + large);
    EXPECT_EQ(ws.readBinary(7 + large.size()), "Antwort" + large);

    // A message in fragments arrives whole; a ping is answered between them.
    ws.send(2, "Teil 1, ", false);
    // Control frames may come between the parts of a message. The answer is opcode 10 with the
    // same payload, and it must not end up in the target's 8 + 6 bytes.
    ws.send(9, "ping?");
    ws.send(0, "Teil 2", true);
    const RawWebSocket::Frame pong = ws.read();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "ping?");
    EXPECT_EQ(target.read(14), "Teil 1, Teil 2");
}

TEST_F(TunnelTest, AfterTheClientClosesTheTargetsAnswerStillArrives) {
    RawWebSocket ws;
    ASSERT_EQ(ws.open(server.port(), path(), anna()), 101);
    ws.send(2, "Anfrage");
    // The close frame ends only the client's direction. The server has to pass it on as an end of
    // stream and still keep the way back open.
    ws.sendClose(1000);
    QByteArray received;
    EXPECT_TRUE(target.sawEndOfStream(&received)) << "the target's receiving side ends";
    EXPECT_EQ(received, "Anfrage");

    target.write("spaete Antwort");
    // With both directions ended, the server sends its own close frame and then hangs up.
    target.shutdownSending();
    EXPECT_EQ(ws.readBinary(14), "spaete Antwort");
    const RawWebSocket::Frame close = ws.read();
    EXPECT_EQ(close.opcode, 8);
    EXPECT_EQ(close.closeCode(), 1000);
    EXPECT_TRUE(ws.closedByServer());
}

TEST_F(TunnelTest, TheTargetClosingEndsTheWebSocket) {
    RawWebSocket ws;
    ASSERT_EQ(ws.open(server.port(), path(), anna()), 101);
    ws.send(2, "x");
    // Shows that the tunnel is up in this direction before the target starts to end it.
    EXPECT_EQ(target.read(1), "x");
    target.write("Ende");
    target.shutdownSending();
    EXPECT_EQ(ws.readBinary(4), "Ende");
    const RawWebSocket::Frame close = ws.read();
    EXPECT_EQ(close.opcode, 8);
    EXPECT_EQ(close.closeCode(), 1000);
    // This time the server closed first, so the client's answer completes the closing handshake
    // before the connection is expected to end.
    ws.sendClose(1000);
    EXPECT_TRUE(ws.closedByServer());
}

TEST_F(TunnelTest, AQtClientClosingEndsTheTargetsStream) {
    QWebSocket ws;
    QNetworkRequest request(
        QUrl(QStringLiteral("wss://localhost:%1").arg(server.port()) + QString::fromUtf8(path())));
    request.setRawHeader("Authorization", anna());
    QEventLoop loop;
    // The loop ends on success, on failure or when the time is up; the state checked afterwards
    // tells which it was.
    QObject::connect(&ws, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    ws.open(request);
    loop.exec();
    ASSERT_EQ(ws.state(), QAbstractSocket::ConnectedState) << ws.errorString().toStdString();

    QByteArray fromServer;
    QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [&](const QByteArray& m) { fromServer += m; });
    ws.sendBinaryMessage("von Qt");
    // Waiting here also runs the event loop that the QWebSocket in this thread needs to send its
    // message.
    EXPECT_EQ(target.read(6), "von Qt");
    target.write("an Qt");
    QEventLoop wait;
    QObject::connect(&ws, &QWebSocket::binaryMessageReceived, &wait, &QEventLoop::quit);
    QTimer::singleShot(15000, &wait, &QEventLoop::quit);
    // The answer may have arrived already, and then waiting for another message would last until
    // the timeout. The handler that stores the data was connected first, so it has run when the
    // loop quits.
    if (fromServer.isEmpty()) {
        wait.exec();
    }
    EXPECT_EQ(fromServer, "an Qt");

    ws.close(QWebSocketProtocol::CloseCodeNormal);
    // The closing handshake goes on while this waits, because the wait processes Qt's events.
    EXPECT_TRUE(target.sawEndOfStream());
}

// Refusals differ by reason: 401 for the login, 404 for a target that the user does not have, 403
// for a port not allowed on it, 502 when the target cannot be reached. Another user's target gets
// the same 404 as an unknown name, so the answer does not reveal that it exists.
TEST_F(TunnelTest, RefusesWhatTheUserMayNotReach) {
    struct Case {
        const char* what;
        QByteArray path;
        QByteArray authorization;
        int status;
    } cases[] = {
        {"wrong password", path(), basicAuth("anna", "falsch"), 401},
        {"unlisted target", "/api/tunnel/andere/" + QByteArray::number(target.port()), anna(), 404},
        {"another user's target", "/api/tunnel/bernds/" + QByteArray::number(target.port()), anna(), 404},
        {"unlisted port", "/api/tunnel/intranet/" + QByteArray::number(target.port() + 1), anna(), 403},
        {"port that is not a number", "/api/tunnel/intranet/80a", anna(), 403},
        {"target without address", "/api/tunnel/ohne%20adresse/22", anna(), 502},
        {"listed but closed port", "/api/tunnel/intranet/1", anna(), 502},
    };
    for (const auto& c : cases) {
        RawWebSocket ws;
        EXPECT_EQ(ws.open(server.port(), c.path, c.authorization), c.status) << c.what;
    }
    // A short wait is enough and keeps the test quick, since a connection that is not expected
    // would otherwise be waited for over the full default of 15 seconds.
    EXPECT_FALSE(target.accept(300)) << "no connection reached the target";
}

TEST_F(TunnelTest, MessagesOverFourMebibytesEndTheTunnel) {
    RawWebSocket ws;
    ASSERT_EQ(ws.open(server.port(), path(), anna()), 101);
    // Two halves of 2097152 bytes make 4194304. Sent as two fragments, they show that the cap
    // applies to the joined message and that the limit itself is still allowed.
    const QByteArray half(2 << 20, 'a');
    ws.send(2, half, false);
    ws.send(0, half, true);  // exactly 4 MiB: still fine
    EXPECT_EQ(target.read(4 << 20).size(), 4 << 20);

    // Announces 4194305 bytes, one too many. None of them is sent, so the server has to decide
    // from the header and cannot wait for the payload.
    ws.sendHeaderOnly((4u << 20) + 1);
    const RawWebSocket::Frame close = ws.read();
    EXPECT_EQ(close.opcode, 8);
    // 1009 is the protocol's code for a message that is too big.
    EXPECT_EQ(close.closeCode(), 1009);
    EXPECT_TRUE(ws.closedByServer());
    EXPECT_TRUE(target.sawEndOfStream());
}

}  // namespace
}  // namespace kestrune::test
