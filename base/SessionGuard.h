#pragma once

#include <QObject>
#include <QPointer>

namespace kestrune {

// Main-thread only. What a step of a signed-in session checks after each suspension: whether its owner still
// exists, and whether the session the step began in is still the current one. The owner counts its sessions
// (the epoch); a sign-in or sign-out moves it on, so a step that was waiting on the server, the helper or the
// secret store when the next session began does nothing more for the one that is over.
class SessionGuard {
public:
    SessionGuard(QObject* owner, const quint64* epoch) : owner_(owner), epoch_(epoch), began_(*epoch) {}

    bool alive() const { return !owner_.isNull(); }
    bool current() const { return alive() && *epoch_ == began_; }

private:
    QPointer<QObject> owner_;
    const quint64* epoch_;  // the owner's; read only while alive()
    quint64 began_;
};

}  // namespace kestrune
