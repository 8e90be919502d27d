// Tunnel relays against the usual ways of carrying a TCP port: 1 GiB bulk upload and 64-byte round trips
// through the WebSocket relay (via the reference server) against `ssh -L` (via a local sshd), through the
// direct relay against socat, and raw loopback TCP as the limit; then the memory of 1 000 idle relays.
// Run inside scripts/test-session (test CA, private folders); see run.sh.
#include "access/KestruneAPI.h"
#include "app/tunnels/TunnelService.h"
#include "app/tunnels/detail/Relay.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/tls/ExtraCa.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using kestrune::Account;
using kestrune::test::TestServer;
namespace detail = kestrune::tunnels::detail;

namespace {

// Measures throughput, round-trip time and idle memory of TCP relays. An in-process Sink is the
// common destination; five Connect functions reach it directly, through socat, through ssh -L, or
// through the direct and the WebSocket relay, and the same two measurements run over each. main
// first brings up the sink, the server and the helper processes and waits for their ports, then
// measures the paths one after another, and last opens many idle connections and compares resident
// memory. Run counts and sizes come from environment variables. The sink is created first and so
// destroyed last, since it joins a thread per connection.
int envInt(const char* name, int fallback) {
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? fallback : v.toInt();
}

// Binds to loopback only and ends the process on failure, so callers need not check the result.
// The long backlog lets connections complete before anyone calls accept, which throughRelay relies
// on.
int listenOn(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Returns -1 when nothing accepts the connection, which waitForPort uses as its probe. On success
// the caller owns the descriptor. TCP_NODELAY keeps small messages from being held back to be
// merged, which would distort the round-trip figures.
int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may take only part of the data, so the loop advances until all of it is handed to the
// kernel. MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
// SIGPIPE would end the whole benchmark.
bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// TCP keeps no message boundaries, so 64 bytes may arrive as 40 and then 24; the loop collects
// them. An end of stream before the full size counts as failure, just like an error.
bool readExactly(int fd, char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size_t(size));
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// The internal host: "B" + 8-byte length → swallows that many bytes and answers "k"; "E" → echoes.
class Sink {
public:
    // port_ is declared before listener_, so it is already set when listenOn uses it. The thread
    // starts in the body because mutex_ and workers_ are declared after acceptor_ and must exist
    // before the thread touches them.
    Sink() : port_(kestrune::test::freeLoopbackPort()), listener_(listenOn(port_)) {
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                // The destructor's shutdown of the listener makes the blocked accept fail, which
                // is how this thread ends.
                if (fd < 0) {
                    return;
                }
                std::lock_guard lock(mutex_);
                workers_.emplace_back([fd] { serve(fd); });
            }
        });
    }
    ~Sink() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Joined first, so no worker can be added while the list is walked below. Each worker
        // returns only when its connection has ended, so clients must be closed before the sink is
        // destroyed, or this blocks.
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) {
            t.join();
        }
    }
    quint16 port() const { return port_; }

private:
    static void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char mode = 0;
        // A connection closed without sending anything ends here. The port probes of waitForPort
        // that pass through socat or ssh look like this to the sink.
        if (!readExactly(fd, &mode, 1)) {
            ::close(fd);
            return;
        }
        // Small buffers: the idle figure below counts this process, sink threads included.
        std::vector<char> buffer(mode == 'B' ? (1 << 20) : 4096);
        if (mode == 'B') {
            quint64 size = 0;
            // The length is sent as raw memory in the machine's own byte order, which works
            // because both ends run in this process.
            readExactly(fd, reinterpret_cast<char*>(&size), 8);
            while (size > 0) {
                // Never asks for more than the announced rest, so size cannot drop below zero and
                // wrap around.
                const ssize_t n = ::read(fd, buffer.data(), std::min<quint64>(size, buffer.size()));
                if (n <= 0) {
                    break;
                }
                size -= quint64(n);
            }
            writeAll(fd, "k", 1);
        } else {
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n <= 0 || !writeAll(fd, buffer.data(), n)) {
                    break;
                }
            }
        }
        // Wait for the client to end before closing, so no reset races the last answer.
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }

    quint16 port_;
    int listener_;
    std::thread acceptor_;
    std::mutex mutex_;  // guards workers_; leaf lock
    std::vector<std::thread> workers_;
};

