#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"
#include "app/tunnels/detail/Relay.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>
#include <map>
#include <optional>

namespace kestrune::tunnels {
struct TunnelServiceOptions;
}

namespace kestrune::tunnels::detail {

// Main-thread only (the relays run on the relay thread). Where an accepted connection goes: straight to the
// target's `address` when a probe reached it (cached per target), else through the server's tunnel WebSocket
// with the credentials of the service's latest account.
class ConnectionRouter {
public:
    struct Reachability {
        bool reachable = false;
        double probedAt = 0;  // Clock seconds
    };

    // `options` and `account` are the service's fields and `context` the service; all outlive the router.
    ConnectionRouter(const TunnelServiceOptions& options, const std::optional<Account>& account,
                     QObject* context);

    QCoro::Task<bool> isDirect(TunnelTarget target, quint16 port);
    // Checks who connected and how many relays the listener carries, then relays or closes `fd`.
    void admit(int fd, const QString& key, TunnelTarget target, quint16 port, RelayCounter counter);

    const std::map<QString, Reachability>& direct() const { return direct_; }
    int liveRelays() const { return relays_.liveRelays(); }

private:
    QCoro::Task<void> route(int fd, TunnelTarget target, quint16 port, RelayCounter::Slot slot);

    const TunnelServiceOptions& options_;
    const std::optional<Account>& account_;
    QPointer<QObject> context_;
    std::map<QString, Reachability> direct_;
    RelayHost relays_;
};

}  // namespace kestrune::tunnels::detail
