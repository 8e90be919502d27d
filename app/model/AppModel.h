#pragma once

#include "access/Account.h"
#include "app/model/AccountStore.h"
#include "app/model/AppState.h"
#include "app/model/DomainService.h"
#include "app/model/DriveStatus.h"
#include "app/model/Health.h"
#include "app/model/Session.h"
#include "app/model/Timers.h"
#include "app/model/UpdateCommands.h"
#include "app/tunnels/TunnelService.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "platform/loginitem/LoginItem.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

class Workspace;
namespace desktop {
class Notifications;
}

// Main-thread only. What the model works with; all of it must outlive the model.
struct AppModelServices {
    DomainService* domains = nullptr;
    Workspace* workspace = nullptr;
    TimerFactory* timers = nullptr;
    const Clock* clock = nullptr;
    AccountStore* accounts = nullptr;
    LoginItem loginItem{QString(), QString()};
    // Checks for and installs updates; null leaves the update commands without effect.
    updater::Updater* updater = nullptr;
    // Desktop notifications (after sign-in: where the drive is); null sends none.
    desktop::Notifications* notifications = nullptr;
};

// Main-thread only. The application's state: it owns the session (account, connection state, sign-in and
// sign-out steps), the drive status (sync report, sign-out risk, drive folder) and the health checks (probe,
// timers, wake), the tunnels and the update commands, and puts them together for launch, sign-in, sign-out
// and the application's end. Its signals repeat those of its parts. Asynchronous operations suspend at each
// server, secret-store and file-provider call and resume on the main thread. Of overlapping sign-ins and
// sign-outs the one that began its changes last decides (Session::beginSession); other overlapping runs are
// decided by whichever finishes last. Operations started by timers, wake and menu entries never throw: they
// end in `state` or in a log line.
class AppModel : public QObject {
    Q_OBJECT
public:
    using State = AppState;
    using SyncSummary = DriveStatus::SyncSummary;
    using Transfer = DriveStatus::Transfer;
    using SignOutRisk = DriveStatus::SignOutRisk;

    static constexpr std::chrono::seconds kRefreshInterval = Health::kRefreshInterval;
    static constexpr std::chrono::seconds kHealthInterval = Health::kHealthInterval;
    static constexpr std::chrono::seconds kRetryInterval = Health::kRetryInterval;
    static constexpr std::chrono::seconds kSyncInterval = Health::kSyncInterval;
    static constexpr int kRecentTransfers = DriveStatus::kRecentTransfers;

    // The tunnels use the standard places and a helper gateway that only knows whether the helper is
    // installed.
    explicit AppModel(AppModelServices services, QObject* parent = nullptr);
    // The tunnels use the given helper gateway, settings file and folders.
    AppModel(AppModelServices services, tunnels::TunnelServiceOptions tunnelOptions,
             QObject* parent = nullptr);
    ~AppModel() override;

    Session& session() { return *session_; }
    const Session& session() const { return *session_; }
    Health& health() { return *health_; }
    const Health& health() const { return *health_; }
    DriveStatus& drive() { return *drive_; }
    const DriveStatus& drive() const { return *drive_; }

    const std::optional<Account>& account() const { return session_->account(); }
    const State& state() const { return session_->state(); }
    const std::optional<QDateTime>& lastCheck() const { return health_->lastCheck(); }
    // The folder where the signed-in account's drive is mounted, once the drive has told it.
    const std::optional<QString>& driveFolder() const { return drive_->driveFolder(); }
    // Why the drive's folder could not be shown (no file manager could be started); cleared by the next
    // successful opening.
    const std::optional<QString>& desktopMessage() const { return drive_->desktopMessage(); }

    // Opens or brings forward the login window; set by the application shell, may stay empty.
    std::function<void()> showLogin;
    // The tunnels of the signed-in user (targets, listeners, helper mapping); owned for the model's life.
    tunnels::TunnelService& tunnels() { return *tunnels_; }
    const tunnels::TunnelService& tunnels() const { return *tunnels_; }