// One way to reach the sink: returns a connected descriptor.
using Connect = std::function<int()>;

// Returns the seconds from the first byte sent to the sink's answer, or -1 on failure. Opening the
// connection is not timed. With the default 1 GiB the loop writes 1,024 blocks of 1 MiB.
double bulkSeconds(const Connect& open, qint64 bytes) {
    const int fd = open();
    if (fd < 0) {
        return -1;
    }
    std::vector<char> block(1 << 20, 'x');
    QElapsedTimer timer;
    timer.start();
    const quint64 size = quint64(bytes);
    writeAll(fd, "B", 1);
    writeAll(fd, reinterpret_cast<const char*>(&size), 8);
    qint64 left = bytes;
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, qint64(block.size()));
        if (!writeAll(fd, block.data(), n)) {
            ::close(fd);
            return -1;
        }
        left -= n;
    }
    // The clock runs until the sink has answered. Stopping after the last send would leave out
    // data still waiting in socket and relay buffers and make buffering paths look faster.
    char ack = 0;
    const bool ok = readExactly(fd, &ack, 1) && ack == 'k';
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return ok ? seconds : -1;
}

// Median microseconds of a 64-byte round trip.
double roundTripMicros(const Connect& open, int count) {
    const int fd = open();
    if (fd < 0) {
        return -1;
    }
    // Picks echo mode once for the connection, outside the timed loop, so the samples hold only
    // the 64-byte messages.
    writeAll(fd, "E", 1);
    char message[64];
    std::fill(std::begin(message), std::end(message), 'r');
    char back[64];
    std::vector<double> samples;
    // Sends strictly one message at a time: the next leaves only after the echo of the previous
    // one is complete, so this measures latency and not throughput.
    for (int i = 0; i < count + 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!writeAll(fd, message, 64) || !readExactly(fd, back, 64)) {
            ::close(fd);
            return -1;
        }
        if (i >= 20) {  // the first ones warm up the path
            samples.push_back(double(timer.nsecsElapsed()) / 1e3);
        }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    std::sort(samples.begin(), samples.end());
    // Takes the element at half the size without averaging: 2,000 samples give the one at index
    // 1000.
    return samples[samples.size() / 2];
}

// Works on a copy. For an even count it returns the upper of the two middle values: of 1, 2, 3, 4
// it gives 3. An empty list gives -1, the same mark the measurements use for failure.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// A relay of ours behind a listener of the benchmark: the client's connection is accepted here and handed
// to the relay thread, as the tunnel listener does.
Connect throughRelay(int listener, quint16 port, std::function<void(int)> start) {
    // Connect and accept can run one after the other on the same thread because the kernel
    // completes the connection through the listener's backlog. The accepted end belongs to this
    // client only as long as nothing else connects to that port. The accepted descriptor is handed
    // to start and not closed here; the caller gets the client end.
    return [listener, port, start] {
        const int fd = connectTo(port);
        const int accepted = ::accept(listener, nullptr, nullptr);
        start(accepted);
        return fd;
    };
}

