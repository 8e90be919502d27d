/*
 * Serves a domain's control socket: it admits peers of the same user, cuts their bytes into
 * request lines, answers each line and then emits the matching signal. Unfinished input is kept
 * per connection, while all watchers share one last-sent report. That report is compared with a
 * fresh one on a timer, after a queued change notice and when a watcher joins, and is sent only if
 * it differs. The mount state and sync source are read when a reply is built, so they can be set
 * at any time.
 */
#include "DomainControlServer.h"

#include "DomainControlProtocol.h"
#include "base/Error.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrune::fp {
namespace {

// True when a process accepts connections at path.
bool socketIsLive(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
                std::min<size_t>(path.size(), sizeof(address.sun_path) - 1));
    // A socket file outlives its process, so its existence proves nothing; connecting succeeds
    // only if something is listening behind it.
    const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return live;
}

}  // namespace

struct DomainControlServer::Private {
    QString socketPath;
    QLocalServer server;
    // An entry is created when bytes are first served and removed on disconnect. The serving loop
    // takes a missing entry as the sign that the connection is gone.
    QHash<QLocalSocket*, QByteArray> pending;  // unfinished request line per connection
    bool mounted = false;
    QString mountPath;
    std::function<SyncReport()> sync;
    QSet<QLocalSocket*> watchers;
    // One value for the whole set, which works only because a newcomer starts from the same report
    // as the others. It means nothing while there are no watchers.
    SyncReport lastPushed;  // what the watchers got last
    QTimer watchPoll;       // runs while there are watchers
    bool pushQueued = false;

    SyncReport current() const { return sync ? sync() : SyncReport(); }
};

DomainControlServer::DomainControlServer(QString socketPath, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
    d->socketPath = std::move(socketPath);
    d->watchPoll.setInterval(kWatchPoll);
    connect(&d->watchPoll, &QTimer::timeout, this, &DomainControlServer::pushSync);
    connect(&d->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = d->server.nextPendingConnection()) {
            accept(socket);
        }
    });
}

DomainControlServer::~DomainControlServer() {
    // Connections end before the state their handlers use goes away.
    for (QLocalSocket* socket : d->server.findChildren<QLocalSocket*>()) {
        // Deleting a connected socket can emit disconnected, whose handler would change the
        // pending and watcher containers and schedule a second deletion.
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
    d->server.close();
}

QString DomainControlServer::socketPath() const {
    return d->socketPath;
}

void DomainControlServer::setSyncSource(std::function<SyncReport()> source) {
    d->sync = std::move(source);
}

void DomainControlServer::setMountState(bool mounted, const QString& mountPath) {
    d->mounted = mounted;
    d->mountPath = mountPath;
}

// The order matters: the folder is made private first, then a leftover file is probed before it is
// unlinked, because removing a live server's file would cut it off from new clients. The leftover
// has to go, since binding to an existing path fails.
void DomainControlServer::listen() {
    platform::makeOwnPrivateFolder(QFileInfo(d->socketPath).absolutePath());

    const QByteArray path = QFile::encodeName(d->socketPath);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is refused as a non-socket even
    // if it points to one.
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            throw Error(ErrorDomain::kPosix, EEXIST,
                        d->socketPath + QStringLiteral(": vorhanden und keine Socket-Datei"));
        }
        if (socketIsLive(path)) {
            throw Error(ErrorDomain::kPosix, EADDRINUSE,
                        d->socketPath + QStringLiteral(": ein anderer Prozess bedient diese Domain bereits"));
        }
        // Left behind by a process that crashed.
        ::unlink(path.constData());
    }

    // Has to come before listen, which applies the options as it creates the socket.
    d->server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!d->server.listen(d->socketPath)) {
        throw Error(ErrorDomain::kPosix, EIO, d->socketPath + QStringLiteral(": ") + d->server.errorString());
    }
}

void DomainControlServer::accept(QLocalSocket* socket) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // The kernel supplies these credentials, so the peer cannot choose them. The check precedes
    // any handler and any read, so a refused peer's bytes are never parsed.
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::geteuid()) {
        log::error("Steuerverbindung abgelehnt: %s",
                   qUtf8Printable(QStringLiteral("Benutzer %1").arg(qlonglong(credentials.uid))));
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        d->pending.remove(socket);
        d->watchers.remove(socket);
        if (d->watchers.isEmpty()) {
            d->watchPoll.stop();
        }
        socket->deleteLater();
    });
    // Bytes may have arrived before readyRead was connected, and no further signal is certain to
    // announce them.
    serve(socket);
}

