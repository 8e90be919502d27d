// The tunnel WebSocket against a server that breaks the protocol's framing rules in one way each.
#include "app/tunnels/detail/Relay.h"
#include "tests/tunnels/TunnelFixture.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrune::test {
namespace {

// Opcodes from 8 up are control frames: they may come between the fragments of a message but may
// not be fragmented themselves.
enum : quint8 { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9 };

// One frame as a server would send it (unmasked unless asked).
QByteArray frame(bool fin, quint8 opcode, const QByteArray& payload, bool masked = false) {
    QByteArray out;
    // The top bit marks the last fragment, so a complete binary frame starts with 0x82.
    out += char((fin ? 0x80 : 0) | opcode);
    const quint8 maskBit = masked ? 0x80 : 0;
    const qsizetype size = payload.size();
    // Sizes up to 125 fit into the second byte. 126 announces a 16-bit length and 127 a 64-bit
    // one, both with the high byte first: 300 becomes 126, 0x01, 0x2C.
    if (size < 126) {
        out += char(maskBit | size);
    } else if (size <= 0xFFFF) {
        out += char(maskBit | 126);
        out += char(size >> 8);
        out += char(size & 0xFF);
    } else {
        out += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += char((quint64(size) >> shift) & 0xFF);
        }
    }
    if (!masked) {
        return out + payload;
    }
    // The key travels in front of the payload, and the same XOR undoes it: 'H' (0x48) with 0x11 is
    // sent as 0x59.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (qsizetype i = 0; i < size; ++i) {
        out += char(payload[i] ^ mask[i % 4]);
    }
    return out;
}

// Answers the opening handshake; false when the request did not come.
bool acceptUpgrade(int fd) {
    QByteArray request;
    while (!request.contains("\r\n\r\n")) {
        // One byte at a time, so nothing after the blank line is consumed; frames sent right
        // behind the request are left for clientCloseCode().
        const QByteArray more = net::readUpTo(fd, 1, 10000);
        if (more.isEmpty()) {
            return false;
        }
        request += more;
    }
    // 19 is the length of the header name with its colon and space.
    const int at = request.indexOf("Sec-WebSocket-Key: ") + 19;
    const QByteArray key = request.mid(at, request.indexOf("\r\n", at) - at);
    // The WebSocket standard fixes this answer: the client's key and a constant text, hashed with
    // SHA-1 and written as base64. A client has to reject any other value.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
            .toBase64();
    return net::writeAll(fd,
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                             accept + "\r\n\r\n");
}

// Reads the client's (masked) frames until its close frame; its code, or -1 when the connection ended or
// went quiet without one.
int clientCloseCode(int fd) {
    for (;;) {
        const QByteArray head = net::readUpTo(fd, 2, 20000);
        if (head.size() < 2) {
            return -1;
        }
        const quint8 opcode = quint8(head[0]) & 0x0F;
        // Drops the mask bit. 126 and 127 are not sizes but say that 2 or 8 length bytes follow,
        // read high byte first: 0x01, 0x2C gives 300.
        qint64 length = quint8(head[1]) & 0x7F;
        if (length == 126 || length == 127) {
            const QByteArray extended = net::readUpTo(fd, length == 126 ? 2 : 8, 20000);
            length = 0;
            for (const char byte : extended) {
                length = (length << 8) | quint8(byte);
            }
        }
        const QByteArray mask = net::readUpTo(fd, 4, 20000);
        QByteArray payload = net::readUpTo(fd, length, 20000);
        // A short read means that the stream ended or the time ran out inside a frame.
        if (mask.size() < 4 || payload.size() < length) {
            return -1;
        }
        for (qsizetype i = 0; i < payload.size(); ++i) {
            payload[i] = char(payload[i] ^ mask[i % 4]);
        }
        // Other frames, such as the pong to a ping, are read and dropped. The code is the first
        // two payload bytes, 0x03 0xE8 being 1000; 1005 is the standard's number for a close frame
        // without a code.
        if (opcode == kClose) {
            return payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
        }
    }
}