// Polls by really connecting, about every 50 ms, and closes the probe at once. For a forwarding
// port that also creates a short connection to the destination behind it.
bool waitForPort(quint16 port, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

long rssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // A line such as "VmRSS:   5120 kB" loses its six-character label, is trimmed to "5120
            // kB" and yields 5120.
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// Ties a helper process to a scope, so the early return in main stops it too. It is asked to
// terminate first and killed if it has not ended within 3 seconds.
struct Peer {
    QProcess process;
    ~Peer() {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kestrune::tls::installExtraCaFromEnvironment();
    kestrune::platform::raiseDescriptorLimit();

    const int runs = envInt("KESTRUNE_BENCH_RUNS", 3);
    // Widened to 64 bits before the shift: 1024 becomes 1,073,741,824 bytes, while 4096 MiB would
    // no longer fit a 32-bit int.
    const qint64 bytes = qint64(envInt("KESTRUNE_BENCH_MIB", 1024)) << 20;
    const int trips = envInt("KESTRUNE_BENCH_TRIPS", 2000);
    const int idle = envInt("KESTRUNE_BENCH_IDLE", 1000);

    Sink sink;
    TestServer server;
    server.config()["tunnels"] = QJsonObject{{QString::fromLatin1(TestServer::kUser),
                                              QJsonArray{QJsonObject{{"name", "bench"},
                                                                     {"host", "bench.firma.local"},
                                                                     {"address", "127.0.0.1"},
                                                                     {"ports", QJsonArray{sink.port()}}}}}};
    // Every idle relay is a server connection of its own, all from one address: room for all of them beside
    // the measured ones (the server inherits the descriptor limit raised above).
    server.config()["limits"] =
        QJsonObject{{"connections", 2 * idle + 64}, {"connectionsPerAddress", 2 * idle + 64}};
    // Starts after the tunnel and the limits are in its configuration. With the default of 1,000
    // idle relays both limits come to 2,064.
    server.start();
    const Account account{server.url(), QString::fromLatin1(TestServer::kUser),
                          QString::fromLatin1(TestServer::kPassword), std::nullopt};
    const QUrl url =
        *kestrune::tunnels::TunnelService::tunnelUrl(account, QStringLiteral("bench"), sink.port());
    const QByteArray authorization = kestrune::KestruneAPI(account).basicAuthorization();

    // socat: a plain TCP relay, a process per connection like the usual set-up.
    const quint16 socatPort = kestrune::test::freeLoopbackPort();
    Peer socat;
    // The fork option gives each accepted connection a child of its own and keeps the listener
    // open, which the repeated runs need.
    socat.process.start(QStringLiteral("socat"),
                        {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,nodelay").arg(socatPort),
                         QStringLiteral("TCP:127.0.0.1:%1,nodelay").arg(sink.port())});
    // ssh -L through a private sshd with throw-away keys.
    QTemporaryDir keys;
    const auto keygen = [&](const QString& name) {
        // execute waits for ssh-keygen to finish, so both key pairs are on disk before the public
        // key is copied below.
        QProcess::execute(QStringLiteral("ssh-keygen"),
                          {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                           QStringLiteral("-N"), QString(), QStringLiteral("-f"), keys.filePath(name)});
    };
    keygen(QStringLiteral("host"));
    keygen(QStringLiteral("user"));
    // Makes the new user key the one that sshd accepts, as its AuthorizedKeysFile option points to
    // this copy.
    QFile::copy(keys.filePath(QStringLiteral("user.pub")), keys.filePath(QStringLiteral("authorized_keys")));
    // Common sshd packages use this directory for privilege separation and refuse to start when it
    // is missing.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    const quint16 sshdPort = kestrune::test::freeLoopbackPort();
    const quint16 sshPort = kestrune::test::freeLoopbackPort();
    Peer sshd;
    // -D keeps sshd in the foreground, so the process held by Peer is the server itself and can be
    // ended through it. Reading /dev/null as configuration keeps the machine's own sshd settings
    // out, so what matters is set by the options here.
    sshd.process.start(
        QStringLiteral("/usr/sbin/sshd"),
        {QStringLiteral("-D"),
         QStringLiteral("-e"),
         QStringLiteral("-f"),
         QStringLiteral("/dev/null"),
         QStringLiteral("-p"),
         QString::number(sshdPort),
         QStringLiteral("-h"),
         keys.filePath(QStringLiteral("host")),
         QStringLiteral("-o"),
         QStringLiteral("ListenAddress=127.0.0.1"),
         QStringLiteral("-o"),
         QStringLiteral("AuthorizedKeysFile=") + keys.filePath(QStringLiteral("authorized_keys")),
         QStringLiteral("-o"),
         QStringLiteral("StrictModes=no"),
         QStringLiteral("-o"),
         QStringLiteral("PidFile=none"),
         QStringLiteral("-o"),
         QStringLiteral("UsePAM=no"),
         QStringLiteral("-o"),
         QStringLiteral("PermitRootLogin=yes")});
    // The ssh client does not retry a refused connection; it would exit if it started before sshd
    // listens.
    waitForPort(sshdPort, 10000);
    Peer ssh;
    // BatchMode makes ssh fail instead of waiting for input nobody will give, and
    // ExitOnForwardFailure ends it when the local port cannot be bound. The host key is new on
    // each run, so it is neither checked against nor stored in the user's known hosts.
    ssh.process.start(
        QStringLiteral("ssh"),
        {QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
         QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-o"),
         QStringLiteral("BatchMode=yes"), QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
         QStringLiteral("-i"), keys.filePath(QStringLiteral("user")), QStringLiteral("-p"),
         QString::number(sshdPort), QStringLiteral("-L"),
         QStringLiteral("127.0.0.1:%1:127.0.0.1:%2").arg(sshPort).arg(sink.port()),
         QString::fromLocal8Bit(qgetenv("USER").isEmpty() ? "root" : qgetenv("USER")) +
             QStringLiteral("@127.0.0.1")});
    // ssh opens its local port only after logging in, so reaching sshPort shows that both sshd and
    // the login work.
    if (!waitForPort(socatPort, 10000) || !waitForPort(sshPort, 20000)) {
        std::fprintf(stderr, "bench: socat or ssh -L did not come up\n%s\n",
                     ssh.process.readAllStandardError().constData());
        return 1;
    }

    // Declared after the sink and the server, so it is destroyed before them. The connect
    // functions below hold a reference to it and must not be used after it is gone.
    detail::RelayHost relays;
    const quint16 directPort = kestrune::test::freeLoopbackPort();
    const int directListener = listenOn(directPort);
    const quint16 wsPort = kestrune::test::freeLoopbackPort();
    const int wsListener = listenOn(wsPort);
    const quint16 sinkPort = sink.port();

    const Connect raw = [sinkPort] { return connectTo(sinkPort); };
    const Connect viaSocat = [socatPort] { return connectTo(socatPort); };
    const Connect viaSsh = [sshPort] { return connectTo(sshPort); };
    const Connect viaDirect = throughRelay(directListener, directPort, [&relays, sinkPort](int fd) {
        relays.startDirect(fd, QStringLiteral("127.0.0.1"), sinkPort);
    });
    const Connect viaWebSocket = throughRelay(wsListener, wsPort, [&relays, url, authorization](int fd) {
        relays.startWebSocket(fd, url, authorization);
    });

    struct Path {
        const char* name;
        Connect open;
        double mibPerSecond = 0;
        double micros = 0;
    };
    // The names double as lookup keys for find below, which dereferences its result without a
    // check: a renamed path must be renamed there as well.
    std::vector<Path> paths = {{"raw", raw},
                               {"socat", viaSocat},
                               {"ssh -L", viaSsh},
                               {"direct", viaDirect},
                               {"websocket", viaWebSocket}};
    for (Path& path : paths) {
        std::vector<double> rates, latencies;
        // Bulk and round-trip measurements alternate, so a passing load on the machine is less
        // likely to fall on only one of the two figures.
        for (int r = 0; r < runs; ++r) {
            const double seconds = bulkSeconds(path.open, bytes);
            // Bytes to MiB, then per second: 1 GiB in 0.5 s gives 1024 / 0.5 = 2048 MiB/s. A
            // failed run is entered as -1 and sorts to the low end.
            rates.push_back(seconds > 0 ? double(bytes) / (1 << 20) / seconds : -1);
            latencies.push_back(roundTripMicros(path.open, trips));
        }
        path.mibPerSecond = median(rates);
        path.micros = median(latencies);
        std::printf("path %-10s bulk %.0f MiB/s  round trip %.1f us  (median of %d)\n", path.name,
                    path.mibPerSecond, path.micros, runs);
        std::fflush(stdout);
    }
    const auto find = [&](const char* name) -> const Path& {
        return *std::find_if(paths.begin(), paths.end(),
                             [&](const Path& p) { return std::strcmp(p.name, name) == 0; });
    };
    const Path& ws = find("websocket");
    const Path& sshL = find("ssh -L");
    const Path& direct = find("direct");
    const Path& so = find("socat");
    const Path& limit = find("raw");
    std::printf(
        "bench tunnel-websocket-bulk: ours=%.0fMiB/s peer=%.0fMiB/s ratio=%.2f (ssh -L; higher is better)\n",
        ws.mibPerSecond, sshL.mibPerSecond, ws.mibPerSecond / sshL.mibPerSecond);
    std::printf("bench tunnel-websocket-rtt: ours=%.1fus peer=%.1fus ratio=%.2f (ssh -L; lower is better)\n",
                ws.micros, sshL.micros, ws.micros / sshL.micros);
    std::printf(
        "bench tunnel-direct-bulk: ours=%.0fMiB/s peer=%.0fMiB/s ratio=%.2f (socat; higher is better)\n",
        direct.mibPerSecond, so.mibPerSecond, direct.mibPerSecond / so.mibPerSecond);
    std::printf("bench tunnel-direct-rtt: ours=%.1fus peer=%.1fus ratio=%.2f (socat; lower is better)\n",
                direct.micros, so.micros, direct.micros / so.micros);
    std::printf("bench tunnel-raw-limit: bulk=%.0fMiB/s rtt=%.1fus\n", limit.mibPerSecond, limit.micros);
    std::fflush(stdout);

    // Idle WebSocket relays: what this process holds for each (the server's side is not counted). The sink
    // runs in this process too, so the same number of idle connections straight to it is measured first and
    // subtracted.
    const auto idleKiB = [&](const Connect& open, std::vector<int>& fds, int* alive) {
        // Opens all connections first and leaves them open in fds, which the caller has to close.
        // Resident memory is compared before and after, so anything else this process allocates
        // meanwhile is counted too.
        const long before = rssKiB();
        for (int i = 0; i < idle; ++i) {
            fds.push_back(open());
        }
        *alive = 0;
        for (int fd : fds) {
            char byte = 'i';
            // One echoed byte per connection proves that the path works through to the sink. It
            // also makes the sink's worker allocate its buffer, so both measurements include that
            // cost.
            writeAll(fd, "E", 1);
            *alive += (writeAll(fd, &byte, 1) && readExactly(fd, &byte, 1)) ? 1 : 0;
        }
        // Gives the threads of this process a moment to become idle before memory is read again.
        QThread::msleep(500);
        return double(rssKiB() - before);
    };
    std::vector<int> straight, relayed;
    int directAlive = 0, relayedAlive = 0;
    const double sinkOnly = idleKiB(raw, straight, &directAlive);
    // The straight connections stay open meanwhile. Closing them first would free memory that the
    // relays could reuse, and the growth would come out too small.
    const double withRelays = idleKiB(viaWebSocket, relayed, &relayedAlive);
    // If the straight connections add 20,000 KiB and the relayed ones 50,000 KiB, 1,000 relays
    // cost 30.0 KiB each and 29.3 MiB together. The division uses the requested number, while the
    // printed count is of relays that echoed.
    std::printf(
        "bench tunnel-idle-relays: ours=%.1fKiB/relay peer=n/a ratio=n/a (%d WebSocket relays open, "
        "%.1f MiB for all; sink's own %.1f KiB/connection subtracted)\n",
        (withRelays - sinkOnly) / idle, relayedAlive, (withRelays - sinkOnly) / 1024.0, sinkOnly / idle);
    // Ending the connections lets the sink's workers leave their read loops; its destructor waits
    // for them when main returns.
    for (int fd : straight) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    for (int fd : relayed) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    ::close(directListener);
    ::close(wsListener);
    return 0;
}
