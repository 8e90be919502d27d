#include "app/tunnels/detail/HostMapping.h"

#include "app/tunnels/AddressPlan.h"

namespace kestrune::tunnels::detail {

QMap<QString, QString> HostMapping::build(const QList<TunnelTarget>& targets, const QSet<QString>& leftOut) {
    QMap<QString, QString> mapping;
    for (const TunnelTarget& target : targets) {
        if (!mapping.contains(target.host) && !leftOut.contains(target.host)) {
            mapping.insert(target.host, loopbackAddress(target.host));
        }
    }
    return mapping;
}

QCoro::Task<std::optional<Error>> HostMapping::apply(QMap<QString, QString> mapping, SessionGuard guard) {
    if (mapping == applied_) {
        co_return std::nullopt;
    }
    std::optional<Error> failure;
    try {
        co_await helper_.callHelper(mapping);
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    if (!guard.alive()) {
        co_return std::nullopt;
    }
    if (!guard.current()) {
        // The user signed out while the helper took this map. The sign-out withdrew only what it found
        // applied, so a map that landed afterwards is taken back here, unless a later session has applied
        // its own since.
        if (!failure && !mapping.isEmpty() && applied_.isEmpty() && !helper_.helperMissing()) {
            try {
                co_await helper_.callHelper({});
            } catch (...) {
                // Best effort, as at sign-out.
            }
        }
        co_return std::nullopt;
    }
    if (!failure) {
        applied_ = std::move(mapping);
    }
    co_return failure;
}

QCoro::Task<void> HostMapping::withdraw() {
    if (applied_.isEmpty() || helper_.helperMissing()) {
        co_return;
    }
    // Emptied before the call, not after it: a new session may apply its map while the helper is still at
    // this one, and that map must be sent (even when it is the one withdrawn) and stay as applied.
    applied_.clear();
    try {
        co_await helper_.callHelper({});
    } catch (...) {
        // Withdrawing is best effort; the helper re-applies nothing of ours once `applied` is empty.
    }
}

}  // namespace kestrune::tunnels::detail
