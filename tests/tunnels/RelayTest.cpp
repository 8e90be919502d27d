// Connections through real listeners and both relays, against the reference server's tunnel WebSocket and
// real clients (curl, nc).
#include "access/KestruneAPI.h"
#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/TunnelService.h"
#include "app/tunnels/detail/StreamSocket.h"
#include "platform/log/Log.h"
#include "tests/support/Await.h"
#include "tests/support/TestServer.h"
#include "tests/tunnels/TunnelFixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

using tunnels::TunnelService;
using tunnels::TunnelServiceOptions;

const QString kHost = QStringLiteral("intranet.halvorn.local");

// A pattern whose every position is distinguishable, so lost, doubled or reordered bytes show.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2166136261u ^ quint32(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

class RelayTest : public ::testing::Test {
protected:
    explicit RelayTest(Target::Handler handler = Target::echo()) : target(std::move(handler)) {}

    void SetUp() override {
        server.config()["tunnels"] =
            QJsonObject{{QString::fromLatin1(TestServer::kUser),
                         QJsonArray{QJsonObject{{"name", "intranet"},
                                                {"host", kHost},
                                                {"address", "127.0.0.1"},
                                                {"ports", QJsonArray{target.port()}}}}}};
        server.start();
        account = Account{server.url(), QString::fromLatin1(TestServer::kUser),
                          QString::fromLatin1(TestServer::kPassword), std::nullopt};
        tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
        service = std::make_unique<TunnelService>(options);
        await(service->refresh(account));
        ASSERT_EQ(service->listenerKeys(), QStringList{QStringLiteral("intranet:%1").arg(target.port())});
    }

    QByteArray address() const { return tunnels::loopbackAddress(kHost).toLatin1(); }
    int tunnelRequests() { return server.requestCount(QStringLiteral("GET /api/tunnel/")); }

    // One connection while the target refuses: the probe answers "not direct" for the cache's lifetime, and
    // the relay through the server fails as well, so the client sees the connection end.
    void primeUnreachable() {
        const QByteArray a = address();
        const quint16 p = target.port();
        const bool ended = runBeside([a, p] {
            const int fd = net::connectTo(a.constData(), p);
            bool end = false;
            net::readToEnd(fd, 20000, &end);
            ::close(fd);
            return end;
        });
        ASSERT_TRUE(ended);
    }

    std::pair<int, QByteArray> curl() {
        return runProgram(
            QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20"),
             QStringLiteral("http://%1:%2/").arg(QString::fromLatin1(address())).arg(target.port())});
    }

    Target target;
    TestServer server;
    FakeHelper helper;
    ManualClock clock{1'800'000'000.0};
    QTemporaryDir dir;
    Account account;
    std::unique_ptr<TunnelService> service;
};

class HttpRelayTest : public RelayTest {
protected:
    HttpRelayTest() : RelayTest(Target::http("Hallo aus dem Intranet")) {}
};

TEST_F(HttpRelayTest, CurlGoesThroughTheServerUntilTheTargetAnswersDirectly) {
    // Unreachable from here and for the server: the probe fails and so does the tunnel.
    const auto refused = curl();
    EXPECT_NE(refused.first, 0);
    EXPECT_EQ(tunnelRequests(), 1);

    // The target comes up, but the cached answer holds: the bytes go through the server.
    target.start();
    const auto relayed = curl();
    EXPECT_EQ(relayed.first, 0);
    EXPECT_EQ(relayed.second, "Hallo aus dem Intranet");
    EXPECT_EQ(tunnelRequests(), 2);

    // After the cache's lifetime a new probe finds the target: straight to it, the server sees nothing.
    clock.advance(61);
    const auto direct = curl();
    EXPECT_EQ(direct.first, 0);
    EXPECT_EQ(direct.second, "Hallo aus dem Intranet");
    EXPECT_EQ(tunnelRequests(), 2);
    ASSERT_TRUE(service->direct().count(QStringLiteral("intranet")));
    EXPECT_TRUE(service->direct().at(QStringLiteral("intranet")).reachable);
}

class HalfCloseRelayTest : public RelayTest {
protected:
    HalfCloseRelayTest() : RelayTest(Target::answerAfterEnd(std::chrono::milliseconds(300))) {}
};

