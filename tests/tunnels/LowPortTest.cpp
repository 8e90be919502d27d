// Ports a user may not bind: the listening socket comes from the helper, or the port is skipped.
#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/TunnelService.h"
#include "platform/log/Log.h"
#include "tests/support/Await.h"
#include "tests/support/TestServer.h"
#include "tests/tunnels/TunnelFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>

namespace kestrune::test {
namespace {

// The calling thread's permission to bind low ports, switched in its effective set only, so it can come
// back. Capabilities are per thread: the Qt thread binds the listeners, the fake helper binds as "root".
bool setBindCapability(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const unsigned bit = 1u << CAP_NET_BIND_SERVICE;
    if (!(data[0].permitted & bit)) {
        return false;
    }
    data[0].effective = on ? (data[0].effective | bit) : (data[0].effective & ~bit);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A helper that binds the socket itself with the permission the application lacks.
class BindingHelper final : public tunnels::HelperGateway {
public:
    bool missing = false;
    QStringList asked;
    bool helperMissing() const override { return missing; }
    QCoro::Task<void> callHelper(QMap<QString, QString>) override { co_return; }
    QCoro::Task<int> listen(QString address, quint16 port) override {
        asked << QStringLiteral("%1:%2").arg(address).arg(port);
        setBindCapability(true);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
        const bool bound =
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0;
        setBindCapability(false);
        if (!bound) {
            ::close(fd);
            throw Error::fromErrno(errno, QStringLiteral("bind"));
        }
        co_return fd;
    }
};

class LowPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!setBindCapability(false)) {
            GTEST_SKIP() << "needs root (CI runs as root) to stand in for the helper";
        }
        log::setSink([this](log::Level, const QString& line) {
            QMutexLocker lock(&logMutex);
            lines << line;
        });
        target.start();
        server.config()["tunnels"] =
            QJsonObject{{QString::fromLatin1(TestServer::kUser),
                         QJsonArray{QJsonObject{{"name", "web"},
                                                {"host", "web.firma.local"},
                                                {"address", "127.0.0.1"},
                                                {"ports", QJsonArray{81, target.port()}}}}}};
        server.start();
        account = Account{server.url(), QString::fromLatin1(TestServer::kUser),
                          QString::fromLatin1(TestServer::kPassword), std::nullopt};
    }
    void TearDown() override {
        setBindCapability(true);
        log::setSink({});
    }
    std::unique_ptr<tunnels::TunnelService> makeService() {
        tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
        return std::make_unique<tunnels::TunnelService>(options);
    }

    Target target{Target::http("niedriger Port")};
    TestServer server;
    BindingHelper helper;
    ManualClock clock;
    QTemporaryDir dir;
    Account account;
    QMutex logMutex;
    QStringList lines;
};

TEST_F(LowPortTest, TheHelperHandsOverTheListeningSocket) {
    auto service = makeService();
    await(service->refresh(account));
    const QString address = tunnels::loopbackAddress(QStringLiteral("web.firma.local"));
    EXPECT_EQ(helper.asked, QStringList{address + QStringLiteral(":81")});
    QStringList keys = service->listenerKeys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("web:%1").arg(target.port()), QStringLiteral("web:81")}));
    // The handed-over socket accepts like any other listener; nothing serves port 81 behind it, so the relay
    // ends and the client sees the end of the stream.
    const QByteArray a = address.toLatin1();
    const bool ended = runBeside([a] {
        const int fd = net::connectTo(a.constData(), 81);
        bool end = false;
        net::readToEnd(fd, 20000, &end);
        ::close(fd);
        return fd >= 0 && end;
    });
    EXPECT_TRUE(ended);
}

TEST_F(LowPortTest, WithoutTheHelperTheLowPortIsSkippedAndLogged) {
    auto service = makeService();
    helper.missing = true;
    // A pass stops at the missing helper before the listeners; syncing them directly shows the low port's own
    // handling: the other port opens, the low one is logged and skipped.
    await(service->refresh(account));
    await(service->syncListeners());
    EXPECT_EQ(service->listenerKeys(), QStringList{QStringLiteral("web:%1").arg(target.port())});
    EXPECT_TRUE(helper.asked.isEmpty());
    QMutexLocker lock(&logMutex);
    EXPECT_EQ(lines.filter(QStringLiteral("Lauscher web:81: ")).size(), 1);
}

}  // namespace
}  // namespace kestrune::test