    bool hasTimers() const { return health_->hasTimers(); }
    bool isRetrying() const { return health_->isRetrying(); }
    // Tasks started by start(), the timers, wake and the menu that have not finished yet.
    int runningTasks() const { return runningTasks_; }

    // Launch: reads the stored account; with one shows connected at once and runs registration and a probe,
    // then starts the timers; without one shows signedOut and asks for the login window.
    void start();
    // The first half of the launch: account = the stored one, state = connected with it, signedOut without.
    // Returns whether an account is stored. Nothing else is started.
    QCoro::Task<bool> loadAccount() { return session_->loadAccount(); }
    // (Re)creates the refresh and health timers; the first call also starts listening for wake-ups.
    void startTimers() { health_->startTimers(); }
    // Makes the account's domain the application's only one (replaceAll also replaces a domain of the same
    // identifier). A failure sets the offline state with its description.
    QCoro::Task<void> registerDomain(Account account, bool replaceAll) {
        return session_->registerDomain(std::move(account), replaceAll);
    }
    // The health probe with the share list.
    QCoro::Task<void> checkServer() { return health_->checkServer(); }
    // Refreshes the tunnels when an account is present and the state is connected.
    QCoro::Task<void> refreshTunnelsIfConnected() { return health_->refreshTunnelsIfConnected(); }
    // Asks the drive to report its changes.
    void signalWorkingSet() { drive_->signalWorkingSet(); }
    // "Jetzt aktualisieren": the drive's changes, the server probe, the tunnels and the helper, then
    // lastRefresh() = now.
    void refreshNow() { health_->refreshNow(); }
    const std::optional<QDateTime>& lastRefresh() const { return health_->lastRefresh(); }
    // At the application's end ("Beenden", SIGTERM): withdraws the tunnels' name mapping, stops the drives
    // and removes their empty folders. The account stays; the next start brings everything back. Never
    // throws.
    QCoro::Task<void> shutdown();
    // Shows the drive's folder in the file manager; when none can be started, desktopMessage() says so.
    void openInFinder() { drive_->openInFinder(); }
    // Asks the drive for its folder and stores it in driveFolder(); nothing when the drive does not know.
    QCoro::Task<std::optional<QString>> refreshDriveFolder() { return drive_->refreshDriveFolder(); }
    // Opens a tunnel target's `url` with the desktop's handler; nothing when it is absent or not a URL.
    void openTunnel(const TunnelTarget& target);
    // Signs in: checks the address and the credentials, stores the account, then brings up the drive, the
    // timers, the login item and the file manager. Throws the error whose description the form shows; a
    // failure leaves the model as it was.
    // Signed in already with the same user on the same server: the (possibly new) password is checked and
    // stored and the drive is told, but it is not registered again (that would remount it under any program
    // working in it). Signed in as someone else: what signing out would cost is looked at first and, unless
    // `discardLocal`, any risk is thrown as kSwitchRiskCode before anything changes.
    QCoro::Task<void> login(QString server, QString username, QString password, bool discardLocal = false);
    // The code (domain Process) of the error login() throws when another account's drive still holds work.
    static constexpr ProcessCode kSwitchRiskCode = ProcessCode::kSwitchRisk;
    // Stops the timers, removes every domain, deletes the stored account and shows signedOut. When the stored
    // account cannot be deleted, everything else is still done, signedOut carries a warning that says so and
    // the same text is thrown (the next start would sign in with it). Unless `force`, first looks for unsent
    // edits and files held open in the drives and throws (leaving everything as it was) when there are any:
    // removing the domain deletes the local copies.
    QCoro::Task<void> signOut(bool force = true);