TEST_F(HalfCloseRelayTest, AClientThatEndsItsSendingSideGetsTheWholeAnswer) {
    struct Case {
        const char* path;
        bool throughServer;
    };
    for (const Case c : {Case{"websocket", true}, Case{"direct", false}}) {
        SCOPED_TRACE(c.path);
        if (c.throughServer) {
            primeUnreachable();
            target.start();
        } else {
            clock.advance(61);
        }
        const int before = tunnelRequests();
        // nc -N ends its sending side when its input ends, then prints what comes back until the end.
        const auto result =
            runProgram(QStringLiteral("nc"),
                       {QStringLiteral("-N"), QString::fromLatin1(address()), QString::number(target.port())},
                       "Anfrage");
        EXPECT_EQ(result.second, "Antwort auf: Anfrage");

        // A large request and a large answer with slow readers at both ends: the bytes queue in the relay in
        // both directions when each side ends its stream, and each end must still arrive after them.
        const QByteArray request = pattern(8 * 1024 * 1024, 7);
        const QByteArray a = address();
        const quint16 p = target.port();
        bool ended = false;
        const QByteArray answer = runBeside([a, p, &request, &ended] {
            const int fd = net::connectTo(a.constData(), p);
            net::writeAll(fd, request);
            ::shutdown(fd, SHUT_WR);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            QByteArray got = net::readToEnd(fd, 20000, &ended);
            ::close(fd);
            return got;
        });
        EXPECT_TRUE(ended) << "the end of the answer did not arrive";
        EXPECT_EQ(answer.size(), request.size() + 13);
        EXPECT_TRUE(answer == "Antwort auf: " + request);
        EXPECT_EQ(tunnelRequests() - before, c.throughServer ? 2 : 0);
    }
}

// The end of a stream goes out after the bytes still queued for it, not before and not never.
TEST(StreamSocketTest, EndsItsSendingSideAfterWhatIsQueued) {
    struct Case {
        const char* what;
        qsizetype bytes;
        bool queued;  // more than the kernel takes at once
    };
    const Case cases[] = {{"nothing queued", 5, false}, {"bytes queued", 8 * 1024 * 1024, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const QByteArray bytes = pattern(c.bytes, 3);
        tunnels::detail::StreamSocket socket(pair[0]);
        ASSERT_TRUE(socket.write(bytes));
        EXPECT_EQ(socket.bytesToWrite() > 0, c.queued);
        socket.shutdownWrite();
        bool ended = false;
        const int fd = pair[1];
        const QByteArray got = runBeside([fd, &ended] { return net::readToEnd(fd, 10000, &ended); });
        EXPECT_TRUE(ended);
        EXPECT_TRUE(got == bytes) << "got " << got.size() << " bytes";
        ::close(fd);
    }
}

TEST_F(RelayTest, TwoHundredConcurrentConnectionsCarryTheirBytesIntact) {
    struct Case {
        const char* path;
        bool throughServer;
    };
    for (const Case c : {Case{"websocket", true}, Case{"direct", false}}) {
        SCOPED_TRACE(c.path);
        if (c.throughServer) {
            primeUnreachable();
            target.start();
        } else {
            clock.advance(61);
        }
        const QByteArray a = address();
        const quint16 p = target.port();
        const int intact = runBeside(
            [a, p] {
                constexpr int kConnections = 200;
                constexpr qsizetype kBytes = 96 * 1024;
                std::vector<int> fds;
                for (int i = 0; i < kConnections; ++i) {
                    fds.push_back(net::connectTo(a.constData(), p));
                }
                for (int i = 0; i < kConnections; ++i) {
                    net::writeAll(fds[size_t(i)], pattern(kBytes, i));
                }
                int good = 0;
                for (int i = 0; i < kConnections; ++i) {
                    good += net::readUpTo(fds[size_t(i)], kBytes, 60000) == pattern(kBytes, i) ? 1 : 0;
                    ::close(fds[size_t(i)]);
                }
                return good;
            },
            180000);
        EXPECT_EQ(intact, 200);
    }
}

// ---- who may use a listener ----

class ListenerAccessTest : public RelayTest {
protected:
    void SetUp() override {
        log::setSink([this](log::Level, const QString& line) {
            QMutexLocker lock(&logMutex);
            logLines << line;
        });
        RelayTest::SetUp();
    }
    void TearDown() override { log::setSink({}); }
    QStringList logged() {
        QMutexLocker lock(&logMutex);
        return logLines;
    }
    otheruser::Exchange exchangeAs(uid_t uid, const QByteArray& request) {
        const QByteArray a = address();
        const quint16 p = target.port();
        return runBeside([=] { return otheruser::exchangeAs(uid, a.constData(), p, request); });
    }

    QMutex logMutex;
    QStringList logLines;
};

TEST_F(ListenerAccessTest, OnlyTheUsersOwnProgramsGetThroughTheListener) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    target.start();
    struct Case {
        const char* who;
        uid_t uid;
        bool served;
    };
    const Case cases[] = {
        {"another local user", otheruser::kNobody, false},
        {"the user", ::geteuid(), true},
    };
    int reachedTarget = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const otheruser::Exchange got = exchangeAs(c.uid, "Geheimnis bitte");
        ASSERT_TRUE(got.connected);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.answer, c.served ? QByteArray("Geheimnis bitte") : QByteArray());
        reachedTarget += c.served ? 1 : 0;
        // Nothing of a refused connection reaches the internal host (the probe of the first one does).
        EXPECT_TRUE(QTest::qWaitFor([&] { return service->liveRelays() == 0; }, 10000));
    }
    EXPECT_EQ(target.accepted(), reachedTarget + 1);
    const QString refusal = QStringLiteral("Verbindung von Benutzer %1 abgewiesen").arg(otheruser::kNobody);
    EXPECT_EQ(logged().filter(refusal).size(), 1) << logged().join(u'\n').toStdString();
}

