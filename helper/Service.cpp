#include "helper/Service.h"

#include "helper/Apply.h"
#include "helper/Failure.h"
#include "helper/FileIo.h"
#include "helper/HelperFrame.h"
#include "helper/HostsFile.h"
#include "helper/NamePolicy.h"
#include "helper/Ownership.h"
#include "helper/Request.h"
#include "helper/Session.h"
#include "helper/State.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrune::helper {

namespace {

// More connections than this wait in the socket's backlog until one finishes.
constexpr std::size_t kMaxConnections = 32;
// Open connections of one user at a time; the app makes at most 4 calls at once. One more is answered with
// a refusal at once, so a single user cannot take every slot and leave the others waiting in the backlog.
constexpr std::size_t kMaxConnectionsPerUser = 4;

constexpr const char* kPeerRefused = "Aufrufer nicht zugelassen";
constexpr const char* kTooManyConnections = "Zu viele gleichzeitige Anfragen";
constexpr const char* kNoSession = "Keine angemeldete Sitzung des Benutzers";

// Sends one framed message, with `passFd` attached as SCM_RIGHTS when it is not -1. Best effort: the peer
// may be gone, and the small reply fits the socket's buffer, so it never blocks the loop.
void sendMessage(int fd, const std::string& body, int passFd = -1) {
    std::string frame = frame::encode(body);

    iovec io{frame.data(), frame.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
    }
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
        io.iov_base = frame.data() + sent;
        io.iov_len = frame.size() - sent;
        message.msg_control = nullptr;  // the descriptor went with the first bytes
        message.msg_controllen = 0;
    }
}

// The address as four numbers; isValidAddress has already vouched for its shape.
bool toInAddr(const std::string& address, in_addr& out) {
    unsigned parts[4] = {};
    int index = 0;
    bool inPart = false;
    for (const char c : address) {
        if (c == '.') {
            if (inPart) {
                ++index;
            }
            inPart = false;
            continue;
        }
        if (c < '0' || c > '9' || index > 3) {
            return false;  // signs are valid in the text form but have no place in a bind address
        }
        parts[index] = parts[index] * 10 + static_cast<unsigned>(c - '0');
        if (parts[index] > 255) {
            return false;
        }
        inPart = true;
    }
    if (index != 3 || !inPart) {
        return false;
    }
    out.s_addr = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    return true;
}

}  // namespace

Service::Service(int listenFd, Options options) : listenFd_(listenFd), options_(std::move(options)) {}

Service::~Service() {
    for (auto& connection : connections_) {
        close(connection);
    }
    ::close(listenFd_);
}

void Service::close(Connection& connection) {
    closePeer(connection.peer);
    if (connection.fd >= 0) {
        ::close(connection.fd);
    }
    connection.fd = -1;
}

void Service::run() {
    for (;;) {
        std::vector<pollfd> fds;
        const bool accepting = connections_.size() < kMaxConnections;
        fds.push_back({listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0});
        auto next = std::chrono::steady_clock::time_point::max();
        for (const auto& connection : connections_) {
            fds.push_back({connection.fd, POLLIN, 0});
            next = std::min(next, connection.deadline);
        }
        int timeout = -1;
        if (!connections_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }

        const auto now = std::chrono::steady_clock::now();
        std::vector<Connection> remaining;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection& connection = connections_[i];
            bool keep = true;
            if (ready > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep = readFrom(connection);
            }
            if (keep && now >= connection.deadline) {
                keep = false;  // silent or slow: dropped without a reply, so it cannot hold the queue
            }
            if (keep) {
                remaining.push_back(connection);
            } else {
                close(connection);
            }
        }
        connections_ = std::move(remaining);

        if (ready > 0 && (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            acceptOne();
        }
    }
}

