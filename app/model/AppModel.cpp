#include "AppModel.h"

#include "app/model/DisplayName.h"
#include "app/tunnels/HelperClient.h"
#include "app/updater/Updater.h"
#include "platform/desktop/Notifications.h"
#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"

#include <QDir>
#include <QUrl>

namespace kestrune {
namespace {

Error caughtError() {
    return currentExceptionAsError(std::current_exception());
}

}  // namespace

AppModel::AppModel(AppModelServices services, QObject* parent)
    : AppModel(std::move(services), tunnels::TunnelServiceOptions{}, parent) {}

AppModel::AppModel(AppModelServices services, tunnels::TunnelServiceOptions tunnelOptions, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    Q_ASSERT(services_.domains && services_.workspace && services_.timers && services_.clock &&
             services_.accounts);
    const TaskSpawner spawner = [this](std::function<QCoro::Task<void>()> body) { spawn(std::move(body)); };
    updates_ = std::make_unique<UpdateCommands>(services_.updater, *services_.timers, spawner, this);
    connect(updates_.get(), &UpdateCommands::changed, this, &AppModel::changed);
    if (!tunnelOptions.helper) {
        // The installed helper over its Unix socket (paths from the build settings).
        defaultHelper_ = std::make_unique<tunnels::HelperClient>();
        tunnelOptions = tunnels::TunnelServiceOptions::standard(defaultHelper_.get());
    }
    helper_ = tunnelOptions.helper;
    const QString settingsFile = tunnelOptions.settingsFile;
    tunnels_ = std::make_unique<tunnels::TunnelService>(std::move(tunnelOptions));

    session_ = std::make_unique<Session>(*services_.domains, *services_.accounts, services_.loginItem,
                                         settingsFile, spawner, [this] {
                                             if (showLogin) {
                                                 showLogin();
                                             }
                                         });
    drive_ = std::make_unique<DriveStatus>(*session_, *services_.domains, *services_.workspace,
                                           *services_.clock, services_.notifications, settingsFile, spawner);
    health_ = std::make_unique<Health>(*session_, *drive_, *tunnels_, *services_.timers, *services_.clock,
                                       *services_.workspace, services_.notifications, spawner);

    connect(session_.get(), &Session::accountChanged, this, &AppModel::accountChanged);
    connect(session_.get(), &Session::stateChanged, this, &AppModel::stateChanged);
    connect(session_.get(), &Session::settingsChanged, this, &AppModel::settingsChanged);
    connect(session_.get(), &Session::changed, this, &AppModel::changed);
    connect(drive_.get(), &DriveStatus::syncChanged, this, &AppModel::syncChanged);
    connect(drive_.get(), &DriveStatus::driveFolderChanged, this, &AppModel::driveFolderChanged);
    connect(drive_.get(), &DriveStatus::desktopMessageChanged, this, &AppModel::desktopMessageChanged);
    connect(drive_.get(), &DriveStatus::settingsChanged, this, &AppModel::settingsChanged);
    connect(drive_.get(), &DriveStatus::changed, this, &AppModel::changed);
    connect(health_.get(), &Health::lastCheckChanged, this, &AppModel::lastCheckChanged);
    connect(health_.get(), &Health::changed, this, &AppModel::changed);
}

AppModel::~AppModel() {
    // The parts hold references to one another: the health checks go first, the session last.
    health_.reset();
    drive_.reset();
    session_.reset();
}

void AppModel::spawn(std::function<QCoro::Task<void>()> body) {
    ++runningTasks_;
    runTask(QPointer<AppModel>(this), std::move(body));
}

QCoro::Task<void> AppModel::runTask(QPointer<AppModel> self, std::function<QCoro::Task<void>()> body) {
    try {
        co_await body();
    } catch (...) {
        // The model's operations absorb their own failures; nothing else may escape a timer or menu action.
    }
    if (self) {
        self->taskEnded();
    }
}

void AppModel::taskEnded() {
    if (--runningTasks_ == 0) {
        Q_EMIT tasksFinished();
    }
}

void AppModel::start() {
    spawn([this] { return launch(); });
    // With or without an account: the update timer and one silent check at once.
    updates_->start();
}

QCoro::Task<void> AppModel::launch() {
    // GCC 12 mishandles co_await inside an if condition: keep it a statement of its own.
    const bool stored = co_await session_->loadAccount();
    if (stored) {
        // Connected until the first probe says otherwise.
        const Account loaded = *session_->account();
        co_await session_->registerDomain(loaded, false);
        drive_->followDrive();
        co_await drive_->refreshDriveFolder();
        co_await health_->checkServer();
        if (session_->account()) {
            const Account current = *session_->account();
            co_await tunnels_->refresh(current);
        }
        health_->startTimers();
    } else {
        session_->requestLogin();
    }
}

QCoro::Task<void> AppModel::installHelper() {
    co_await updates_->installHelper();
    co_await health_->refreshTunnelsIfConnected();
}

QCoro::Task<void> AppModel::shutdown() {
    health_->stopTimers();
    // The names would otherwise keep pointing at loopback addresses where nothing listens any more.
    if (helper_ && !tunnels_->applied().isEmpty() && !helper_->helperMissing()) {
        try {
            co_await helper_->callHelper({});
        } catch (...) {
            log::error("Tunnel-Zuordnung zurücknehmen: %s", qUtf8Printable(caughtError().description()));
        }
    }
    try {
        co_await services_.domains->stopAll();
    } catch (...) {
        log::error("Laufwerk beenden: %s", qUtf8Printable(caughtError().description()));
    }
}

void AppModel::openTunnel(const TunnelTarget& target) {
    if (!target.url) {
        return;
    }
    const QUrl url(*target.url, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        return;
    }
    services_.workspace->open(url);
}

QCoro::Task<void> AppModel::login(QString server, QString username, QString password, bool discardLocal) {
    const Account candidate = Session::candidate(server, username, password);
    // Signed in already: the same user on the same server keeps the drive as it is.
    if (account() && !session_->isSignedInAs(candidate) && !discardLocal) {
        const SignOutRisk risk = co_await drive_->signOutRisk();
        if (risk.any()) {
            throw Error(ErrorDomain::kProcess, kSwitchRiskCode,
                        risk.description() +
                            QStringLiteral(" Vor der Anmeldung mit einem anderen Konto wird abgemeldet."));
        }
    }
    const Account stored = co_await session_->verifyAndStore(candidate);
    // From here on the model is this sign-in's: a sign-out still under way stops at its next step, and a
    // sign-out or sign-in that begins while this one waits ends it at its next.
    const SessionGuard signingIn = session_->beginSession();

    // Still the same account once the checks are through (a sign-out or another sign-in may have come
    // between): only the password and the state are new. The drive reads the account again when told
    // that the error is resolved; registering its domain again would remount it.
    if (session_->isSignedInAs(stored)) {
        session_->setAccount(stored);
        health_->markConnected();
        session_->tellDriveErrorResolved(stored);
        drive_->followDrive();
        if (!health_->hasTimers()) {
            health_->startTimers();
        }
        co_await tunnels_->refresh(stored);
        co_return;
    }
    if (account()) {
        // Another account: its tunnels go with it (its drive goes with the registration below).
        co_await tunnels_->stop();
        if (!signingIn.current()) {
            co_return;
        }
        tunnels_->removeShortcuts();
        drive_->forget(false);
    }

    session_->setAccount(stored);
    session_->setState(State::connected());
    health_->setLastCheck(services_.clock->nowDateTime());
    co_await session_->registerDomain(stored, true);
    if (!signingIn.current()) {
        co_return;
    }
    drive_->followDrive();
    const std::optional<QString> folder = co_await drive_->refreshDriveFolder();
    if (!signingIn.current()) {
        co_return;
    }
    if (folder && services_.notifications) {
        services_.notifications->notify(
            QStringLiteral("Angemeldet bei ") + displayName(stored),
            QStringLiteral("Das Laufwerk liegt im Ordner ") + QDir::toNativeSeparators(*folder) + u'.');
    }
    health_->startTimers();
    session_->registerLoginItem();
    drive_->openInFinder();
    co_await tunnels_->refresh(stored);
}

QCoro::Task<void> AppModel::signOut(bool force) {
    if (!force) {
        const SignOutRisk risk = co_await drive_->signOutRisk();
        if (risk.any()) {
            throw Error(ErrorDomain::kProcess, ProcessCode::kSignOutRisk,
                        risk.description() + QStringLiteral(" Bitte warten oder mit --force abmelden."));
        }
    }
    health_->stopTimers();
    const SessionGuard signingOut = session_->beginSession();
    co_await tunnels_->stop();
    if (!signingOut.current()) {
        // Signed in again meanwhile: the account, its drive and its tunnels are that sign-in's.
        co_return;
    }
    // The links lead to this account's intranet; the next one gets its own.
    tunnels_->removeShortcuts();
    const std::optional<Error> removal = co_await session_->removeAccount(signingOut);
    if (!signingOut.current()) {
        co_return;
    }
    drive_->forget(true);
    session_->finishSignOut(removal);
}

}  // namespace kestrune