TEST_F(ListenerAccessTest, AListenerRelaysAtMostItsLimitAtOnce) {
    // The same service with a limit of two.
    tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
    options.maxRelaysPerListener = 2;
    service.reset();
    service = std::make_unique<TunnelService>(options);
    await(service->refresh(account));
    target.start();
    const QByteArray a = address();
    const quint16 p = target.port();
    // Two held open (each has echoed, so its relay runs), a third refused, a fourth taken once one ended.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        const int fd = net::connectTo(a.constData(), p);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        EXPECT_EQ(runBeside([fd] {
                      net::writeAll(fd, "eins");
                      return net::readUpTo(fd, 4, 20000);
                  }),
                  "eins");
    }
    const auto oneMore = [a, p] {
        const int fd = net::connectTo(a.constData(), p);
        net::writeAll(fd, "drei");
        QByteArray got = net::readUpTo(fd, 4, 20000);
        // Closed by the other side (end of stream, or a reset already reported) rather than still open.
        char byte;
        const bool ended = got.isEmpty() && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        ::close(fd);
        return std::make_pair(got, ended);
    };
    const auto refused = runBeside(oneMore);
    EXPECT_TRUE(refused.first.isEmpty());
    EXPECT_TRUE(refused.second) << "the refused connection is closed";
    EXPECT_EQ(logged().filter(QStringLiteral("schon 2 Verbindungen offen")).size(), 1);

    ::close(held.back());
    held.pop_back();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->liveRelays() == 1; }, 20000));
    EXPECT_EQ(runBeside(oneMore).first, "drei");
    for (const int fd : held) {
        ::close(fd);
    }
}

// A listener that fails (here: its socket stops listening under it, and accepting fails) is logged and
// dropped, and the next pass opens a new one for its key.
TEST_F(ListenerAccessTest, AFailedListenerIsReplacedByTheNextPass) {
    const QString key = QStringLiteral("intranet:%1").arg(target.port());
    // The listener's socket, found among this process's descriptors by its address.
    int listening = -1;
    for (int fd = 3; fd < 4096 && listening < 0; ++fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
            ntohs(sa.sin_port) == target.port() && ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) &&
            address() == text) {
            listening = fd;
        }
    }
    ASSERT_GE(listening, 0);
    ::shutdown(listening, SHUT_RD);
    EXPECT_TRUE(QTest::qWaitFor([&] { return service->listenerKeys().isEmpty(); }, 10000));
    EXPECT_EQ(logged().filter(QStringLiteral("Lauscher %1: ").arg(key)).size(), 1)
        << logged().join(u'\n').toStdString();

    await(service->refresh(account));
    EXPECT_EQ(service->listenerKeys(), QStringList{key});
}

// ---- the WebSocket relay on its own, against the reference server ----

class WebSocketRelayTest : public RelayTest {
protected:
    explicit WebSocketRelayTest(Target::Handler handler = Target::echo()) : RelayTest(std::move(handler)) {}

    // A connected pair: one end goes to a relay, the test keeps the other.
    int startRelay(const QByteArray& authorization, tunnels::detail::RelayOptions options = {}) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        host = std::make_unique<tunnels::detail::RelayHost>(options);
        const std::optional<QUrl> url =
            TunnelService::tunnelUrl(account, QStringLiteral("intranet"), target.port());
        host->startWebSocket(pair[0], *url, authorization);
        local = pair[1];
        return local;
    }
    QByteArray goodAuthorization() const { return KestruneAPI(account).basicAuthorization(); }
    void TearDown() override {
        if (local >= 0) {
            ::close(local);
        }
        host.reset();
    }

    std::unique_ptr<tunnels::detail::RelayHost> host;
    int local = -1;
};

