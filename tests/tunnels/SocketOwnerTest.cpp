// Who owns a loopback TCP socket, through each of the kernel's two ways of telling.
#include "platform/net/SocketOwner.h"
#include "tests/tunnels/TunnelFixture.h"

#include <gtest/gtest.h>

#include <future>

namespace kestrune::test {
namespace {

using platform::detail::OwnerSource;

// A listening socket of this process on address, any free port.
int listenOn(const char* address, quint16* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    socklen_t length = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

TEST(SocketOwnerTest, BothWaysNameTheOwnerOfAPeerAndOfAListener) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    constexpr const char* kAddress = "127.77.250.250";
    quint16 port = 0;
    const int ours = listenOn(kAddress, &port);
    ASSERT_GE(ours, 0);
    // The other user's listener on the next address, same port.
    otheruser::ListenerAs theirs(otheruser::kNobody, QStringLiteral("127.77.250.251"), port);
    ASSERT_TRUE(theirs.listening());
    // The other user's connection to ours stays open until this side closes it.
    auto exchange = std::async(std::launch::async, [port] {
        return otheruser::exchangeAs(otheruser::kNobody, kAddress, port, "x");
    });
    const int accepted = ::accept(ours, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    for (const OwnerSource source : {OwnerSource::sockDiag, OwnerSource::procNetTcp}) {
        SCOPED_TRACE(source == OwnerSource::sockDiag ? "sock_diag" : "/proc/net/tcp");
        EXPECT_EQ(platform::detail::tcpPeerOwner(accepted, source), otheruser::kNobody);
        EXPECT_EQ(platform::detail::tcpListenerOwner("127.77.250.251", port, source), otheruser::kNobody);
        EXPECT_EQ(platform::detail::tcpListenerOwner(kAddress, port, source), ::geteuid());
        EXPECT_EQ(platform::detail::tcpListenerOwner("127.77.250.252", port, source), std::nullopt);
        EXPECT_EQ(platform::detail::tcpPeerOwner(ours, source), std::nullopt) << "a listener has no peer";
    }
    ::close(accepted);
    EXPECT_TRUE(exchange.get().ended);
    ::close(ours);
}

}  // namespace
}  // namespace kestrune::test
