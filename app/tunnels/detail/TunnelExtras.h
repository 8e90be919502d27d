#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"
#include "app/tunnels/DesktopShortcuts.h"
#include "base/SessionGuard.h"

#include <QImage>
#include <QList>
#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

namespace kestrune::tunnels::detail {

// Main-thread only. What comes with the targets besides the connections: their icons (kept for the life of
// the process), the Windows logins in the secret store and the desktop shortcuts.
class TunnelExtras {
public:
    TunnelExtras(QString settingsFile, QString iconFolder, QString desktopFolder);

    const QMap<QString, QImage>& icons() const { return icons_; }
    void addIcon(const QString& name, const QImage& image) { icons_.insert(name, image); }

    // Stores the logins of the targets with `windowsAuth`, one after the other, until the guard no longer
    // holds. Never throws.
    static QCoro::Task<void> saveLogins(QList<TunnelTarget> targets, Account account, SessionGuard guard);
    // Deletes the logins of the targets with `windowsAuth`. Never throws.
    static QCoro::Task<void> removeLogins(QList<TunnelTarget> targets);

    void createShortcuts(const QList<TunnelTarget>& targets) { shortcuts_.create(targets, icons_); }
    void removeShortcuts() { shortcuts_.removeCreated(); }

private:
    QMap<QString, QImage> icons_;
    DesktopShortcuts shortcuts_;
};

}  // namespace kestrune::tunnels::detail
