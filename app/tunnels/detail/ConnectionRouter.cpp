/*
 * Decides for an accepted descriptor whether it is relayed and by which way. admit() checks the
 * peer's user and takes a relay slot, then launches route(), which asks isDirect() and starts a
 * direct or a WebSocket relay. Each path that starts no relay closes the descriptor here.
 */
#include "app/tunnels/detail/ConnectionRouter.h"

#include "access/KestruneAPI.h"
#include "app/tunnels/TcpProbe.h"
#include "app/tunnels/TunnelService.h"
#include "base/Async.h"
#include "platform/log/Log.h"
#include "platform/net/SocketOwner.h"

#include <unistd.h>

namespace kestrune::tunnels::detail {

ConnectionRouter::ConnectionRouter(const TunnelServiceOptions& options, const std::optional<Account>& account,
                                   QObject* context)
    : options_(options), account_(account), context_(context), relays_(options.relay) {}

QCoro::Task<bool> ConnectionRouter::isDirect(TunnelTarget target, quint16 port) {
    if (!target.address || target.address->isEmpty()) {
        co_return false;
    }
    const double now = options_.clock->now();
    if (auto it = direct_.find(target.name); it != direct_.end()) {
        // With a lifetime of 60 s, an answer from second 100 still serves at 159 and is probed
        // again at 160. The port is not in the key, so one answer serves all ports of the target.
        if (now - it->second.probedAt < double(options_.directCacheLifetime.count())) {
            co_return it->second.reachable;
        }
    }
    const QString address = *target.address;
    const QString name = target.name;
    // The service may be destroyed during the probe: the context is copied into the coroutine
    // beforehand, and direct_ is touched only while it lives.
    QPointer<QObject> context = context_;
    const bool reachable = co_await tcpProbe(address, port, options_.probeTimeout);
    if (context) {
        direct_[name] = Reachability{reachable, options_.clock->now()};
    }
    co_return reachable;
}

void ConnectionRouter::admit(int fd, const QString& key, TunnelTarget target, quint16 port,
                             RelayCounter counter) {
    // The listener is on loopback, where every local user can connect: only the user's own programs may use
    // the tunnel (it carries the user's credentials). Unknown owners are refused as well.
    const std::optional<uid_t> owner = platform::tcpPeerOwner(fd);
    if (!owner || *owner != ::geteuid()) {
        log::error("Lauscher %s: Verbindung von Benutzer %s abgewiesen", qUtf8Printable(key),
                   owner ? qUtf8Printable(QString::number(*owner)) : "unbekannt");
        ::close(fd);
        return;
    }
    // Taken before the probe, so connections still waiting in route() count towards the limit too.
    RelayCounter::Slot slot = counter.take(options_.maxRelaysPerListener);
    if (!slot) {
        log::error("Lauscher %s: Verbindung abgewiesen, schon %d Verbindungen offen", qUtf8Printable(key),
                   options_.maxRelaysPerListener);
        ::close(fd);
        return;
    }
    launch(route(fd, std::move(target), port, std::move(slot)));
}

QCoro::Task<void> ConnectionRouter::route(int fd, TunnelTarget target, quint16 port,
                                          RelayCounter::Slot slot) {
    QPointer<QObject> context = context_;
    bool direct = false;
    try {
        direct = co_await isDirect(target, port);
    } catch (...) {
        direct = false;
    }
    if (!context) {
        ::close(fd);
        co_return;
    }
    if (direct && target.address) {
        relays_.startDirect(fd, *target.address, port, slot);
        co_return;
    }
    // The account is read after the wait, so a sign-in during the probe decides the server and
    // credentials used.
    std::optional<QUrl> url =
        account_ ? TunnelService::tunnelUrl(*account_, target.name, port) : std::nullopt;
    if (!url) {
        ::close(fd);
        co_return;
    }
    KestruneAPI api(*account_);
    relays_.startWebSocket(fd, *url, api.basicAuthorization(), slot);
}

}  // namespace kestrune::tunnels::detail
