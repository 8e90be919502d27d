#pragma once

#include "app/model/DriveStatus.h"
#include "app/model/Session.h"
#include "app/model/Timers.h"
#include "base/Clock.h"

#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

namespace kestrune {

class Workspace;
namespace desktop {
class Notifications;
}
namespace tunnels {
class TunnelService;
}

// Main-thread only. Whether the server answers, kept fresh while signed in: the probe with the share list
// and what its outcome does to the session's state, the time of the last good probe, the refresh (90 s),
// health (300 s), sync (10 s) and retry (30 s, only while the server is away) timers, and the wake-ups of
// the machine. Operations started by its timers never throw. Assignments emit their signal and `changed()`.
class Health : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kRefreshInterval{90};
    static constexpr std::chrono::seconds kHealthInterval{300};
    // While the server is unreachable it is probed this often, so its return shows within moments.
    static constexpr std::chrono::seconds kRetryInterval{30};
    // The drives' unsent edits are asked for this often while signed in and the drive does not send them by
    // itself (tray icon and tooltip).
    static constexpr std::chrono::seconds kSyncInterval{10};

    // `notifications` may be null. All references must outlive the health checks.
    Health(Session& session, DriveStatus& drive, tunnels::TunnelService& tunnels, TimerFactory& timers,
           const Clock& clock, Workspace& workspace, desktop::Notifications* notifications, TaskSpawner spawn,
           QObject* parent = nullptr);
    ~Health() override;

    const std::optional<QDateTime>& lastCheck() const { return lastCheck_; }
    void setLastCheck(std::optional<QDateTime> time);
    // When "Jetzt aktualisieren" last finished.
    const std::optional<QDateTime>& lastRefresh() const { return lastRefresh_; }
    bool hasTimers() const { return refreshTimer_ || healthTimer_; }
    bool isRetrying() const { return retryTimer_ != nullptr; }

    // (Re)creates the refresh, health and sync timers; the first call also starts listening for wake-ups.
    void startTimers();
    // Stops every timer (sign-out, the application's end).
    void stopTimers();
    // The health probe with the share list.
    QCoro::Task<void> checkServer();
    // Refreshes the tunnels when an account is present and the state is connected.
    QCoro::Task<void> refreshTunnelsIfConnected();
    // "Jetzt aktualisieren": the drive's changes, the server probe, the tunnels and the helper, then
    // lastRefresh() = now.
    void refreshNow();
    // The server has just taken the account (a sign-in): connected, no retries, checked now.
    void markConnected();

Q_SIGNALS:
    void lastCheckChanged();
    void changed();

private:
    void setRetrying(bool retrying);
    void onWake();

    Session& session_;
    DriveStatus& drive_;
    tunnels::TunnelService& tunnels_;
    TimerFactory& timers_;
    const Clock& clock_;
    Workspace& workspace_;
    desktop::Notifications* notifications_;
    TaskSpawner spawn_;
    std::optional<QDateTime> lastCheck_;
    std::optional<QDateTime> lastRefresh_;
    std::unique_ptr<RepeatingTimer> refreshTimer_;
    std::unique_ptr<RepeatingTimer> healthTimer_;
    std::unique_ptr<RepeatingTimer> syncTimer_;
    std::unique_ptr<RepeatingTimer> retryTimer_;
    bool wakeObserved_ = false;
};

}  // namespace kestrune
