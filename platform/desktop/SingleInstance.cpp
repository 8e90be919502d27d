/*
 * Decides through a file lock which process is the running instance, and carries one request and
 * one reply per connection over a Unix socket. On the serving side claim takes the lock before it
 * touches the socket, accept checks the peer's user, and serve reads the line, awaits the handler
 * and replies. On the asking side ask uses plain blocking system calls, so it needs no event loop.
 * Both sides share the path helpers, the lock probe and the line format, in which a line break
 * ends a message.
 */
#include "SingleInstance.h"

#include "base/Async.h"
#include "base/Error.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include <QCoro/QCoroSignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrune::desktop {
namespace {

Error processError(const QString& text) {
    return Error(ErrorDomain::kProcess, ProcessCode::kFailed, text);
}

QString lockPath(const QString& folder) {
    return folder + QStringLiteral("/app.lock");
}
QString socketPath(const QString& folder) {
    return folder + QStringLiteral("/app.sock");
}

// The lock file's descriptor with the exclusive lock taken, or -1 when another process holds it.
int takeLock(const QString& folder) {
    // A flock belongs to the open file, so a descriptor inherited by a started program would keep
    // the lock after this process ends; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symlink in
    // place of the lock file.
    const int fd = ::open(QFile::encodeName(lockPath(folder)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw Error::fromErrno(errno, lockPath(folder));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        // Only a lock held elsewhere counts as "taken"; other failures throw, so they are not
        // mistaken for a running instance.
        if (err == EWOULDBLOCK) {
            return -1;
        }
        throw Error::fromErrno(err, lockPath(folder));
    }
    return fd;
}

// The user at the other end as the kernel recorded it. A failed query gives uid_t(-1), which does
// not match our own uid, so both callers refuse the connection.
uid_t peerUid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return uid_t(-1);
    }
    return credentials.uid;
}

// Compact JSON holds no raw line break, as those inside strings are escaped; the one added here is
// therefore the end of the message.
QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Fills `buffer` up to its first line break; false on time-out, end of stream or an overlong line.
bool readLine(int fd, QByteArray& buffer, const QElapsedTimer& clock, std::chrono::milliseconds timeout) {
    char chunk[4096];
    while (!buffer.contains('\n')) {
        // The caller's clock may already have run: with a time-out of 500 ms and 200 ms spent on
        // connecting, 300 ms are left for the reply.
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0 || buffer.size() > SingleInstance::kMaxRequest) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // The cap keeps the value within an int; a longer time-out is simply waited out in rounds
        // of at most 60 seconds.
        const int ready = ::poll(&p, 1, int(std::min<qint64>(left, 60'000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the loop checks the time
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer.append(chunk, got);
    }
    return true;
}

}  // namespace

struct SingleInstance::Private {
    QString folder;
    // At least 0 exactly while the session is claimed; closing it gives the lock back.
    int lockFd = -1;
    Handler handler;
    QLocalServer server;
};

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
    d->folder = std::move(folder);
    // One signal may stand for several waiting connections, so the queue is emptied.
    connect(&d->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = d->server.nextPendingConnection()) {
            accept(socket);
        }
    });
}

SingleInstance::~SingleInstance() {
    // The server is the parent of the sockets it hands out. Deleting them clears the pointer a
    // suspended serve holds, so that on resuming it returns before it uses d again.
    for (QLocalSocket* socket : d->server.findChildren<QLocalSocket*>()) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
    d->server.close();
    if (d->lockFd >= 0) {
        // The socket goes before the lock, so a successor that takes the lock never meets our socket.
        ::unlink(QFile::encodeName(socketPath(d->folder)).constData());
        ::close(d->lockFd);
    }
}

QString SingleInstance::defaultFolder() {
    return platform::appRuntimeFolder();
}

bool SingleInstance::isClaimed() const {
    return d->lockFd >= 0;
}

bool SingleInstance::claim(Handler handler) {
    // A repeated claim succeeds but keeps the first handler; the new one is dropped.
    if (d->lockFd >= 0) {
        return true;
    }
    // The lock file is created inside this folder, so the folder has to come first.
    platform::makeOwnPrivateFolder(d->folder);
    const int fd = takeLock(d->folder);
    if (fd < 0) {
        return false;
    }
    d->lockFd = fd;
    d->handler = std::move(handler);
    // Whoever held the lock before us is gone; its socket file may have stayed behind.
    const QString path = socketPath(d->folder);
    ::unlink(QFile::encodeName(path).constData());
    d->server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!d->server.listen(path)) {
        const QString reason = d->server.errorString();
        ::close(d->lockFd);
        // With the lock given back, isClaimed is false again and another process can claim the
        // session.
        d->lockFd = -1;
        throw Error(ErrorDomain::kPosix, EIO, path + QStringLiteral(": ") + reason);
    }
    return true;
}

void SingleInstance::accept(QLocalSocket* socket) {
    const uid_t uid = peerUid(int(socket->socketDescriptor()));
    if (uid != ::geteuid()) {
        log::error("Verbindung eines anderen Benutzers abgelehnt: %s",
                   qUtf8Printable(QString::number(qlonglong(uid))));
        socket->abort();
        socket->deleteLater();
        return;
    }
    // From here the socket frees itself once the connection ends, whichever side closes it.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    launch(serve(socket));
}

