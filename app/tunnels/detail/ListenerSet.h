#pragma once

#include "access/ServerRecords.h"
#include "base/SessionGuard.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>
#include <map>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace kestrune::tunnels {
struct TunnelServiceOptions;
class TunnelListener;
}  // namespace kestrune::tunnels

namespace kestrune::tunnels::detail {

class ConnectionRouter;

// Main-thread only. The loopback listeners, one per (target, port) under the key "name:port": opened on the
// target's loopback address (through the helper for ports a user may not bind), closed when their key is no
// longer wanted, dropped when they fail. Also the ports someone else listens on already: their hosts stay out
// of the mapping, since the host's name would lead the user's programs to that listener.
class ListenerSet {
public:
    // `options` and `targets` are the service's fields, `context` the service; all outlive the set.
    ListenerSet(const TunnelServiceOptions& options, const QList<TunnelTarget>& targets,
                ConnectionRouter& router, QObject* context);
    ~ListenerSet();

    QStringList keys() const;
    // Opens missing listeners for the service's targets and closes unwanted ones; stops opening once the
    // guard no longer holds.
    QCoro::Task<void> sync(SessionGuard guard);
    void closeAll();

    // Forgets the taken ports of the previous pass and looks for those of `targets`.
    void findTaken(const QList<TunnelTarget>& targets);
    QSet<QString> takenHosts() const;
    // The text the user sees about taken ports; nothing when none is.
    std::optional<QString> takenMessage() const;

private:
    struct TakenPort {
        QString host;
        QString address;
        int port = 0;
        std::optional<uid_t> owner;
    };

    QCoro::Task<void> open(TunnelTarget target, int port, QString key);
    void failed(const QString& key, const QString& reason);
    int unprivilegedPortStart() const;
    void noteTaken(const QString& key, const QString& host, const QString& address, int port,
                   std::optional<uid_t> owner);
    bool holdsAddress(const QString& address, int port) const;

    const TunnelServiceOptions& options_;
    const QList<TunnelTarget>& targets_;
    ConnectionRouter& router_;
    QPointer<QObject> context_;
    std::map<QString, std::unique_ptr<TunnelListener>> listeners_;
    // Keys whose listener is being obtained from the helper.
    QSet<QString> pending_;
    // Ports found taken by another listener in the latest pass, by listener key.
    std::map<QString, TakenPort> taken_;
};

}  // namespace kestrune::tunnels::detail
