#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"
#include "app/tunnels/HelperGateway.h"
#include "app/tunnels/detail/ConnectionRouter.h"
#include "app/tunnels/detail/Relay.h"
#include "base/Clock.h"
#include "base/SessionGuard.h"

#include <QImage>
#include <QMap>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace kestrune::tunnels {

namespace detail {
class ListenerSet;
class HostMapping;
class TunnelExtras;
}  // namespace detail

// Any thread, not shared. Where the service finds the world around it; every pointer must outlive it.
struct TunnelServiceOptions {
    HelperGateway* helper = nullptr;
    const Clock* clock = &Clock::system();
    // The stored setting `shortcutsCreated` lives here (an INI file).
    QString settingsFile;
    // Fetched icons are saved here as PNG for the desktop entries.
    QString iconFolder;
    // The desktop folder; empty means the user's (XDG user dirs).
    QString desktopFolder;
    std::chrono::milliseconds probeTimeout{1200};
    std::chrono::seconds directCacheLifetime{60};
    // Ports below this need the helper's listening sockets; -1 reads the kernel's setting.
    int unprivilegedPortStart = -1;
    // Connections of one listener relayed at the same time; more are closed (and logged) until some end.
    int maxRelaysPerListener = 256;
    detail::RelayOptions relay;

    // Defaults of the application: settings under the user's config folder, icons under its data folder.
    static TunnelServiceOptions standard(HelperGateway* helper);
};

// Main-thread only. The tunnels of the signed-in user: the server's targets, a loopback listener per
// (target, port) and the relays behind them, the helper's host mapping, Windows logins and desktop
// shortcuts. Observable fields emit their signal and changed() on every assignment. Relays run on a thread
// of their own and outlive the listener that accepted them; they end through their own sockets.
// refresh() and stop() only order the parts: listeners, connection router, host mapping and extras. stop()
// ends a session and the first refresh() after it begins the next; a pass or a stop sequence from before
// either stops at its next step.
class TunnelService : public QObject {
    Q_OBJECT
public:
    using Reachability = detail::ConnectionRouter::Reachability;

    explicit TunnelService(TunnelServiceOptions options, QObject* parent = nullptr);
    ~TunnelService() override;

    const QList<TunnelTarget>& targets() const { return targets_; }
    const QMap<QString, QImage>& icons() const;
    bool helperMissing() const { return helperMissing_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    // Listener keys ("name:port") with a live listener.
    QStringList listenerKeys() const;
    const std::optional<Account>& account() const { return account_; }
    const std::map<QString, Reachability>& direct() const;
    const QMap<QString, QString>& applied() const;
    // Relays still carrying a connection (for the command line, tests and the benchmark).
    int liveRelays() const;

    // One refresh pass: targets from the server, mapping through the helper, listeners, Windows logins,
    // icons, desktop shortcuts. Never throws; failures go to the log or lastError.
    QCoro::Task<void> refresh(Account account);
    // Closes the listeners, withdraws the mapping, deletes the Windows logins of the listed targets and
    // forgets the targets. Never throws.
    QCoro::Task<void> stop();
    // At sign-out: deletes the desktop links this service wrote that the user left as they were.
    void removeShortcuts();

    // Opens missing listeners and closes unwanted ones.
    QCoro::Task<void> syncListeners();
    // Whether a connection to the target goes straight to its `address` (probe answer cached per target).
    QCoro::Task<bool> isDirect(TunnelTarget target, quint16 port);
    // The tunnel WebSocket URL of a target and port under the account's server; nothing when none can be
    // formed.
    static std::optional<QUrl> tunnelUrl(const Account& account, const QString& name, quint16 port);

Q_SIGNALS:
    void targetsChanged();
    void iconsChanged();
    void helperMissingChanged();
    void lastErrorChanged();
    void changed();

private:
    void setTargets(QList<TunnelTarget> targets);
    void setHelperMissing(bool missing);
    void setLastError(std::optional<QString> error);
    void addIcon(const QString& name, const QImage& image);
    SessionGuard guard() { return SessionGuard(this, &epoch_); }
    // Sends the mapping of `targets` without the hosts of taken ports; false (lastError set, logged) when the
    // helper refused or the guard no longer holds.
    QCoro::Task<bool> applyMapping(QList<TunnelTarget> targets, SessionGuard guard);
    QCoro::Task<void> fetchIcons(QList<TunnelTarget> targets, Account account, SessionGuard guard);

    TunnelServiceOptions options_;
    QList<TunnelTarget> targets_;
    bool helperMissing_ = false;
    std::optional<QString> lastError_;
    std::optional<Account> account_;
    // Counts the sessions: stop() moves it on, and so does the first refresh() after a stop().
    quint64 epoch_ = 0;
    bool stopped_ = false;
    std::unique_ptr<detail::ConnectionRouter> router_;
    std::unique_ptr<detail::ListenerSet> listeners_;
    std::unique_ptr<detail::HostMapping> mapping_;
    std::unique_ptr<detail::TunnelExtras> extras_;
};

}  // namespace kestrune::tunnels
