/*
 * Keeps one local socket subscribed to a drive's reports and turns each reply line into a signal.
 * The constructor connects; once connected, the socket sends a Watch request, and readLines parses
 * the answers and emits reported. When the socket drops or cannot connect, the single-shot timer
 * leads back to connectNow. The flags in Private steer this: watching decides whether a drop is
 * announced by lost, and refused ends the retries for the life of the object.
 */
#include "platform/fileprovider/protocol/SyncWatch.h"

#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <utility>

namespace kestrune::fp {

struct SyncWatch::Private {
    QString socketPath;
    QLocalSocket socket;
    QTimer retry;
    bool watching = false;
    bool refused = false;  // the drive does not know the request: not asked again
};

SyncWatch::SyncWatch(QString socketPath, QObject* parent) : QObject(parent), d(std::make_unique<Private>()) {
    d->socketPath = std::move(socketPath);
    d->retry.setSingleShot(true);
    d->retry.setInterval(kRetry);
    connect(&d->retry, &QTimer::timeout, this, &SyncWatch::connectNow);
    connect(&d->socket, &QLocalSocket::connected, this,
            [this] { d->socket.write(domainControlRequest(DomainControlOp::Watch)); });
    connect(&d->socket, &QLocalSocket::readyRead, this, &SyncWatch::readLines);
    connect(&d->socket, &QLocalSocket::disconnected, this, [this] {
        // Cleared before the signal, so a slot on lost already sees isWatching() as false. A
        // connection that ended before its first valid report emits nothing.
        const bool was = std::exchange(d->watching, false);
        if (!d->refused) {
            d->retry.start();
        }
        if (was) {
            Q_EMIT lost();
        }
    });
    connect(&d->socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        // A refused or missing socket never reaches "connected", so "disconnected" does not come either.
        if (d->socket.state() == QLocalSocket::UnconnectedState && !d->retry.isActive() && !d->refused) {
            const bool was = std::exchange(d->watching, false);
            d->retry.start();
            if (was) {
                Q_EMIT lost();
            }
        }
    });
    connectNow();
}

SyncWatch::~SyncWatch() {
    // Handlers go first: abort can emit disconnected, which would start the timer and emit lost
    // from an object being destroyed.
    disconnect(&d->socket, nullptr, this, nullptr);
    d->socket.abort();
}

bool SyncWatch::isWatching() const {
    return d->watching;
}

void SyncWatch::connectNow() {
    if (d->socket.state() != QLocalSocket::UnconnectedState) {
        return;
    }
    d->socket.connectToServer(d->socketPath);
}

void SyncWatch::readLines() {
    while (d->socket.canReadLine()) {
        const QByteArray line = d->socket.readLine().trimmed();
        const QJsonDocument document = QJsonDocument::fromJson(line);
        const QJsonObject reply = document.object();
        if (!document.isObject() || !reply.value(QLatin1String("ok")).toBool()) {
            // Not an answer to a watch (a drive of an older release refuses the request): asking again would
            // only repeat it; whoever uses the watch asks for the state instead.
            log::error("Laufwerksstand: %s", "Laufwerksprozess antwortet unverständlich.");
            // Set before abort, whose disconnected signal may run the handler at once; with the
            // flag still false it would start a retry.
            d->refused = true;
            d->socket.abort();
            return;
        }
        const QJsonValue sync = reply.value(QLatin1String("sync"));
        // A missing sync counts as an empty report and still starts the watch. A sync that is no
        // object, or one fromJson rejects, is logged and skipped while the connection stays open.
        const std::optional<SyncReport> report =
            sync.isUndefined() ? std::optional<SyncReport>(SyncReport())
                               : (sync.isObject() ? SyncReport::fromJson(sync.toObject()) : std::nullopt);
        if (!report) {
            log::error("Laufwerksstand: %s",
                       "Laufwerksprozess meldet einen unverständlichen Stand der Übertragungen.");
            continue;
        }
        d->watching = true;
        Q_EMIT reported(*report);
    }
    // What remains here is a line without its end. Past the limit the connection is dropped, which
    // bounds the buffer and leads to a retry.
    if (d->socket.bytesAvailable() > kMaxDomainControlReply) {
        d->socket.abort();
    }
}

}  // namespace kestrune::fp