    // What signing out now would cost: edits the server has not accepted and files open in the drives.
    QCoro::Task<SignOutRisk> signOutRisk() { return drive_->signOutRisk(); }
    // What the drives report of edits the server has not accepted yet.
    const SyncSummary& sync() const { return drive_->sync(); }
    // The latest first, at most kRecentTransfers (see DriveStatus::recentTransfers).
    const QList<Transfer>& recentTransfers() const { return drive_->recentTransfers(); }
    // Asks every domain's drive for its unsent edits (a drive that does not answer has none to report) and
    // stores the sum in sync().
    QCoro::Task<SyncSummary> refreshSync() { return drive_->refreshSync(); }

    // The account in the secret store, read afresh (the login form falls back to it).
    QCoro::Task<std::optional<Account>> storedAccount() { return session_->storedAccount(); }

    // Runs `body` as a task of the model, absorbing whatever it throws; counted in runningTasks().
    void spawn(std::function<QCoro::Task<void>()> body);

    // Updates: the state the menu shows and the commands, kept in UpdateCommands. start() starts its timer
    // and the first silent check; sign-out leaves both alone.
    const std::optional<UpdateManifest>& availableUpdate() const { return updates_->availableUpdate(); }
    const std::optional<QString>& updateMessage() const { return updates_->updateMessage(); }
    UpdateCommands& updates() { return *updates_; }
    QCoro::Task<void> checkForUpdates(bool silent) { return updates_->checkForUpdates(silent); }
    QCoro::Task<void> installAvailableUpdate() { return updates_->installAvailableUpdate(); }
    // Settings of the desktop, kept in the tunnels' settings file (see Session::autostartEnabled and
    // DriveStatus::bookmarkEnabled).
    bool autostartEnabled() const { return session_->autostartEnabled(); }
    bool bookmarkEnabled() const { return drive_->bookmarkEnabled(); }
    // Stores the choice and adds or removes the entry at once. Throws Error when the entry cannot be
    // written; the choice is stored either way.
    void setAutostartEnabled(bool on) { session_->setAutostartEnabled(on); }
    void setBookmarkEnabled(bool on) { drive_->setBookmarkEnabled(on); }
    // The drive's settings (see DriveStatus::driveSettings): uploads held, the local copies' bound in MiB.
    bool uploadsPaused() const { return drive_->driveSettings().uploadsPaused; }
    qint64 cacheLimitMb() const { return drive_->driveSettings().cacheLimitMb; }
    // Stored and handed to the running drive at once. setCacheLimitMb throws Error for a bound outside
    // DriveStatus::kMinCacheLimitMb to kMaxCacheLimitMb.
    void setUploadsPaused(bool paused) { drive_->setUploadsPaused(paused); }
    void setCacheLimitMb(qint64 megabytes) { drive_->setCacheLimitMb(megabytes); }

    // Sets up the helper, then looks at the tunnels again so that a helper now present shows at once.
    QCoro::Task<void> installHelper();

Q_SIGNALS:
    void accountChanged();
    void stateChanged();
    void lastCheckChanged();
    void syncChanged();
    void driveFolderChanged();
    void desktopMessageChanged();
    // A setting (autostart, bookmark, uploads held, the cache's bound) was changed.
    void settingsChanged();
    // Any observable field was assigned.
    void changed();
    // runningTasks() dropped to zero.
    void tasksFinished();

private:
    QCoro::Task<void> launch();
    void taskEnded();
    static QCoro::Task<void> runTask(QPointer<AppModel> self, std::function<QCoro::Task<void>()> body);

    AppModelServices services_;
    std::unique_ptr<tunnels::HelperGateway> defaultHelper_;
    tunnels::HelperGateway* helper_ = nullptr;  // the tunnels' gateway (withdrawn from at shutdown)
    std::unique_ptr<tunnels::TunnelService> tunnels_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<DriveStatus> drive_;
    std::unique_ptr<Health> health_;
    int runningTasks_ = 0;
    std::unique_ptr<UpdateCommands> updates_;
};

// The application's one model, made on first call with the real services (the executable's composition
// root provides it); needs the application object.
using ModelProvider = std::function<AppModel&()>;

}  // namespace kestrune