TEST(TunnelFramingTest, AServerBreakingTheFramingRulesIsClosedWithTheMatchingCode) {
    // Each 3 MiB half is within the 4 MiB limit and only their sum exceeds it, while the other two
    // sizes sit exactly on the limit and one byte above.
    const QByteArray big(3 * 1024 * 1024, 'x');
    const QByteArray cap(4 * 1024 * 1024, 'z');
    const QByteArray overCap(4 * 1024 * 1024 + 1, 'y');
    struct Case {
        const char* what;
        QByteArray frames;
        QByteArray delivered;  // what the local client gets
        int closeCode;
    };
    // 1000 is a normal close, 1002 a protocol error and 1009 a message too big. Fragments before
    // the violation still reach the local client, hence "abc" or the first 3 MiB. Two first frames
    // give 1002 although they also add up to 6 MiB, because the second may not start a message
    // there at all.
    const Case cases[] = {
        {"fragments with a ping between them (allowed)",
         frame(false, kBinary, "Hal") + frame(true, kPing, "p") + frame(true, kContinuation, "lo") +
             frame(true, kClose, QByteArray("\x03\xE8", 2)),
         "Hallo", 1000},
        {"masked server frame", frame(true, kBinary, "Hallo", true), "", 1002},
        {"fragmented ping", frame(false, kPing, "p") + frame(true, kContinuation, "q"), "", 1002},
        {"new message inside an unfinished one", frame(false, kBinary, "abc") + frame(true, kBinary, "def"),
         "abc", 1002},
        {"continuation without a message", frame(true, kContinuation, "abc"), "", 1002},
        {"6 MiB as two first frames", frame(false, kBinary, big) + frame(true, kBinary, big), big, 1002},
        {"6 MiB across a continuation", frame(false, kBinary, big) + frame(true, kContinuation, big), big,
         1009},
        {"one frame of exactly 4 MiB (allowed)",
         frame(true, kBinary, cap) + frame(true, kClose, QByteArray("\x03\xE8", 2)), cap, 1000},
        {"one frame over 4 MiB", frame(true, kBinary, overCap), "", 1009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -2 means no result yet, distinct from the -1 of clientCloseCode().
        std::atomic<int> closeCode{-2};
        const QByteArray frames = c.frames;
        Target server([&closeCode, frames](int fd) {
            if (!acceptUpgrade(fd)) {
                return;
            }
            // Written beside the reading, so a client that stops reading cannot hold up its close frame.
            std::thread writer([fd, frames] { net::writeAll(fd, frames); });
            closeCode = clientCloseCode(fd);
            ::shutdown(fd, SHUT_RDWR);
            // The shutdown has to come first: it releases a writer still blocked on a client that
            // stopped reading, which join() would otherwise wait for.
            writer.join();
        });
        server.start();
        tunnels::detail::RelayHost host;
        // The relay gets one end, and the test plays the local client on the other.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        host.startWebSocket(pair[0],
                            QUrl(QStringLiteral("ws://127.0.0.1:%1/api/tunnel/x/1").arg(server.port())),
                            "Basic eDp5");
        const int fd = pair[1];
        bool ended = false;
        const QByteArray got = runBeside([fd, &ended] { return net::readToEnd(fd, 30000, &ended); });
        ::close(fd);
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.size(), c.delivered.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of payload; the size
        // check above tells how much arrived.
        EXPECT_TRUE(got == c.delivered);
        // The local stream can end before the server's thread has read the close frame, so the
        // code is waited for separately.
        EXPECT_TRUE(QTest::qWaitFor([&] { return closeCode != -2; }, 30000));
        EXPECT_EQ(closeCode.load(), c.closeCode);
    }
}

}  // namespace
}  // namespace kestrune::test
