// How the server bounds its connections: how many at once, what happens when descriptors run out, and how
// long a request's header may take.
#include "tests/server/ServerFixture.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSslSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace kestrune::test {
namespace {

// A TLS connection to the server; whether the handshake finished within `waitMs` is left to the caller.
std::unique_ptr<QSslSocket> connectTo(const TestServer& server) {
    auto socket = std::make_unique<QSslSocket>();
    socket->connectToHostEncrypted(QStringLiteral("localhost"), server.port());
    return socket;
}

// Asks for /api/info on a kept-alive connection; whether the answer is 200.
bool servesInfo(QSslSocket& socket) {
    socket.write("GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(15000)) {
        answer += socket.readAll();
    }
    return answer.startsWith("HTTP/1.1 200");
}

// User and system CPU time the process has used, in clock ticks.
qint64 cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may hold spaces: state is the first, utime the 12th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// The lowest descriptor number the process has free.
int lowestFreeDescriptor(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int fd = 0;
    while (QFileInfo(fds.filePath(QString::number(fd))).isSymLink()) {
        ++fd;
    }
    return fd;
}

// A plain TCP connection to the server that never sends a byte; -1 when it cannot connect.
int idleConnection(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (end of stream or reset), looking without waiting.
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits until at least `wanted` of the connections are closed by the server; how many were.
int waitForClosed(const std::vector<int>& fds, int wanted) {
    QDeadlineTimer deadline(30000);
    int closed = 0;
    do {
        closed = int(std::count_if(fds.begin(), fds.end(), closedByServer));
        if (closed >= wanted) {
            break;
        }
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return closed;
}

TEST(ServerConnections, IdleConnectionsFromOneAddressDoNotKeepARequestWaiting) {
    TestServer server;
    // Long enough that only the way connections are counted can let the request through, not a time-out.
    server.config()["limits"] = QJsonObject{{"connections", 8},
                                            {"connectionsPerAddress", 4},
                                            {"handshakeSeconds", 3600},
                                            {"headerSeconds", 3600}};
    server.start();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = idleConnection(server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }

    const RawReply reply = rawRequest(server.port(), "GET", "/api/info");
    EXPECT_EQ(reply.status, 200) << "a request from the same address is served";
    // All but the newest few were closed to make room, as they never began a request.
    EXPECT_GE(waitForClosed(idle, 40 - 4), 40 - 4);

    // A connection that finished its handshake and sends requests is not one of them.
    auto busy = connectTo(server);
    ASSERT_TRUE(busy->waitForEncrypted(15000));
    ASSERT_TRUE(servesInfo(*busy));
    for (int i = 0; i < 10; ++i) {
        idle.push_back(idleConnection(server.port()));
    }
    EXPECT_TRUE(servesInfo(*busy));
    for (const int fd : idle) {
        ::close(fd);
    }
}

TEST(ServerConnections, ANewConnectionHasTheHandshakeTimeForItsFirstRequest) {
    TestServer server;
    server.config()["limits"] = QJsonObject{{"handshakeSeconds", 1}, {"headerSeconds", 3600}};
    server.start();

    const int silent = idleConnection(server.port());  // no TLS handshake at all
    ASSERT_GE(silent, 0);
    auto quiet = connectTo(server);  // a handshake, then no request
    ASSERT_TRUE(quiet->waitForEncrypted(15000));
    EXPECT_EQ(waitForClosed({silent}, 1), 1);
    EXPECT_TRUE(quiet->state() != QAbstractSocket::ConnectedState || quiet->waitForDisconnected(30000));
    ::close(silent);

    // One that asks in time is served, and afterwards may stay quiet for longer while kept alive.
    auto prompt = connectTo(server);
    ASSERT_TRUE(prompt->waitForEncrypted(15000));
    ASSERT_TRUE(servesInfo(*prompt));
    QThread::msleep(2000);
    EXPECT_TRUE(servesInfo(*prompt));
}

TEST(ServerConnections, ConnectionsBeyondTheLimitWaitUntilOneEnds) {
    TestServer server;
    server.config()["limits"] = QJsonObject{{"connections", 2}};
    server.start();
    auto first = connectTo(server);
    auto second = connectTo(server);
    ASSERT_TRUE(first->waitForEncrypted(15000));
    ASSERT_TRUE(second->waitForEncrypted(15000));

    auto third = connectTo(server);
    EXPECT_FALSE(third->waitForEncrypted(2000)) << "a third connection is not taken on while two are open";
    EXPECT_TRUE(servesInfo(*second));

    first->close();
    EXPECT_TRUE(third->waitForEncrypted(15000)) << "it is taken on once one of them ended";
    EXPECT_TRUE(servesInfo(*third));
}

TEST(ServerConnections, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    TestServer server;
    server.start();
    const qint64 pid = server.pid();
    {
        auto first = connectTo(server);  // the server has set itself up completely once it answers
        ASSERT_TRUE(first->waitForEncrypted(15000));
        ASSERT_TRUE(servesInfo(*first));
    }
    // The server may open one more descriptor.
    rlimit limit{};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(pid) + 1);
    ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<QSslSocket>> served;
    std::unique_ptr<QSslSocket> waiting;
    for (int i = 0; i < 8 && !waiting; ++i) {
        auto socket = connectTo(server);
        if (socket->waitForEncrypted(3000)) {
            served.push_back(std::move(socket));
        } else {
            waiting = std::move(socket);
        }
    }
    ASSERT_TRUE(waiting) << "the server ran out of descriptors";

    // While the connection cannot be accepted, the server waits rather than retrying at full speed.
    const qint64 before = cpuTicks(pid);
    QElapsedTimer elapsed;
    elapsed.start();
    QThread::msleep(2000);
    const qint64 used = cpuTicks(pid) - before;
    const qint64 wallTicks = elapsed.elapsed() * ::sysconf(_SC_CLK_TCK) / 1000;
    EXPECT_LT(used, wallTicks / 4) << "CPU ticks used in " << wallTicks << " ticks of waiting";

    served.clear();  // their descriptors come free
    EXPECT_TRUE(waiting->waitForEncrypted(15000));
    EXPECT_TRUE(servesInfo(*waiting));
}

TEST(ServerConnections, AStartedHeaderMustArriveWithinTheHeaderTime) {
    TestServer server;
    server.config()["limits"] = QJsonObject{{"headerSeconds", 2}};
    server.start();

    // A kept-alive connection that keeps quiet for longer is still there for its next request.
    auto quiet = connectTo(server);
    ASSERT_TRUE(quiet->waitForEncrypted(15000));
    ASSERT_TRUE(servesInfo(*quiet));
    QThread::msleep(3000);
    EXPECT_TRUE(servesInfo(*quiet));

    // One that begins a request and then trickles its header is cut off.
    auto slow = connectTo(server);
    ASSERT_TRUE(slow->waitForEncrypted(15000));
    ASSERT_TRUE(servesInfo(*slow));
    slow->write("GET /api/info HTTP/1.1\r\nHost: localhost\r\n");
    QDeadlineTimer deadline(20000);
    while (slow->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        slow->write("X-Langsam: a\r\n");
        slow->flush();
        slow->waitForDisconnected(500);
    }
    EXPECT_NE(slow->state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(slow->readAll().startsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace kestrune::test
