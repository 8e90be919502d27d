#pragma once

#include "app/tunnels/HelperGateway.h"
#include "app/tunnels/TunnelService.h"
#include "base/Error.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrune::test {

// The tunnel service's options for a test: the given helper and clock, its files inside `dir`.
inline tunnels::TunnelServiceOptions tunnelOptions(tunnels::HelperGateway* helper, const Clock* clock,
                                                   const QTemporaryDir& dir) {
    tunnels::TunnelServiceOptions options;
    options.helper = helper;
    options.clock = clock;
    options.settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    options.iconFolder = dir.filePath(QStringLiteral("icons"));
    options.desktopFolder = dir.filePath(QStringLiteral("Desktop"));
    return options;
}

// Main-thread only. The helper as the tunnel service sees it, with switches for a missing or refusing helper
// and a record of every map it was sent.
class FakeHelper final : public tunnels::HelperGateway {
public:
    bool missing = false;
    std::optional<Error> refusal;
    QList<QMap<QString, QString>> calls;
    QStringList* journal = nullptr;  // "helper <n entries>" when set
    std::function<void()> onCall;
    // Awaited before the call returns: whatever else the test lets happen while the helper works on `map`.
    std::function<QCoro::Task<void>(const QMap<QString, QString>& map)> hold;

    bool helperMissing() const override { return missing; }
    QCoro::Task<void> callHelper(QMap<QString, QString> map) override {
        calls << map;
        if (journal) {
            *journal << QStringLiteral("helper %1").arg(map.size());
        }
        if (onCall) {
            onCall();
        }
        if (hold) {
            co_await hold(map);
        }
        if (refusal) {
            throw *refusal;
        }
        co_return;
    }
    QCoro::Task<int> listen(QString, quint16) override {
        throw Error(ErrorDomain::kHelper, HelperCode::kRefused, QStringLiteral("nicht vorgesehen"));
        co_return -1;
    }
};

// Blocking socket helpers for the test's own client and target threads (never the Qt thread).
namespace net {

inline int connectTo(const char* address, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

// Reads until `want` bytes arrived, the end of the stream or the time-out.
inline QByteArray readUpTo(int fd, qsizetype want, int timeoutMs, bool* endOfStream = nullptr) {
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    char buffer[65536];
    if (endOfStream) {
        *endOfStream = false;
    }
    while (out.size() < want && !deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, size_t(std::min<qsizetype>(sizeof buffer, want - out.size())));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (endOfStream) {
                *endOfStream = (n == 0);
            }
            break;
        }
        out.append(buffer, n);
    }
    return out;
}

inline QByteArray readToEnd(int fd, int timeoutMs, bool* endOfStream = nullptr) {
    return readUpTo(fd, std::numeric_limits<qsizetype>::max() / 2, timeoutMs, endOfStream);
}

}  // namespace net

// Acting as another local user (needs root, which CI is): a forked child that drops to `uid` before it
// touches the network. The child keeps to system calls only (the parent has threads). setresuid through the
// raw system call: the child has a single thread, and glibc's wrapper would try to reach the parent's others.
namespace otheruser {

inline constexpr uid_t kNobody = 65534;

inline bool becomeUser(uid_t uid) {
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
           ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

struct Exchange {
    bool connected = false;
    QByteArray answer;
    bool ended = false;  // the connection ended (end of stream or reset) rather than timing out
};

// Connects to address:port as `uid`, sends `request`, ends its sending side and reads until the connection
// ends (at most 20 s). Blocking: call it from a thread beside the Qt loop.
inline Exchange exchangeAs(uid_t uid, const char* address, quint16 port, const QByteArray& request) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (!becomeUser(uid)) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::_exit(3);
        }
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) {
                ::_exit(4);
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::_exit(n == 0 || errno == ECONNRESET ? 0 : 4);
            }
            if (::write(out[1], buffer, size_t(n)) != n) {
                ::_exit(5);
            }
        }
    }
    ::close(out[1]);
    Exchange result;
    result.answer = net::readToEnd(out[0], 30000);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.connected = code == 0 || code == 4;
    result.ended = code == 0;
    return result;
}

