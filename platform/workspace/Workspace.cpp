/*
 * Passes URLs to the desktop's handlers and turns logind's sleep signal into didWake, once
 * watchWake has subscribed to it.
 */
#include "Workspace.h"

#include <QDBusConnection>
#include <QDesktopServices>

namespace kestrune {

Workspace::Workspace(QObject* parent) : QObject(parent) {}

bool Workspace::open(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void Workspace::watchWake() {
    if (watching_) {
        return;
    }
    // Set before the bus check, so a missing system bus is not tried again and isWatchingWake()
    // still returns true.
    watching_ = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return;
    }
    bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                SLOT(prepareForSleep(bool)));
}

void Workspace::prepareForSleep(bool sleeping) {
    if (!sleeping) {
        Q_EMIT didWake();
    }
}

}  // namespace kestrune
