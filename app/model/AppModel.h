#pragma once

#include "access/Account.h"
#include "app/model/AccountStore.h"
#include "app/model/AppState.h"
#include "app/model/DomainService.h"
#include "app/model/Timers.h"
#include "app/model/UpdateCommands.h"
#include "app/tunnels/TunnelService.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "platform/loginitem/LoginItem.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QStringList>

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

// Main-thread only. The application's single state holder: the signed-in account, the connection state shown
// in the tray, the time of the last good server check, the drive's domain and the refresh (90 s) and health
// (300 s) timers. Every assignment to an observable field emits its signal and `changed()`. Asynchronous
// operations suspend at each server, secret-store and file-provider call and resume on the main thread, so
// overlapping runs are decided by whichever finishes last. Operations started by timers, wake and menu
// entries never throw: they end in `state` or in a log line.
class AppModel : public QObject {
    Q_OBJECT
public:
    using State = AppState;

    static constexpr std::chrono::seconds kRefreshInterval{90};
    static constexpr std::chrono::seconds kHealthInterval{300};
    // While the server is unreachable it is probed this often, so its return shows within moments.
    static constexpr std::chrono::seconds kRetryInterval{30};
    // The drives' unsent edits are asked for this often while signed in (tray icon and tooltip).
    static constexpr std::chrono::seconds kSyncInterval{10};

    // The tunnels use the standard places and a helper gateway that only knows whether the helper is
    // installed.
    explicit AppModel(AppModelServices services, QObject* parent = nullptr);
    // The tunnels use the given helper gateway, settings file and folders.
    AppModel(AppModelServices services, tunnels::TunnelServiceOptions tunnelOptions,
             QObject* parent = nullptr);
    ~AppModel() override;

    // The application's instance, created on first use with the real services (secret store, FUSE drive
    // processes, desktop workspace, Qt timers). Needs a QGuiApplication.
    static AppModel& shared();

    const std::optional<Account>& account() const { return account_; }
    const State& state() const { return state_; }
    const std::optional<QDateTime>& lastCheck() const { return lastCheck_; }
    // The folder where the signed-in account's drive is mounted, once the drive has told it.
    const std::optional<QString>& driveFolder() const { return driveFolder_; }
    // Why the drive's folder could not be shown (no file manager could be started); cleared by the next
    // successful opening.
    const std::optional<QString>& desktopMessage() const { return desktopMessage_; }

    // Opens or brings forward the login window; set by the application shell, may stay empty.
    std::function<void()> showLogin;
    // The tunnels of the signed-in user (targets, listeners, helper mapping); owned for the model's life.
    tunnels::TunnelService& tunnels() { return *tunnels_; }
    const tunnels::TunnelService& tunnels() const { return *tunnels_; }

    bool hasTimers() const { return refreshTimer_ || healthTimer_; }
    bool isRetrying() const { return retryTimer_ != nullptr; }
    // Tasks started by start(), the timers, wake and the menu that have not finished yet.
    int runningTasks() const { return runningTasks_; }

    // Launch: reads the stored account; with one shows connected at once and runs registration and a probe,
    // then starts the timers; without one shows signedOut and asks for the login window.
    void start();
    // The first half of the launch: account = the stored one, state = connected with it, signedOut without.
    // Returns whether an account is stored. Nothing else is started.
    QCoro::Task<bool> loadAccount();
    // (Re)creates the refresh and health timers; the first call also starts listening for wake-ups.
    void startTimers();
    // Makes the account's domain the application's only one (replaceAll also replaces a domain of the same
    // identifier). A failure sets the offline state with its description.
    QCoro::Task<void> registerDomain(Account account, bool replaceAll);
    // The health probe with the share list.
    QCoro::Task<void> checkServer();
    // Refreshes the tunnels when an account is present and the state is connected.
    QCoro::Task<void> refreshTunnelsIfConnected();
    // Asks the drive to report its changes.
    void signalWorkingSet();
    // "Jetzt aktualisieren": the drive's changes, the server probe, the tunnels and the helper, then
    // lastRefresh() = now.
    void refreshNow();
    const std::optional<QDateTime>& lastRefresh() const { return lastRefresh_; }
    // At the application's end ("Beenden", SIGTERM): withdraws the tunnels' name mapping, stops the drives
    // and removes their empty folders. The account stays; the next start brings everything back. Never
    // throws.
    QCoro::Task<void> shutdown();
    // Shows the drive's folder in the file manager; when none can be started, desktopMessage() says so.
    void openInFinder();
    // Asks the drive for its folder and stores it in driveFolder(); nothing when the drive does not know.
    QCoro::Task<std::optional<QString>> refreshDriveFolder();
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
    // Stops the timers, removes every domain, deletes the stored account and shows signedOut. Unless
    // `force`, first looks for unsent edits and files held open in the drives and throws (leaving everything
    // as it was) when there are any: removing the domain deletes the local copies.
    QCoro::Task<void> signOut(bool force = true);

    // What signing out now would cost: edits the server has not accepted and files open in the drives.
    struct SignOutRisk {
        int unsent = 0;
        QStringList openFiles;
        bool any() const { return unsent > 0 || !openFiles.isEmpty(); }
        // German, one sentence per kind of risk.
        QString description() const;
    };
    QCoro::Task<SignOutRisk> signOutRisk();

