/*
 * Saves and removes the Windows logins of tunnel targets, awaiting one login at a time; only
 * saving depends on a session guard.
 */
#include "app/tunnels/detail/TunnelExtras.h"

#include "app/tunnels/WindowsLogins.h"

namespace kestrune::tunnels::detail {

TunnelExtras::TunnelExtras(QString settingsFile, QString iconFolder, QString desktopFolder)
    : shortcuts_(std::move(settingsFile), std::move(iconFolder), std::move(desktopFolder)) {}

// By value, so the coroutine's frame keeps the arguments alive while it is suspended.
QCoro::Task<void> TunnelExtras::saveLogins(QList<TunnelTarget> targets, Account account, SessionGuard guard) {
    for (const TunnelTarget& target : targets) {
        if (target.windowsAuth != true) {
            continue;
        }
        // Asked again before each save, since the guard may lapse during the previous wait.
        if (!guard.current()) {
            co_return;
        }
        co_await WindowsLogins::save(target, account);
    }
}

QCoro::Task<void> TunnelExtras::removeLogins(QList<TunnelTarget> targets) {
    for (const TunnelTarget& target : targets) {
        if (target.windowsAuth == true) {
            co_await WindowsLogins::remove(target);
        }
    }
}

}  // namespace kestrune::tunnels::detail
