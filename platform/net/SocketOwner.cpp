#include "platform/net/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrune::platform {
namespace {

// An IPv4 endpoint: the address as the kernel stores it (network order), the port in host order.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// What the lookup asks for: the socket bound to `local` and connected to `remote`, or (listener) the one
// listening at `local` or on the wildcard address at its port.
struct Query {
    Endpoint local;
    Endpoint remote;
    bool listener = false;
};

enum class Found { yes, no, unavailable };

struct Answer {
    Found found = Found::unavailable;
    uid_t uid = 0;
};

// States whose socket carries the uid of its creator. TIME_WAIT and request sockets are kernel leftovers
// reported with uid 0; a listener is never the peer of an accepted connection.
bool ownedState(const Query& query, int state) {
    if (query.listener) {
        return state == TCP_LISTEN;
    }
    return state != TCP_LISTEN && state != TCP_TIME_WAIT && state != TCP_SYN_RECV && state != TCP_CLOSE &&
           state != 12 /* TCP_NEW_SYN_RECV, missing from older headers */;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Answer askSockDiag(const Query& query) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) {
        return {};
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // An exact lookup, seen from the socket asked about: the kernel looks for an established socket with
    // this pair first and then for a listener at `src` (the exact address before the wildcard one).
    message.request.id.idiag_src[0] = query.local.address;
    message.request.id.idiag_sport = htons(query.local.port);
    message.request.id.idiag_dst[0] = query.remote.address;
    message.request.id.idiag_dport = htons(query.remote.port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != ssize_t(sizeof message)) {
        return {};
    }
    // The kernel answers while handling the request; the wait only guards against a kernel that does not.
    pollfd p{nl.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
        return {};
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
    if (n < ssize_t(sizeof(nlmsghdr))) {
        return {};
    }
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(reply, std::uint32_t(n))) {
        return {};
    }
    if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        // ENOENT is the kernel's "no such socket"; anything else means it cannot tell.
        return reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT
                   ? Answer{Found::no, 0}
                   : Answer{};
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {};
    }
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    if (socket->idiag_family != AF_INET || !ownedState(query, socket->idiag_state)) {
        return {Found::no, 0};
    }
    return {Found::yes, socket->idiag_uid};
}

Answer readProcNetTcp(const Query& query) {
    std::FILE* file = std::fopen("/proc/net/tcp", "re");
    if (!file) {
        return {};
    }
    Answer exact{Found::no, 0};
    Answer wildcard{Found::no, 0};
    char line[512];
    // The header line fails the scan below and is passed over.
    while (std::fgets(line, sizeof line, file)) {
        // Addresses are the kernel's 32-bit value printed in hex (so they compare with the raw value);
        // ports are in host order.
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, uid = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*s %*s %*s %u", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &uid) != 6) {
            continue;
        }
        if (localPort != query.local.port || !ownedState(query, int(state))) {
            continue;
        }
        if (query.listener) {
            if (localAddress == query.local.address) {
                exact = {Found::yes, uid_t(uid)};
            } else if (localAddress == INADDR_ANY) {
                wildcard = {Found::yes, uid_t(uid)};
            }
        } else if (localAddress == query.local.address && remoteAddress == query.remote.address &&
                   remotePort == query.remote.port) {
            exact = {Found::yes, uid_t(uid)};
            break;
        }
    }
    std::fclose(file);
    return exact.found == Found::yes ? exact : wildcard;
}

std::optional<uid_t> lookup(const Query& query, std::optional<detail::OwnerSource> only) {
    Answer answer;
    if (only != detail::OwnerSource::procNetTcp) {
        answer = askSockDiag(query);
    }
    if (answer.found == Found::unavailable && only != detail::OwnerSource::sockDiag) {
        answer = readProcNetTcp(query);
    }
    if (answer.found != Found::yes) {
        return std::nullopt;
    }
    return answer.uid;
}

std::optional<Query> peerQuery(int fd) {
    sockaddr_in ours{};
    sockaddr_in peer{};
    socklen_t length = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET) {
        return std::nullopt;
    }
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    // The peer's socket is bound to its address and connected to ours.
    return Query{{peer.sin_addr.s_addr, ntohs(peer.sin_port)}, {ours.sin_addr.s_addr, ntohs(ours.sin_port)}};
}

std::optional<Query> listenerQuery(const std::string& ipv4, std::uint16_t port) {
    in_addr address{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return Query{{address.s_addr, port}, {}, true};
}

}  // namespace

std::optional<uid_t> tcpPeerOwner(int fd) {
    const std::optional<Query> query = peerQuery(fd);
    return query ? lookup(*query, std::nullopt) : std::nullopt;
}

std::optional<uid_t> tcpListenerOwner(const std::string& ipv4, std::uint16_t port) {
    const std::optional<Query> query = listenerQuery(ipv4, port);
    return query ? lookup(*query, std::nullopt) : std::nullopt;
}

namespace detail {

std::optional<uid_t> tcpPeerOwner(int fd, OwnerSource source) {
    const std::optional<Query> query = peerQuery(fd);
    return query ? lookup(*query, source) : std::nullopt;
}

std::optional<uid_t> tcpListenerOwner(const std::string& ipv4, std::uint16_t port, OwnerSource source) {
    const std::optional<Query> query = listenerQuery(ipv4, port);
    return query ? lookup(*query, source) : std::nullopt;
}

}  // namespace detail
}  // namespace kestrune::platform