    // What the drives report of edits the server has not accepted yet.
    struct SyncSummary {
        int pending = 0;
        qint64 bytesLeft = 0;
        QStringList failed;  // names of files whose last upload failed
        friend bool operator==(const SyncSummary&, const SyncSummary&) = default;
    };
    const SyncSummary& sync() const { return sync_; }

    // One file the drive sent (or is sending) to the server, as the app saw it in the drive's reports.
    struct Transfer {
        enum class Status { waiting, sending, failed, done };
        QString name;
        qint64 size = 0;
        Status status = Status::waiting;
        QString error;   // the server's or the network's reason while failed
        QDateTime time;  // when the status was last seen to change
        friend bool operator==(const Transfer&, const Transfer&) = default;
    };
    static constexpr int kRecentTransfers = 20;
    // The latest first, at most kRecentTransfers. A file that was in a report and is gone from the next has
    // arrived; uploads that begin and end between two reports are not seen.
    const QList<Transfer>& recentTransfers() const { return recentTransfers_; }
    // Asks every domain's drive for its unsent edits (a drive that does not answer has none to report) and
    // stores the sum in sync().
    QCoro::Task<SyncSummary> refreshSync();

    // The account in the secret store, read afresh (the login form falls back to it).
    QCoro::Task<std::optional<Account>> storedAccount() { return services_.accounts->load(); }

    // Runs `body` as a task of the model, absorbing whatever it throws; counted in runningTasks().
    void spawn(std::function<QCoro::Task<void>()> body);

    // Updates: the state the menu shows and the commands, kept in UpdateCommands. start() starts its timer
    // and the first silent check; sign-out leaves both alone.
    const std::optional<UpdateManifest>& availableUpdate() const { return updates_->availableUpdate(); }
    const std::optional<QString>& updateMessage() const { return updates_->updateMessage(); }
    UpdateCommands& updates() { return *updates_; }
    QCoro::Task<void> checkForUpdates(bool silent) { return updates_->checkForUpdates(silent); }
    QCoro::Task<void> installAvailableUpdate() { return updates_->installAvailableUpdate(); }
    // Settings of the desktop, kept in the tunnels' settings file. Starting at login: on unless switched off;
    // the autostart entry exists only while signed in with it on. The file-manager bookmark of the drive
    // folder: off unless switched on; the line exists only while the drive's folder is known with it on.
    bool autostartEnabled() const;
    bool bookmarkEnabled() const;
    // Stores the choice and adds or removes the entry at once. Throws Error when the entry cannot be
    // written; the choice is stored either way.
    void setAutostartEnabled(bool on);
    void setBookmarkEnabled(bool on);

    // Sets up the helper, then looks at the tunnels again so that a helper now present shows at once.
    QCoro::Task<void> installHelper();

Q_SIGNALS:
    void accountChanged();
    void stateChanged();
    void lastCheckChanged();
    void syncChanged();
    void driveFolderChanged();
    void desktopMessageChanged();
    // autostartEnabled() or bookmarkEnabled() was switched.
    void settingsChanged();
    // Any observable field was assigned.
    void changed();
    // runningTasks() dropped to zero.
    void tasksFinished();

private:
    void setAccount(std::optional<Account> account);
    void setState(State state);
    void setLastCheck(std::optional<QDateTime> time);
    void setDriveFolder(std::optional<QString> folder);
    void setDesktopMessage(std::optional<QString> message);
    bool setting(const char* key, bool fallback) const;
    // Adds the drive folder's bookmark when wanted, removes the one of a folder that is gone.
    void updateBookmark();
    void setRetrying(bool retrying);
    void setLastRefresh(std::optional<QDateTime> time);
    void noteTransfers(const QJsonArray& files);
    void requestLogin();
    QCoro::Task<void> launch();
    void onWake();
    void taskEnded();
    static QCoro::Task<void> runTask(QPointer<AppModel> self, std::function<QCoro::Task<void>()> body);

    AppModelServices services_;
    std::unique_ptr<tunnels::HelperGateway> defaultHelper_;
    QString settingsFile_;
    // The folder whose bookmark line this model added (removed when the folder goes: sign-out).
    std::optional<QString> bookmarkedFolder_;
    tunnels::HelperGateway* helper_ = nullptr;  // the tunnels' gateway (withdrawn from at shutdown)
    std::unique_ptr<tunnels::TunnelService> tunnels_;
    std::optional<Account> account_;
    State state_ = State::signedOut();
    std::optional<QDateTime> lastCheck_;
    std::unique_ptr<RepeatingTimer> refreshTimer_;
    std::unique_ptr<RepeatingTimer> healthTimer_;
    std::unique_ptr<RepeatingTimer> syncTimer_;
    std::unique_ptr<RepeatingTimer> retryTimer_;
    std::optional<QString> driveFolder_;
    std::optional<QString> desktopMessage_;
    SyncSummary sync_;
    std::optional<QDateTime> lastRefresh_;
    QList<Transfer> recentTransfers_;
    QHash<QString, QDateTime> failureNotices_;  // file name → when its failure was last told
    bool wakeObserved_ = false;
    int runningTasks_ = 0;
    std::unique_ptr<UpdateCommands> updates_;
};

}  // namespace kestrune
