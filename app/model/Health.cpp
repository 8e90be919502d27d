#include "app/model/Health.h"

#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "app/tunnels/TunnelService.h"
#include "platform/desktop/Notifications.h"
#include "platform/workspace/Workspace.h"

namespace kestrune {
namespace {

const QString kUnreachableText = QStringLiteral("Server nicht erreichbar");
const QString kPasswordInvalidText = QStringLiteral("Passwort ungültig – bitte neu anmelden.");

}  // namespace

Health::Health(Session& session, DriveStatus& drive, tunnels::TunnelService& tunnels, TimerFactory& timers,
               const Clock& clock, Workspace& workspace, desktop::Notifications* notifications,
               TaskSpawner spawn, QObject* parent)
    : QObject(parent),
      session_(session),
      drive_(drive),
      tunnels_(tunnels),
      timers_(timers),
      clock_(clock),
      workspace_(workspace),
      notifications_(notifications),
      spawn_(std::move(spawn)) {}

Health::~Health() = default;

void Health::setLastCheck(std::optional<QDateTime> time) {
    lastCheck_ = std::move(time);
    Q_EMIT lastCheckChanged();
    Q_EMIT changed();
}

void Health::setRetrying(bool retrying) {
    if (!retrying) {
        retryTimer_.reset();
    } else if (!retryTimer_) {
        retryTimer_ = timers_.schedule(kRetryInterval, [this] {
            spawn_([this]() -> QCoro::Task<void> {
                co_await checkServer();
                co_await refreshTunnelsIfConnected();
            });
        });
    }
}

void Health::startTimers() {
    refreshTimer_.reset();
    healthTimer_.reset();
    refreshTimer_ = timers_.schedule(kRefreshInterval, [this] { drive_.signalWorkingSet(); });
    healthTimer_ = timers_.schedule(kHealthInterval, [this] {
        spawn_([this]() -> QCoro::Task<void> {
            co_await checkServer();
            co_await refreshTunnelsIfConnected();
        });
    });
    // A drive that sends its reports by itself is not asked.
    syncTimer_ = timers_.schedule(kSyncInterval, [this] {
        if (!drive_.isFollowing()) {
            spawn_([this]() -> QCoro::Task<void> { co_await drive_.refreshSync(); });
        }
    });
    if (!wakeObserved_) {
        wakeObserved_ = true;
        connect(&workspace_, &Workspace::didWake, this, &Health::onWake);
        workspace_.watchWake();
    }
}

void Health::stopTimers() {
    refreshTimer_.reset();
    healthTimer_.reset();
    syncTimer_.reset();
    setRetrying(false);
}

void Health::onWake() {
    drive_.signalWorkingSet();
    spawn_([this]() -> QCoro::Task<void> {
        co_await checkServer();
        co_await refreshTunnelsIfConnected();
    });
}

QCoro::Task<void> Health::refreshTunnelsIfConnected() {
    if (!session_.account() || !session_.state().isConnected()) {
        co_return;
    }
    const Account current = *session_.account();
    co_await tunnels_.refresh(current);
}

QCoro::Task<void> Health::checkServer() {
    if (!session_.account()) {
        co_return;
    }
    const Account probed = *session_.account();
    std::optional<Error> failure;
    try {
        KestruneAPI api(probed);
        co_await api.shares();
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    // A probe that outlived its account (signed out, or signed in again meanwhile) says nothing about the
    // current one; applying it would show "connected" without an account or ask for a password just given.
    if (session_.account() != probed) {
        co_return;
    }
    if (failure) {
        if (apiErrorOf(*failure) == APIError::unauthorized) {
            setRetrying(false);
            session_.setState(AppState::needsLogin(kPasswordInvalidText));
            session_.requestLogin();
        } else {
            // Probed again soon rather than at the next health tick: the server's return should show
            // within moments, not minutes.
            setRetrying(true);
            session_.setState(AppState::offline(kUnreachableText));
        }
        co_return;
    }
    if (!session_.state().isConnected()) {
        const int pending = drive_.sync().pending;
        if (session_.state().kind() == AppState::Kind::offline && pending > 0 && notifications_) {
            // Edits made while the server was away go up now: the user may be waiting for exactly that.
            notifications_->notify(
                QStringLiteral("Verbindung zum Server wieder da"),
                pending == 1 ? QStringLiteral("1 Änderung wird jetzt übertragen.")
                             : QStringLiteral("%1 Änderungen werden jetzt übertragen.").arg(pending));
        }
        session_.tellDriveErrorResolved(probed);
    }
    setRetrying(false);
    session_.setState(AppState::connected());
    setLastCheck(clock_.nowDateTime());
}

void Health::refreshNow() {
    drive_.signalWorkingSet();
    spawn_([this]() -> QCoro::Task<void> {
        co_await checkServer();
        // The tunnel pass also looks again whether the helper is installed.
        co_await refreshTunnelsIfConnected();
        co_await drive_.refreshSync();
        lastRefresh_ = clock_.nowDateTime();
        Q_EMIT changed();
    });
}

void Health::markConnected() {
    setRetrying(false);
    session_.setState(AppState::connected());
    setLastCheck(clock_.nowDateTime());
}

}  // namespace kestrune