void Service::acceptOne() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;  // EAGAIN, a peer that gave up, or EMFILE: the loop goes on and retries later
    }
    Connection connection;
    connection.fd = fd;
    connection.deadline = std::chrono::steady_clock::now() + options_.requestTimeout;
    // Checked before a single byte is read, so an unknown program cannot even occupy a connection slot.
    if (!pinPeer(fd, connection.peer) || !peerRunsExecutable(connection.peer, options_.clientExecutable)) {
        sendMessage(fd, refusalReply(kPeerRefused));
        close(connection);
        return;
    }
    const auto ofUser = std::count_if(connections_.begin(), connections_.end(), [&](const Connection& open) {
        return open.peer.uid == connection.peer.uid;
    });
    if (static_cast<std::size_t>(ofUser) >= kMaxConnectionsPerUser) {
        sendMessage(fd, refusalReply(kTooManyConnections));
        close(connection);
        return;
    }
    connections_.push_back(std::move(connection));
}

bool Service::readFrom(Connection& connection) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            return false;  // gone before its request was complete
        }
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        const frame::Decoded decoded = frame::decode(connection.buffer);
        if (decoded.state == frame::Decoded::State::kTooLarge) {
            sendMessage(connection.fd, refusalReply("Anfrage zu groß"));
            return false;
        }
        if (decoded.state == frame::Decoded::State::kComplete) {
            answer(connection, std::string(decoded.body));
            return false;
        }
    }
}

void Service::answer(Connection& connection, const std::string& body) {
    // The peer was checked at accept; check again now that it acts, in case it has since run another program.
    if (!peerRunsExecutable(connection.peer, options_.clientExecutable)) {
        sendMessage(connection.fd, refusalReply(kPeerRefused));
        return;
    }
    const Request request = parseRequest(body);
    const uid_t uid = connection.peer.uid;
    // Withdrawing one's own entries needs no session: the app does it when its user logs out.
    const bool adds = request.method == Request::Method::kListen ||
                      (request.method == Request::Method::kApply && !request.map.empty());
    if (adds && !hasLoginSession(options_.paths, uid)) {
        sendMessage(connection.fd, refusalReply(kNoSession));
        return;
    }
    switch (request.method) {
        case Request::Method::kNone:
            sendMessage(connection.fd, refusalReply(request.refusal));
            return;
        case Request::Method::kVersion:
            sendMessage(connection.fd, versionReply());
            return;
        case Request::Method::kApply:
            sendMessage(connection.fd, applyReply(uid, request.map));
            return;
        case Request::Method::kListen: {
            int socketFd = -1;
            const std::string reply = listenReply(uid, request.address, request.port, socketFd);
            sendMessage(connection.fd, reply, socketFd);
            if (socketFd >= 0) {
                ::close(socketFd);
            }
            return;
        }
    }
}

std::string Service::applyReply(uid_t uid, const Mapping& map) const {
    try {
        const State current = loadState(options_.paths);
        const auto hosts =
            io::readFile(options_.paths.hostsFile(), "Die Hosts-Datei kann nicht gelesen werden");
        const Plan plan = planApply(current, uid, map, loadNamePolicy(options_.paths),
                                    namesOutsideBlock(hosts.value_or(std::string())));
        if (!plan.refusal.empty()) {
            return refusalReply(plan.refusal);
        }
        applyState(options_.paths, plan.state, current);
        return okReply();
    } catch (const Failure& failure) {
        return refusalReply(failure.what());
    } catch (...) {
        return refusalReply("Fehler");
    }
}

std::string Service::listenReply(uid_t uid, const std::string& address, unsigned port, int& fdOut) const {
    fdOut = -1;
    // Only an address that the caller's own entries use: the helper hands out no socket on any other
    // address, so it cannot be used to take over a port of another user's tunnel or of anything else.
    bool mapped = false;
    for (const auto& [host, entry] : loadState(options_.paths)) {
        mapped = mapped || (entry.address == address && entry.owner == uid);
    }
    in_addr numeric{};
    if (!mapped || !toInAddr(address, numeric)) {
        return refusalReply("Adresse nicht freigegeben");
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return refusalReply(describeErrno(errno));
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr = numeric;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return refusalReply(describeErrno(err));
    }
    fdOut = fd;
    return okReply();
}

}  // namespace kestrune::helper
