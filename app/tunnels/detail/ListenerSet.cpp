/*
 * Opens and closes the loopback listeners that programs on this machine connect to, and hands
 * accepted connections to the router. findTaken() records the ports another program already
 * listens on, and sync() then skips those keys, so the search has to run first for its result to
 * count. A listener is bound directly where possible and through the helper where the port is
 * privileged. That request suspends, so everything read before it is checked again afterwards. A
 * listener that fails leaves the map, and a later sync() makes a new one.
 */
#include "app/tunnels/detail/ListenerSet.h"

#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/TunnelListener.h"
#include "app/tunnels/TunnelService.h"
#include "app/tunnels/detail/ConnectionRouter.h"
#include "base/Error.h"
#include "platform/log/Log.h"
#include "platform/net/SocketOwner.h"

#include <QFile>
#include <QHostAddress>

#include <algorithm>

#include <unistd.h>

namespace kestrune::tunnels::detail {
namespace {

// Name "db" and port 5432 give "db:5432". The host is not part of the key, so one target has one
// key per port.
QString listenerKey(const QString& name, int port) {
    return name + u':' + QString::number(port);
}

}  // namespace

// Options and targets are kept as references, so later code sees the list as it is at that moment,
// not as it was at construction.
ListenerSet::ListenerSet(const TunnelServiceOptions& options, const QList<TunnelTarget>& targets,
                         ConnectionRouter& router, QObject* context)
    : options_(options), targets_(targets), router_(router), context_(context) {}

// Defined here because the header only forward-declares TunnelListener, and destroying the
// unique_ptr entries needs the complete type.
ListenerSet::~ListenerSet() = default;

// The order is the map's string order, not port order: "web:443" comes before "web:80" because '4'
// sorts before '8'.
QStringList ListenerSet::keys() const {
    QStringList keys;
    for (const auto& [key, listener] : listeners_) {
        keys << key;
    }
    return keys;
}

// The first port a user may bind without the helper. An option of zero or more wins over the
// kernel setting; a negative one means ask the kernel. A file containing 80 makes port 80 bindable
// directly, while an unreadable or non-numeric file falls back to 1024.
int ListenerSet::unprivilegedPortStart() const {
    if (options_.unprivilegedPortStart >= 0) {
        return options_.unprivilegedPortStart;
    }
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    bool ok = false;
    int start = 1024;
    if (file.open(QIODevice::ReadOnly)) {
        start = file.readAll().trimmed().toInt(&ok);
    }
    return ok ? start : 1024;
}

QCoro::Task<void> ListenerSet::sync(SessionGuard guard) {
    QSet<QString> wanted;
    // Copies: the awaits below may let another pass replace the list.
    const QList<TunnelTarget> targets = targets_;
    for (const TunnelTarget& target : targets) {
        for (const int port : target.ports) {
            const QString key = listenerKey(target.name, port);
            // Recorded before the checks below, so a key that is skipped because its listener
            // already exists is not closed by the loop at the end.
            wanted.insert(key);
            // A pending key has a helper request running from an earlier pass; asking again would
            // request the same port twice.
            if (listeners_.count(key) || pending_.contains(key) || taken_.count(key)) {
                continue;
            }
            if (port < 1 || port > 65535) {
                log::error("Lauscher %s: %s", qUtf8Printable(key),
                           "Port außerhalb von 1 bis 65535, übergangen");
                continue;
            }
            co_await open(target, port, key);
            // Leaving here also skips the closing loop, so a key set collected for an ended
            // session never closes the listeners of the next one.
            if (!guard.current()) {
                co_return;
            }
        }
    }
    // Nothing suspends in this loop, so the map cannot change under the iterator; erase() hands
    // back the next valid one.
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (!wanted.contains(it->first)) {
            it->second->close();
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

// Covers only listeners already in the map. A request still at the helper is settled in open(),
// which looks at the current targets once the answer is there.
void ListenerSet::closeAll() {
    for (auto& [key, listener] : listeners_) {
        listener->close();
    }
    listeners_.clear();
}

// Parameters are taken by value so the coroutine frame owns them across the wait for the helper.
QCoro::Task<void> ListenerSet::open(TunnelTarget target, int port, QString key) {
    const QString address = loopbackAddress(target.host);
    auto listener = std::make_unique<TunnelListener>();
    // An accepted connection carries a copy of the target as it was when the listener was made.
    QObject::connect(listener.get(), &TunnelListener::accepted, context_,
                     [this, key, target, port, counter = listener->relays](int fd) {
                         router_.admit(fd, key, target, quint16(port), counter);
                     });
    // The raw pointer stays valid because the connection ends with the listener that sends the
    // signal.
    QObject::connect(
        listener.get(), &QTcpServer::acceptError, context_,
        [this, key, l = listener.get()](QAbstractSocket::SocketError) { failed(key, l->errorString()); });
    if (listener->listen(QHostAddress(address), quint16(port))) {
        listeners_[key] = std::move(listener);
        co_return;
    }
    // An address in use by one of our own listeners, such as two targets sharing host and port, is
    // not reported as taken.
    if (listener->serverError() == QAbstractSocket::AddressInUseError && !holdsAddress(address, port)) {
        // Someone bound the address since the pass looked: the host leaves the mapping again.
        noteTaken(key, target.host, address, port,
                  platform::tcpListenerOwner(address.toStdString(), quint16(port)));
        co_return;
    }
    const bool denied = listener->serverError() == QAbstractSocket::SocketAccessError;
    // Only a refused bind below the limit goes to the helper. With a limit of 1024, a refusal on
    // port 443 continues, and one on port 8080 ends here.
    if (!denied || port >= unprivilegedPortStart()) {
        // Skipped silently like a listener that cannot be created; the next pass tries again.
        co_return;
    }
    // A port a user may not bind: the helper binds it as root and passes the listening socket.
    if (options_.helper->helperMissing()) {
        log::error("Lauscher %s: %s", qUtf8Printable(key),
                   "Port nur mit dem Hilfsdienst möglich, der nicht installiert ist");
        co_return;
    }
    pending_.insert(key);
    // A local copy, since the set itself may be gone when the helper answers and its member could
    // then not be read.
    QPointer<QObject> context = context_;
    int fd = -1;
    std::optional<Error> failure;
    try {
        fd = co_await options_.helper->listen(address, quint16(port));
    } catch (...) {
        // Kept rather than handled here, so that the check for a vanished service and the removal
        // from pending_ also happen after a failure.
        failure = currentExceptionAsError(std::current_exception());
    }
    // Must come before any member is touched. The descriptor has no other owner at this point, so
    // it is closed here.
    if (!context) {
        if (fd >= 0) {
            ::close(fd);
        }
        co_return;
    }
    pending_.remove(key);
    if (failure) {
        log::error("Lauscher %s: %s", qUtf8Printable(key), qUtf8Printable(failure->description()));
        co_return;
    }
    // Asks the live list, not the copied target, because the targets may have been replaced during
    // the wait.
    const bool stillWanted = std::any_of(targets_.begin(), targets_.end(), [&](const TunnelTarget& t) {
        return t.name == target.name && t.ports.contains(port);
    });
    // The order matters: the listener adopts the descriptor only in the last test, so when an
    // earlier one rejects, the descriptor is still ours to close.
    if (!stillWanted || listeners_.count(key) || !listener->setSocketDescriptor(fd)) {
        ::close(fd);
        co_return;
    }
    listeners_[key] = std::move(listener);
}

void ListenerSet::failed(const QString& key, const QString& reason) {
    log::error("Lauscher %s: %s", qUtf8Printable(key), qUtf8Printable(reason));
    // Not closed here: the entry goes, and the next pass makes a new listener for the key.
    auto it = listeners_.find(key);
    if (it != listeners_.end()) {
        // This runs inside a signal of that same listener, so it must not be destroyed until
        // control is back in the event loop.
        it->second.release()->deleteLater();
        listeners_.erase(it);
    }
}

bool ListenerSet::holdsAddress(const QString& address, int port) const {
    for (const auto& [key, listener] : listeners_) {
        if (listener->serverPort() == port && listener->serverAddress() == QHostAddress(address)) {
            return true;
        }
    }
    return false;
}

void ListenerSet::findTaken(const QList<TunnelTarget>& targets) {
    taken_.clear();
    for (const TunnelTarget& target : targets) {
        const QString address = loopbackAddress(target.host);
        for (const int port : target.ports) {
            const QString key = listenerKey(target.name, port);
            // Our own listeners are left out, by key and by address, as the lookup below would
            // otherwise find them and report them as foreign.
            if (port < 1 || port > 65535 || listeners_.count(key) || taken_.count(key) ||
                holdsAddress(address, port)) {
                continue;
            }
            if (const auto owner = platform::tcpListenerOwner(address.toStdString(), quint16(port))) {
                noteTaken(key, target.host, address, port, owner);
            }
        }
    }
}

// One taken port is enough to name the whole host, even if its other ports have listeners.
QSet<QString> ListenerSet::takenHosts() const {
    QSet<QString> hosts;
    for (const auto& [key, taken] : taken_) {
        hosts.insert(taken.host);
    }
    return hosts;
}

// An empty owner means the user could not be determined; uid 0 is a real value and is printed as
// 0.
void ListenerSet::noteTaken(const QString& key, const QString& host, const QString& address, int port,
                            std::optional<uid_t> owner) {
    taken_[key] = TakenPort{host, address, port, owner};
    log::error("Lauscher %s: %s:%d ist schon belegt (Benutzer %s), %s bleibt ohne Tunnel",
               qUtf8Printable(key), qUtf8Printable(address), port,
               owner ? qUtf8Printable(QString::number(*owner)) : "unbekannt", qUtf8Printable(host));
}

std::optional<QString> ListenerSet::takenMessage() const {
    QStringList parts;
    for (const auto& [key, taken] : taken_) {
        const QString who = taken.owner ? QStringLiteral("Benutzer %1").arg(*taken.owner)
                                        : QStringLiteral("Besitzer unbekannt");
        parts << QStringLiteral("%1:%2 ist schon belegt (%3), %4 wird nicht umgeleitet")
                     .arg(taken.address)
                     .arg(taken.port)
                     .arg(who, taken.host);
    }
    if (parts.isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("Tunnel-Adresse ") + parts.join(QStringLiteral("; "));
}

}  // namespace kestrune::tunnels::detail
