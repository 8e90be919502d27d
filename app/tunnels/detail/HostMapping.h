#pragma once

#include "access/ServerRecords.h"
#include "app/tunnels/HelperGateway.h"
#include "base/Error.h"
#include "base/SessionGuard.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>
#include <optional>

namespace kestrune::tunnels::detail {

// Main-thread only. The host → loopback address map the helper holds for this user: built from the targets,
// sent only when it differs from the one the helper last accepted, withdrawn at sign-out.
class HostMapping {
public:
    explicit HostMapping(HelperGateway& helper) : helper_(helper) {}

    const QMap<QString, QString>& applied() const { return applied_; }

    // Each host once (the first target's), in list order, without the hosts in `leftOut`.
    static QMap<QString, QString> build(const QList<TunnelTarget>& targets, const QSet<QString>& leftOut);

    // Sends `mapping` unless it is the applied one. Answers the helper's error; nothing on success, and
    // nothing when the guard no longer holds (the caller checks it). Never throws.
    QCoro::Task<std::optional<Error>> apply(QMap<QString, QString> mapping, SessionGuard guard);

    // Sends the empty map when something is applied and the helper is there; `applied` is empty from the
    // moment it is sent, whatever the helper answers. Without the helper `applied` keeps its value. Never
    // throws.
    QCoro::Task<void> withdraw();

private:
    HelperGateway& helper_;
    QMap<QString, QString> applied_;
};

}  // namespace kestrune::tunnels::detail