QCoro::Task<void> SingleInstance::serve(QLocalSocket* socket) {
    // Both objects can be destroyed while this coroutine is suspended, so the pointers are checked
    // again after each wait.
    QPointer<QLocalSocket> connection(socket);
    QPointer<SingleInstance> self(this);
    QByteArray buffer;
    while (connection && !buffer.contains('\n') && buffer.size() <= kMaxRequest) {
        // Waits only when nothing is there yet: bytes that arrived before this point would not
        // raise readyRead again. The ten seconds count anew for each wait, not for the whole
        // request.
        if (connection->bytesAvailable() == 0) {
            // Bounded, so a peer that sends nothing (or a socket that goes away) cannot keep this frame.
            const auto arrived =
                co_await qCoro(connection.data(), &QLocalSocket::readyRead, std::chrono::seconds(10));
            if (!connection || !arrived) {
                if (connection) {
                    connection->abort();
                }
                co_return;
            }
        }
        buffer += connection->readAll();
    }
    if (!connection) {
        co_return;
    }
    QJsonObject reply;
    const qsizetype end = buffer.indexOf('\n');
    // A request that passes kMaxRequest without a line break has no end here. It becomes a null
    // document and gets the same error reply as broken JSON. Bytes after the first line break are
    // ignored.
    const QJsonDocument request = end < 0 ? QJsonDocument() : QJsonDocument::fromJson(buffer.left(end));
    if (!request.isObject()) {
        reply = QJsonObject{{QStringLiteral("ok"), false},
                            {QStringLiteral("error"), QStringLiteral("Ungültige Anfrage")}};
    } else {
        try {
            // A lambda coroutine reaches its captures through the function object. This copy lives
            // in the frame, so they stay valid even if the instance is destroyed while the handler
            // is suspended.
            Handler handler = d->handler;
            const QJsonObject object = request.object();
            reply = co_await handler(object);
        } catch (...) {
            reply = QJsonObject{
                {QStringLiteral("ok"), false},
                {QStringLiteral("error"), currentExceptionAsError(std::current_exception()).description()}};
        }
    }
    if (!connection || !self) {
        co_return;
    }
    connection->write(line(reply));
    connection->flush();
    // Closes only after the pending bytes are written, so the reply is not cut off; the
    // disconnected signal then deletes the socket.
    connection->disconnectFromServer();
}

std::optional<QJsonObject> SingleInstance::ask(const QString& folder, const QJsonObject& request,
                                               std::chrono::milliseconds timeout) {
    // takeLock would create the file, or throw when the folder is absent; neither should happen
    // just for asking.
    if (!QFileInfo::exists(lockPath(folder))) {
        return std::nullopt;
    }
    QElapsedTimer clock;
    clock.start();
    const QByteArray path = QFile::encodeName(socketPath(folder));
    // Each round probes the lock again, so an instance that ends while we retry gives "nothing"
    // instead of an error.
    for (;;) {
        // Probing the lock tells a running instance from a file left by one that has ended.
        const int probe = takeLock(folder);
        if (probe >= 0) {
            ::close(probe);
            return std::nullopt;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw Error::fromErrno(errno, socketPath(folder));
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The comparison leaves room for the terminating zero, which the zeroed struct already
        // supplies: with a sun_path of 108 bytes, a path of 107 still fits.
        if (size_t(path.size()) >= sizeof(address.sun_path)) {
            ::close(fd);
            throw processError(socketPath(folder) + QStringLiteral(": Pfad zu lang"));
        }
        std::memcpy(address.sun_path, path.constData(), path.size());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            // The lock holder may have taken the lock and not yet opened its socket.
            if (clock.elapsed() > std::min<qint64>(timeout.count(), 5'000)) {
                throw processError(QStringLiteral("Das laufende Kestrune antwortet nicht."));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Checked before sending, so the request does not reach a socket opened by another user.
        if (peerUid(fd) != ::geteuid()) {
            ::close(fd);
            throw processError(socketPath(folder) + QStringLiteral(": gehört einem anderen Benutzer"));
        }
        const QByteArray out = line(request);
        qsizetype written = 0;
        // send may take only part of the line. MSG_NOSIGNAL turns a closed peer into an error here
        // instead of a SIGPIPE that would end the process.
        while (written < out.size()) {
            const ssize_t n =
                ::send(fd, out.constData() + written, size_t(out.size() - written), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::close(fd);
                throw processError(QStringLiteral("Das laufende Kestrune antwortet nicht."));
            }
            written += n;
        }
        QByteArray buffer;
        const bool complete = readLine(fd, buffer, clock, timeout);
        ::close(fd);
        if (!complete) {
            throw processError(QStringLiteral("Das laufende Kestrune antwortet nicht."));
        }
        const QJsonDocument reply = QJsonDocument::fromJson(buffer.left(buffer.indexOf('\n')));
        if (!reply.isObject()) {
            throw processError(QStringLiteral("Das laufende Kestrune antwortet unverständlich."));
        }
        return reply.object();
    }
}

}  // namespace kestrune::desktop
