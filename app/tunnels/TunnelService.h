#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"
#include "app/tunnels/HelperGateway.h"
#include "app/tunnels/detail/Relay.h"
#include "base/Clock.h"

#include <QImage>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace kestrune::tunnels {

class TunnelListener;
class WindowsLogins;
class DesktopShortcuts;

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
class TunnelService : public QObject {
    Q_OBJECT
public:
    struct Reachability {
        bool reachable = false;
        double probedAt = 0;  // Clock seconds
    };

    explicit TunnelService(TunnelServiceOptions options, QObject* parent = nullptr);
    ~TunnelService() override;

    const QList<TunnelTarget>& targets() const { return targets_; }
    const QMap<QString, QImage>& icons() const { return icons_; }
    bool helperMissing() const { return helperMissing_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    // Listener keys ("name:port") with a live listener.
    QStringList listenerKeys() const;
    const std::optional<Account>& account() const { return account_; }
    const std::map<QString, Reachability>& direct() const { return direct_; }
    const QMap<QString, QString>& applied() const { return applied_; }
    // Relays still carrying a connection (for the command line, tests and the benchmark).
    int liveRelays() const { return relays_.liveRelays(); }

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
    QCoro::Task<void> openListener(TunnelTarget target, int port, QString key);
    void listenerFailed(const QString& key, const QString& reason);
    void admitConnection(int fd, const QString& key, TunnelTarget target, quint16 port,
                         detail::RelayCounter counter);
    QCoro::Task<void> handleConnection(int fd, TunnelTarget target, quint16 port,
                                       detail::RelayCounter::Slot slot);
    int unprivilegedPortStart() const;
    // Sends `mapping` to the helper unless it is the applied one. False (lastError set, logged) on failure.
    QCoro::Task<bool> applyMapping(QMap<QString, QString> mapping);
    // Ports of the targets that someone else listens on already, found before the mapping is sent.
    void findTakenPorts(const QList<TunnelTarget>& targets);
    void noteTaken(const QString& key, const QString& host, const QString& address, int port,
                   std::optional<uid_t> owner);
    bool holdsAddress(const QString& address, int port) const;
    std::optional<QString> takenMessage() const;

    TunnelServiceOptions options_;
    QList<TunnelTarget> targets_;
    QMap<QString, QImage> icons_;
    bool helperMissing_ = false;
    std::optional<QString> lastError_;
    std::map<QString, std::unique_ptr<TunnelListener>> listeners_;
    std::optional<Account> account_;
    std::map<QString, Reachability> direct_;
    QMap<QString, QString> applied_;
    // Keys whose listener is being obtained from the helper.
    QSet<QString> pendingListeners_;
    // Ports found taken by another listener in the latest pass (listener key → what is known of it). Their
    // host stays out of the mapping: its name would lead the user's programs to whoever holds the address.
    struct TakenPort {
        QString host;
        QString address;
        int port = 0;
        std::optional<uid_t> owner;
    };
    std::map<QString, TakenPort> taken_;
    detail::RelayHost relays_;
    std::unique_ptr<WindowsLogins> logins_;
    std::unique_ptr<DesktopShortcuts> shortcuts_;
};

}  // namespace kestrune::tunnels
