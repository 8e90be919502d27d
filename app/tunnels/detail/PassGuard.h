#pragma once

#include <QObject>
#include <QPointer>

namespace kestrune::tunnels::detail {

// Main-thread only. What a step of the tunnel service checks after each suspension: whether the service still
// exists, and whether the session the step began in is still the current one. stop() (a sign-out) starts a
// new session, so a pass that was waiting on the server, the helper or the secret store when the user signed
// out does not map, listen or store anything for the account that is gone.
class PassGuard {
public:
    PassGuard(QObject* owner, const quint64* epoch) : owner_(owner), epoch_(epoch), began_(*epoch) {}

    bool alive() const { return !owner_.isNull(); }
    bool current() const { return alive() && *epoch_ == began_; }

private:
    QPointer<QObject> owner_;
    const quint64* epoch_;  // the owner's; read only while alive()
    quint64 began_;
};

}  // namespace kestrune::tunnels::detail