TEST_F(WebSocketRelayTest, AWrongPasswordClosesTheLocalConnection) {
    target.start();
    const Account wrong{account.server, account.username, QStringLiteral("falsch"), std::nullopt};
    const int fd = startRelay(KestruneAPI(wrong).basicAuthorization());
    bool ended = false;
    const QByteArray got = runBeside([fd, &ended] { return net::readToEnd(fd, 20000, &ended); });
    EXPECT_TRUE(got.isEmpty());
    EXPECT_TRUE(ended);
    EXPECT_EQ(target.accepted(), 0);
}

class ClosingTargetTest : public WebSocketRelayTest {
protected:
    ClosingTargetTest()
        : WebSocketRelayTest([](int fd) {
              net::readUpTo(fd, 5, 20000);
              net::writeAll(fd, "Ende");
          }) {}
};

TEST_F(ClosingTargetTest, TheServerClosingEndsTheLocalStream) {
    target.start();
    const int fd = startRelay(goodAuthorization());
    bool ended = false;
    const QByteArray got = runBeside([fd, &ended] {
        net::writeAll(fd, "Hallo");
        return net::readToEnd(fd, 20000, &ended);
    });
    EXPECT_EQ(got, "Ende");
    EXPECT_TRUE(ended);
    // The relay waits for the client to end too, so that closing never resets what it still reads.
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->liveRelays() == 0; }, 5000));
}

TEST_F(ClosingTargetTest, TheInternalHostClosingEndsTheLocalStreamOfADirectRelay) {
    target.start();
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    host = std::make_unique<tunnels::detail::RelayHost>();
    host->startDirect(pair[0], QStringLiteral("127.0.0.1"), target.port());
    local = pair[1];
    bool ended = false;
    const QByteArray got = runBeside([fd = local, &ended] {
        net::writeAll(fd, "Hallo");
        return net::readToEnd(fd, 20000, &ended);
    });
    EXPECT_EQ(got, "Ende");
    EXPECT_TRUE(ended);
    ::shutdown(local, SHUT_WR);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->liveRelays() == 0; }, 5000));
}

std::atomic<qint64> gSent{0};

// 256 MiB made of 16 distinct 64 KiB blocks in turn.
QByteArray floodBlock(qint64 index) {
    static const QList<QByteArray> blocks = [] {
        QList<QByteArray> list;
        for (int i = 0; i < 16; ++i) {
            list << pattern(65536, i);
        }
        return list;
    }();
    return blocks[index % 16];
}

class FloodingTargetTest : public WebSocketRelayTest {
protected:
    FloodingTargetTest()
        : WebSocketRelayTest([](int fd) {
              for (qint64 i = 0; i < 4096; ++i) {
                  if (!net::writeAll(fd, floodBlock(i))) {
                      return;
                  }
                  gSent += 65536;
              }
          }) {}
};

TEST_F(FloodingTargetTest, ASlowLocalReaderHoldsBackTheServerInsteadOfFillingMemory) {
    gSent = 0;
    target.start();
    const int fd = startRelay(goodAuthorization());
    // Nobody reads for a while: what the target got rid of is what buffers along the way hold.
    QTest::qWait(3000);
    const qint64 parked = gSent.load();
    EXPECT_GT(parked, 0);
    EXPECT_LT(parked, 64 * 1024 * 1024) << "the relay kept reading although its client did not";
    const QByteArray first = runBeside([fd] { return net::readUpTo(fd, 4 * 1024 * 1024, 20000); });
    QByteArray expected;
    for (int i = 0; i < 64; ++i) {
        expected += floodBlock(i);
    }
    EXPECT_TRUE(first == expected) << "got " << first.size() << " bytes";
}

TEST_F(WebSocketRelayTest, PingsKeepAnIdleRelayAliveWhileTheServerAnswers) {
    target.start();
    tunnels::detail::RelayOptions options;
    options.pingInterval = std::chrono::milliseconds(150);
    const int fd = startRelay(goodAuthorization(), options);
    QTest::qWait(1500);
    const QByteArray got = runBeside([fd] {
        net::writeAll(fd, "noch da?");
        return net::readUpTo(fd, 8, 20000);
    });
    EXPECT_EQ(got, "noch da?");
}

// ---- a peer of our own: a Qt WebSocket server over plain HTTP ----

class QtPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
        QObject::connect(&peer, &QWebSocketServer::newConnection, [this] {
            QWebSocket* ws = peer.nextPendingConnection();
            requestPath = ws->requestUrl().path(QUrl::FullyEncoded);
            authorization = ws->request().rawHeader("Authorization");
            userAgent = ws->request().rawHeader("User-Agent");
            QObject::connect(ws, &QWebSocket::binaryMessageReceived,
                             [this](const QByteArray& m) { received += m; });
            QObject::connect(ws, &QWebSocket::disconnected, [this, ws] {
                closeCode = ws->closeCode();
                ws->deleteLater();
            });
            ws->sendTextMessage(QStringLiteral("bitte ignorieren"));
            ws->sendBinaryMessage("Hallo");
        });
    }

    QWebSocketServer peer{QStringLiteral("peer"), QWebSocketServer::NonSecureMode};
    QString requestPath;
    QByteArray authorization, userAgent, received;
    int closeCode = -1;
};

TEST_F(QtPeerTest, TextIsIgnoredAndTheLocalEndClosesWithNormalClosure) {
    const Account account{QStringLiteral("http://127.0.0.1:%1").arg(peer.serverPort()),
                          QStringLiteral("anna"), QStringLiteral("pw"), std::nullopt};
    const std::optional<QUrl> url = TunnelService::tunnelUrl(account, QStringLiteral("mit leer"), 3389);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), QLatin1String("ws"));
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    tunnels::detail::RelayHost host;
    host.startWebSocket(pair[0], *url, KestruneAPI(account).basicAuthorization());
    const int fd = pair[1];
    const QByteArray got = runBeside([fd] {
        const QByteArray first = net::readUpTo(fd, 5, 20000);
        net::writeAll(fd, "Tschüss");
        ::shutdown(fd, SHUT_WR);
        return first;
    });
    EXPECT_EQ(got, "Hallo");
    EXPECT_TRUE(QTest::qWaitFor([&] { return closeCode != -1; }, 10000));
    EXPECT_EQ(closeCode, QWebSocketProtocol::CloseCodeNormal);
    EXPECT_EQ(received, QByteArray("Tschüss"));
    EXPECT_EQ(requestPath, QLatin1String("/api/tunnel/mit%20leer/3389"));
    EXPECT_EQ(authorization, "Basic " + QByteArray("anna:pw").toBase64());
    EXPECT_TRUE(userAgent.isEmpty());
    ::close(fd);
}

TEST_F(QtPeerTest, ALocalClientThatCannotTakeTheBytesClosesWithGoingAway) {
    const Account account{QStringLiteral("http://127.0.0.1:%1").arg(peer.serverPort()),
                          QStringLiteral("anna"), QStringLiteral("pw"), std::nullopt};
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    // The client stops receiving but keeps its sending side: writing to it fails, reading from it does not
    // end, so only the failed write can close the tunnel.
    ::shutdown(pair[1], SHUT_RD);
    tunnels::detail::RelayHost host;
    host.startWebSocket(pair[0], *TunnelService::tunnelUrl(account, QStringLiteral("srv"), 3389),
                        KestruneAPI(account).basicAuthorization());
    EXPECT_TRUE(QTest::qWaitFor([&] { return closeCode != -1; }, 10000));
    EXPECT_EQ(closeCode, QWebSocketProtocol::CloseCodeGoingAway);
    ::close(pair[1]);
}

// A server that completes the opening handshake and then says nothing, not even a pong.
TEST(SilentPeerTest, TwoUnansweredPingsEndTheRelay) {
    Target silent([](int fd) {
        QByteArray request;
        while (!request.contains("\r\n\r\n")) {
            const QByteArray more = net::readUpTo(fd, 1, 10000);
            if (more.isEmpty()) {
                return;
            }
            request += more;
        }
        const int at = request.indexOf("Sec-WebSocket-Key: ") + 19;
        const QByteArray key = request.mid(at, request.indexOf("\r\n", at) - at);
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        net::writeAll(fd,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                          accept + "\r\n\r\n");
        bool ended = false;
        net::readToEnd(fd, 10000, &ended);
    });
    silent.start();
    tunnels::detail::RelayOptions options;
    options.pingInterval = std::chrono::milliseconds(150);
    tunnels::detail::RelayHost host(options);
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    host.startWebSocket(pair[0], QUrl(QStringLiteral("ws://127.0.0.1:%1/api/tunnel/x/1").arg(silent.port())),
                        "Basic eDp5");
    const int fd = pair[1];
    // The end of the stream (not the read's own time-out) shows that the relay gave up on the peer.
    bool ended = false;
    runBeside([fd, &ended] { return net::readToEnd(fd, 10000, &ended); });
    EXPECT_TRUE(ended);
    ::close(fd);
}

}  // namespace
}  // namespace kestrune::test