void DomainControlServer::serve(QLocalSocket* socket) {
    QByteArray& buffer = d->pending[socket];
    buffer += socket->readAll();

    // Requests are answered one at a time; a signal handler may destroy the server or the socket.
    QPointer<DomainControlServer> self(this);
    QPointer<QLocalSocket> connection(socket);
    for (;;) {
        // Looked up anew each round: a handler may have let other connections in or out, and a
        // change to the hash can invalidate references into it.
        const auto entry = d->pending.find(socket);
        if (entry == d->pending.end()) {
            return;  // disconnected meanwhile
        }
        QByteArray& input = *entry;
        // A read may hold several requests or part of one. For {"op":"status"}, a newline and
        // {"op":"st, end is 15: 16 bytes are taken off, the request is answered, and the 9 left
        // wait for more input.
        const qsizetype end = input.indexOf('\n');
        if (end < 0) {
            // Stops a line without a newline from growing without limit. An overlong line that
            // does end is refused by the parser instead, and its connection stays open.
            if (input.size() > kMaxDomainControlLine) {
                socket->write(domainControlErrorReply(QStringLiteral("Anfrage zu lang")));
                socket->disconnectFromServer();
                d->pending.remove(socket);
            }
            return;
        }
        const QByteArray request = input.left(end);
        // Removed before the request is acted on, so that a nested call for this socket cannot
        // serve it twice.
        input.remove(0, end + 1);

        const std::optional<DomainControlOp> op = parseDomainControlRequest(request);
        if (!op) {
            socket->write(domainControlErrorReply(QStringLiteral("Unbekannte Anfrage")));
            continue;
        }
        std::optional<DriveSettings> settings;
        if (*op == DomainControlOp::Configure) {
            settings = parseDomainControlSettings(request);
            if (!settings) {
                socket->write(domainControlErrorReply(QStringLiteral("Unlesbare Einstellungen")));
                continue;
            }
        }
        if (*op == DomainControlOp::Watch) {
            // Every watcher has had the same last report: the others are brought up to date before the
            // newcomer starts from it.
            pushSync();
            // With no watchers pushSync returned at once and lastPushed may be stale, so the first
            // watcher sets it afresh.
            if (d->watchers.isEmpty()) {
                d->lastPushed = d->current();
            }
            d->watchers.insert(socket);
            d->watchPoll.start();
        }
        socket->write(
            *op == DomainControlOp::Status || *op == DomainControlOp::Watch
                ? domainControlStatusReply(d->mounted, d->mountPath,
                                           *op == DomainControlOp::Watch ? d->lastPushed : d->current())
                : domainControlOkReply());
        socket->flush();
        switch (*op) {
            case DomainControlOp::SignalWorkingSet:
                emit workingSetSignalled();
                break;
            case DomainControlOp::SignalErrorResolved:
                emit errorResolved();
                break;
            case DomainControlOp::Stop:
                emit stopRequested();
                break;
            case DomainControlOp::Configure:
                // Present here, as a configure request without readable settings was answered and
                // skipped above.
                emit configured(*settings);
                break;
            case DomainControlOp::Status:
            case DomainControlOp::Watch:
                break;
        }
        // The loop head uses d and the socket, so both must still exist after the handlers have
        // run.
        if (!self || !connection) {
            return;
        }
    }
}

void DomainControlServer::syncChanged() {
    if (d->watchers.isEmpty() || d->pushQueued) {
        return;
    }
    // Coalesced: one change often comes with others in the same turn (an upload done, the next started).
    d->pushQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before pushing, so a change notified during the push queues another one. With
        // this object as context, the call is dropped if the server is destroyed first.
        d->pushQueued = false;
        pushSync();
    });
}

void DomainControlServer::pushSync() {
    if (d->watchers.isEmpty()) {
        return;
    }
    const SyncReport report = d->current();
    // Only the report decides: a changed mount state sends nothing by itself and travels with the
    // next differing report.
    if (report == d->lastPushed) {
        return;
    }
    d->lastPushed = report;
    const QByteArray line = domainControlStatusReply(d->mounted, d->mountPath, report);
    for (QLocalSocket* socket : std::as_const(d->watchers)) {
        socket->write(line);
        socket->flush();
    }
}

}  // namespace kestrune::fp