// A listener on address:port held by a child running as `uid` until release() or destruction.
class ListenerAs {
public:
    ListenerAs(uid_t uid, const QString& address, quint16 port) {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            return;
        }
        const QByteArray ip = address.toLatin1();
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (!becomeUser(uid)) {
                ::_exit(2);
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            ::inet_pton(AF_INET, ip.constData(), &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
                ::_exit(3);
            }
            const char ok = 1;
            if (::write(ready[1], &ok, 1) != 1) {
                ::_exit(4);
            }
            char ignored;
            while (::read(hold[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char ok = 0;
        listening_ = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
    }
    ~ListenerAs() { release(); }
    ListenerAs(const ListenerAs&) = delete;
    ListenerAs& operator=(const ListenerAs&) = delete;

    bool listening() const { return listening_; }
    void release() {
        if (hold_ >= 0) {
            ::close(hold_);
            hold_ = -1;
        }
        if (child_ > 0) {
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        listening_ = false;
    }

private:
    pid_t child_ = -1;
    int hold_ = -1;
    bool listening_ = false;
};

}  // namespace otheruser

// Any thread. An internal host on 127.0.0.1: bound at once (connections are refused), accepting only after
// start(); each connection is served by `handler` on a thread of its own.
class Target {
public:
    using Handler = std::function<void(int fd)>;

    explicit Target(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Target() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (std::thread& t : workers_) {
            t.join();
        }
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    quint16 port() const { return port_; }
    int accepted() const { return accepted_.load(); }

    void start() {
        ::listen(listener_, 512);
        acceptor_ = std::thread([this] {
            while (!stopping_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    continue;
                }
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) {
                    continue;
                }
                ++accepted_;
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, fd] {
                    handler_(fd);
                    ::close(fd);
                });
            }
        });
    }

    // Handlers.
    static Handler echo() {
        return [](int fd) {
            char buffer[65536];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0) {
                    return;
                }
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0 || !net::writeAll(fd, QByteArray(buffer, n))) {
                    return;
                }
            }
        };
    }
    // Reads the whole request (up to the client's end of stream), then answers and closes. A pause before
    // reading makes a slow reader: what the client sends meanwhile queues along the way.
    static Handler answerAfterEnd(std::chrono::milliseconds pause = {}) {
        return [pause](int fd) {
            std::this_thread::sleep_for(pause);
            bool ended = false;
            const QByteArray request = net::readToEnd(fd, 20000, &ended);
            if (ended) {
                net::writeAll(fd, "Antwort auf: " + request);
            }
        };
    }
    // A minimal HTTP/1.0 server that sends `body` for any request.
    static Handler http(QByteArray body) {
        return [body](int fd) {
            QByteArray request;
            while (!request.contains("\r\n\r\n")) {
                const QByteArray more = net::readUpTo(fd, 1, 10000);
                if (more.isEmpty()) {
                    return;
                }
                request += more;
            }
            net::writeAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
        };
    }

private:
    Handler handler_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;  // guards workers_; leaf lock
    std::vector<std::thread> workers_;
};

// Main-thread only. Runs `work` on a thread of its own while the Qt loop keeps turning (listeners accept on
// it), and returns its result; fails the test after the time-out.
template <typename Work>
auto runBeside(Work work, int timeoutMs = 60000) {
    auto future = std::async(std::launch::async, std::move(work));
    const bool done = QTest::qWaitFor(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeoutMs);
    EXPECT_TRUE(done) << "the client did not finish in time";
    return future.get();
}

// Main-thread only. Runs a program to its end beside the Qt loop; returns (exit code, stdout).
inline std::pair<int, QByteArray> runProgram(const QString& program, const QStringList& arguments,
                                             const QByteArray& input = {}, int timeoutMs = 60000) {
    return runBeside(
        [=] {
            QProcess process;
            process.start(program, arguments);
            process.waitForStarted();
            process.write(input);
            process.closeWriteChannel();
            process.waitForFinished(timeoutMs);
            return std::make_pair(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                                  process.readAllStandardOutput());
        },
        timeoutMs + 5000);
}

}  // namespace kestrune::test
