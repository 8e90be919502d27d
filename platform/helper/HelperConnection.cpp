/*
 * Carries one request to the helper and one reply back over a fresh Unix socket. exchange hands
 * the work to a small thread pool, where run connects, checks the peer, sends the frame and
 * collects the answer, all against one deadline. Failures travel back as a value in Outcome and
 * become exceptions only in the awaiting coroutine. A descriptor passed with the reply belongs to
 * run until a complete frame has arrived, and then to the caller.
 */
#include "platform/helper/HelperConnection.h"

#include "base/Error.h"
#include "helper/HelperFrame.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace kestrune::helperlink {

namespace {

// Replies are small; anything bigger is not our helper talking.

// Helper calls wait up to a minute on a blocked socket; their own threads keep them from starving other
// users of the global pool.
QThreadPool* pool() {
    // Created on first use and not deleted. With four threads a fifth call queues; its deadline is
    // set only when run starts, so the time in the queue does not count.
    static QThreadPool* const instance = [] {
        auto* threads = new QThreadPool;
        threads->setMaxThreadCount(4);
        return threads;
    }();
    return instance;
}

Error posixError(int err, const char* text) {
    return Error(ErrorDomain::kPosix, err, QString::fromUtf8(text));
}

Error timeoutError() {
    return posixError(ETIMEDOUT, "Der Hilfsdienst antwortet nicht (Zeitüberschreitung).");
}

// Sole owner of the descriptor, so every early return in run closes it. Copies are deleted because
// two owners would close the same number twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// Clamped to 0 once the deadline has passed, because poll takes a negative time-out as waiting
// without end.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

void setSendTimeout(int fd, Clock::time_point deadline) {
    // At least 1 ms, since a zero SO_SNDTIMEO means no time-out at all. 1500 ms becomes 1 s and
    // 500000 µs.
    const int ms = std::max(1, millisecondsLeft(deadline));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// When error is set, the reply is the default one with fd -1, and exchange throws instead of
// returning it.
struct Outcome {
    HelperReply reply;
    std::optional<Error> error;
};

Outcome fail(Error error) {
    Outcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

// The blocking exchange, run on a worker.
Outcome run(const QByteArray& path, const QByteArray& request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Socket socket;
    if (socket.fd() < 0) {
        return fail(Error::fromErrno(errno, QStringLiteral("Hilfsdienst")));
    }
    sockaddr_un address{};
    // Equality is refused too, which keeps one byte for the terminating zero: with the 108 bytes
    // of Linux the longest path is 107. The zeroed address supplies that byte after the copy.
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
        return fail(posixError(ENAMETOOLONG, "Der Pfad des Hilfsdienstes ist zu lang."));
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // For a Unix socket, connect waits on a full backlog up to the send time-out.
    setSendTimeout(socket.fd(), deadline);
    int connected = -1;
    do {
        connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        if (errno == EAGAIN) {
            return fail(timeoutError());
        }
        return fail(Error::fromErrno(errno, QStringLiteral("Der Hilfsdienst ist nicht erreichbar")));
    }

    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel supplies these credentials, not the peer. The check comes before the first send,
    // so no request reaches a process that does not run as root.
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != 0) {
        return fail(posixError(EPERM, "Der Hilfsdienst läuft nicht als Systemdienst (root)."));
    }

    const QByteArray frame = QByteArray::fromStdString(
        helper::frame::encode(std::string_view(request.constData(), std::size_t(request.size()))));
    // A helper that refuses the caller answers and closes before it reads the request, so a send that
    // fails with EPIPE may still have a refusal waiting to be read; that answer says more than the pipe.
    std::optional<Error> sendFailure;
    // send may take only part of the frame, so sent advances by what was accepted. The time-out is
    // set anew each round from what is left, otherwise every partial send would get the full time
    // again.
    for (qsizetype sent = 0; sent < frame.size();) {
        setSendTimeout(socket.fd(), deadline);
        const ssize_t n = ::send(socket.fd(), frame.constData() + sent,
                                 static_cast<std::size_t>(frame.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return fail(timeoutError());
        }
        // Leaves the loop instead of returning, so the read loop still gets its chance. The stored
        // error is reported only if the connection ends without a complete reply.
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            sendFailure = Error::fromErrno(errno, QStringLiteral("Senden an den Hilfsdienst"));
            break;
        }
        if (n < 0) {
            return fail(Error::fromErrno(errno, QStringLiteral("Senden an den Hilfsdienst")));
        }
        sent += n;
    }

    Outcome outcome;
    QByteArray received;
    // The first descriptor is kept in the reply. From here on each exit without a complete frame
    // has to close it, or it would leak.
    const auto keepFd = [&](int fd) {
        if (outcome.reply.fd < 0) {
            outcome.reply.fd = fd;
        } else {
            ::close(fd);  // only one is ever sent; never leak extras
        }
    };
    for (;;) {
        // Decoding restarts from the first byte each round, so a frame split over several reads
        // completes once its last part is appended. It also runs before poll, so bytes already
        // received are not waited for again.
        const helper::frame::Decoded decoded =
            helper::frame::decode(std::string_view(received.constData(), std::size_t(received.size())));
        if (decoded.state == helper::frame::Decoded::State::kTooLarge) {
            break;  // handed to the caller as a malformed reply
        }
        if (decoded.state == helper::frame::Decoded::State::kComplete) {
            outcome.reply.body = QByteArray(decoded.body.data(), qsizetype(decoded.body.size()));
            return outcome;
        }
        pollfd waiter{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&waiter, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            if (outcome.reply.fd >= 0) {
                ::close(outcome.reply.fd);
            }
            return fail(timeoutError());
        }
        char buffer[4096];
        iovec io{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket.fd(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        // poll can wake without anything to read. MSG_DONTWAIT then yields EAGAIN and the loop
        // polls again with the time left, where a blocking read could outlast the deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Descriptors are collected before n is examined, so that the failure exit below can close
        // them as well. The buffer was zeroed, so a failed recvmsg leaves no header that matches.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                // The payload length divided by the size of an int. On 64-bit Linux one descriptor
                // gives cmsg_len 20 and CMSG_LEN(0) 16, so 4 / 4 = 1.
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                    keepFd(fd);
                }
            }
        }
        if (n <= 0) {
            if (outcome.reply.fd >= 0) {
                ::close(outcome.reply.fd);
            }
            if (sendFailure) {
                return fail(*sendFailure);
            }
            return fail(posixError(ECONNRESET, "Der Hilfsdienst hat die Verbindung ohne Antwort beendet."));
        }
        received.append(buffer, static_cast<qsizetype>(n));
    }
    if (outcome.reply.fd >= 0) {
        ::close(outcome.reply.fd);
    }
    // Reset after the close, so the caller does not take over a number that may already belong to
    // something else.
    outcome.reply.fd = -1;
    outcome.reply.body = QByteArray();  // empty body: not JSON, so the caller reports a malformed reply
    return outcome;
}

}  // namespace

// The parameters are taken by value because the coroutine keeps them across its suspension, when
// the caller's own strings may be gone.
QCoro::Task<HelperReply> exchange(QString socketPath, QByteArray request, std::chrono::milliseconds timeout) {
    const QByteArray path = socketPath.toLocal8Bit();
    // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries twice.
    QFuture<Outcome> future =
        QtConcurrent::run(pool(), [path, request, timeout] { return run(path, request, timeout); });
    // Suspends without blocking the calling thread; afterwards result() returns at once.
    co_await future;
    Outcome outcome = future.result();
    if (outcome.error) {
        throw *outcome.error;
    }
    co_return outcome.reply;
}

}  // namespace kestrune::helperlink
