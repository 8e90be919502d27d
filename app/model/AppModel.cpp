#include "AppModel.h"

#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "app/model/DisplayName.h"
#include "app/model/LoginError.h"
#include "app/tunnels/HelperClient.h"
#include "app/updater/Updater.h"
#include "base/BuildSettings.h"
#include "platform/desktop/GtkBookmarks.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/OpenFiles.h"
#include "platform/fileprovider/manager/FileProviderManager.h"
#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUrl>

namespace kestrune {
namespace {

constexpr auto kAutostartKey = "autostart";
constexpr auto kBookmarkKey = "bookmark";

const QString kUnreachableText = QStringLiteral("Server nicht erreichbar");
const QString kPasswordInvalidText = QStringLiteral("Passwort ungültig – bitte neu anmelden.");
const QString kRegistrationFailedPrefix = QStringLiteral("Finder-Einbindung fehlgeschlagen: ");

Error caughtError() {
    return currentExceptionAsError(std::current_exception());
}

// Spaces and tabs only: a line break typed into the field is part of the name.
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

}  // namespace

AppModel::AppModel(AppModelServices services, QObject* parent)
    : AppModel(std::move(services), tunnels::TunnelServiceOptions{}, parent) {}

AppModel::AppModel(AppModelServices services, tunnels::TunnelServiceOptions tunnelOptions, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    Q_ASSERT(services_.domains && services_.workspace && services_.timers && services_.clock &&
             services_.accounts);
    updates_ = std::make_unique<UpdateCommands>(
        services_.updater, *services_.timers,
        [this](std::function<QCoro::Task<void>()> body) { spawn(std::move(body)); }, this);
    connect(updates_.get(), &UpdateCommands::changed, this, &AppModel::changed);
    if (!tunnelOptions.helper) {
        // The installed helper over its Unix socket (paths from the build settings).
        defaultHelper_ = std::make_unique<tunnels::HelperClient>();
        tunnelOptions = tunnels::TunnelServiceOptions::standard(defaultHelper_.get());
    }
    helper_ = tunnelOptions.helper;
    settingsFile_ = tunnelOptions.settingsFile;
    tunnels_ = std::make_unique<tunnels::TunnelService>(std::move(tunnelOptions));
}

AppModel::~AppModel() = default;

namespace {

// The real services of the application's model. Owned by the application object, so the drive processes are
// stopped while the event loop still exists; members go in reverse order, the model before what it uses.
struct SharedParts : QObject {
    explicit SharedParts(QObject* parent)
        : QObject(parent),
          manager(fp::FileProviderManagerOptions{}),
          domains(makeFileProviderDomainService(manager)),
          workspace(),
          updater(),
          model(AppModelServices{
              domains.get(), &workspace, &TimerFactory::qt(), &Clock::system(), &AccountStore::secretStore(),
              LoginItem(BuildSettings::defaults().bundleIdentifier, QCoreApplication::applicationFilePath()),
              &updater, &notifications}) {}
    fp::FileProviderManager manager;
    std::unique_ptr<DomainService> domains;
    Workspace workspace;
    updater::Updater updater;
    desktop::Notifications notifications;
    AppModel model;
};

}  // namespace

AppModel& AppModel::shared() {
    static SharedParts* parts = new SharedParts(QCoreApplication::instance());
    return parts->model;
}

void AppModel::setAccount(std::optional<Account> account) {
    account_ = std::move(account);
    Q_EMIT accountChanged();
    Q_EMIT changed();
}

void AppModel::setState(State state) {
    state_ = std::move(state);
    Q_EMIT stateChanged();
    Q_EMIT changed();
}

void AppModel::setLastCheck(std::optional<QDateTime> time) {
    lastCheck_ = std::move(time);
    Q_EMIT lastCheckChanged();
    Q_EMIT changed();
}

void AppModel::setDriveFolder(std::optional<QString> folder) {
    if (folder == driveFolder_) {
        return;
    }
    driveFolder_ = std::move(folder);
    updateBookmark();
    Q_EMIT driveFolderChanged();
    Q_EMIT changed();
}

void AppModel::setDesktopMessage(std::optional<QString> message) {
    if (message == desktopMessage_) {
        return;
    }
    desktopMessage_ = std::move(message);
    Q_EMIT desktopMessageChanged();
    Q_EMIT changed();
}

void AppModel::setRetrying(bool retrying) {
    if (!retrying) {
        retryTimer_.reset();
    } else if (!retryTimer_) {
        retryTimer_ = services_.timers->schedule(kRetryInterval, [this] {
            spawn([this]() -> QCoro::Task<void> {
                co_await checkServer();
                co_await refreshTunnelsIfConnected();
            });
        });
    }
}

void AppModel::setLastRefresh(std::optional<QDateTime> time) {
    lastRefresh_ = std::move(time);
    Q_EMIT changed();
}

void AppModel::requestLogin() {
    if (showLogin) {
        showLogin();
    }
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

QCoro::Task<bool> AppModel::loadAccount() {
    std::optional<Account> stored = co_await services_.accounts->load();
    setAccount(stored);
    setState(stored ? State::connected() : State::signedOut());
    co_return stored.has_value();
}

QCoro::Task<void> AppModel::launch() {
    // GCC 12 mishandles co_await inside an if condition: keep it a statement of its own.
    const bool stored = co_await loadAccount();
    if (stored) {
        // Connected until the first probe says otherwise.
        co_await registerDomain(*account_, false);
        co_await refreshDriveFolder();
        co_await checkServer();
        if (account_) {
            const Account current = *account_;
            co_await tunnels_->refresh(current);
        }
        startTimers();
    } else {
        requestLogin();
    }
}

void AppModel::startTimers() {
    refreshTimer_.reset();
    healthTimer_.reset();
    refreshTimer_ = services_.timers->schedule(kRefreshInterval, [this] { signalWorkingSet(); });
    healthTimer_ = services_.timers->schedule(kHealthInterval, [this] {
        spawn([this]() -> QCoro::Task<void> {
            co_await checkServer();
            co_await refreshTunnelsIfConnected();
        });
    });
    syncTimer_ = services_.timers->schedule(
        kSyncInterval, [this] { spawn([this]() -> QCoro::Task<void> { co_await refreshSync(); }); });
    if (!wakeObserved_) {
        wakeObserved_ = true;
        connect(services_.workspace, &Workspace::didWake, this, &AppModel::onWake);
        services_.workspace->watchWake();
    }
}

void AppModel::onWake() {
    signalWorkingSet();
    spawn([this]() -> QCoro::Task<void> {
        co_await checkServer();
        co_await refreshTunnelsIfConnected();
    });
}

QCoro::Task<void> AppModel::refreshTunnelsIfConnected() {
    if (!account_ || !state_.isConnected()) {
        co_return;
    }
    const Account current = *account_;
    co_await tunnels_->refresh(current);
}

QCoro::Task<void> AppModel::registerDomain(Account account, bool replaceAll) {
    const fp::Domain domain = domainOf(account);
    std::optional<Error> failure;
    try {
        const QList<fp::Domain> listed = co_await services_.domains->domains();
        for (const fp::Domain& existing : listed) {
            if (!replaceAll && existing.identifier == domain.identifier) {
                continue;
            }
            try {
                co_await services_.domains->removeDomain(existing);
            } catch (...) {
                // A domain that cannot be removed does not stop the new one from being added.
            }
        }
        co_await services_.domains->addDomain(domain);
    } catch (...) {
        failure = caughtError();
    }
    if (failure) {
        log::error("Domain registrieren: %s", qUtf8Printable(failure->description()));
        setState(State::offline(kRegistrationFailedPrefix + failure->description()));
        co_return;
    }
    if (std::shared_ptr<DomainActions> actions = services_.domains->managerForDomain(domain)) {
        spawn([actions]() -> QCoro::Task<void> {
            try {
                co_await actions->signalErrorResolved();
            } catch (...) {
                log::error("signalErrorResolved: %s", qUtf8Printable(caughtError().description()));
            }
            try {
                co_await actions->signalWorkingSet();
            } catch (...) {
                // The drive's change pass runs on its own schedule as well; a lost signal costs nothing.
            }
        });
    }
}

QCoro::Task<void> AppModel::checkServer() {
    if (!account_) {
        co_return;
    }
    const Account probed = *account_;
    std::optional<Error> failure;
    try {
        KestruneAPI api(probed);
        co_await api.shares();
    } catch (...) {
        failure = caughtError();
    }
    // A probe that outlived its account (signed out, or signed in again meanwhile) says nothing about the
    // current one; applying it would show "connected" without an account or ask for a password just given.
    if (account_ != probed) {
        co_return;
    }
    if (failure) {
        if (apiErrorOf(*failure) == APIError::unauthorized) {
            setRetrying(false);
            setState(State::needsLogin(kPasswordInvalidText));
            requestLogin();
        } else {
            // Probed again soon rather than at the next health tick: the server's return should show
            // within moments, not minutes.
            setRetrying(true);
            setState(State::offline(kUnreachableText));
        }
        co_return;
    }
    if (!state_.isConnected()) {
        if (state_.kind() == State::Kind::offline && sync_.pending > 0 && services_.notifications) {
            // Edits made while the server was away go up now: the user may be waiting for exactly that.
            services_.notifications->notify(
                QStringLiteral("Verbindung zum Server wieder da"),
                sync_.pending == 1
                    ? QStringLiteral("1 Änderung wird jetzt übertragen.")
                    : QStringLiteral("%1 Änderungen werden jetzt übertragen.").arg(sync_.pending));
        }
        if (std::shared_ptr<DomainActions> actions = services_.domains->managerForDomain(domainOf(probed))) {
            spawn([actions]() -> QCoro::Task<void> {
                try {
                    co_await actions->signalErrorResolved();
                } catch (...) {
                    log::error("signalErrorResolved: %s", qUtf8Printable(caughtError().description()));
                }
            });
        }
    }
    setRetrying(false);
    setState(State::connected());
    setLastCheck(services_.clock->nowDateTime());
}

void AppModel::signalWorkingSet() {
    if (!account_) {
        return;
    }
    std::shared_ptr<DomainActions> actions = services_.domains->managerForDomain(domainOf(*account_));
    if (!actions) {
        return;
    }
    spawn([actions]() -> QCoro::Task<void> {
        try {
            co_await actions->signalWorkingSet();
        } catch (...) {
            log::error("Aktualisieren: %s", qUtf8Printable(caughtError().description()));
        }
    });
}

void AppModel::refreshNow() {
    signalWorkingSet();
    spawn([this]() -> QCoro::Task<void> {
        co_await checkServer();
        // The tunnel pass also looks again whether the helper is installed.
        co_await refreshTunnelsIfConnected();
        co_await refreshSync();
        setLastRefresh(services_.clock->nowDateTime());
    });
}

QCoro::Task<void> AppModel::installHelper() {
    co_await updates_->installHelper();
    co_await refreshTunnelsIfConnected();
}

QCoro::Task<void> AppModel::shutdown() {
    refreshTimer_.reset();
    healthTimer_.reset();
    syncTimer_.reset();
    setRetrying(false);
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

void AppModel::openInFinder() {
    if (!account_) {
        return;
    }
    std::shared_ptr<DomainActions> actions = services_.domains->managerForDomain(domainOf(*account_));
    if (!actions) {
        return;
    }
    QPointer<AppModel> self(this);
    Workspace* workspace = services_.workspace;
    const Account opened = *account_;
    spawn([self, actions, workspace, opened]() -> QCoro::Task<void> {
        QString folder;
        try {
            folder = co_await actions->userVisibleRootPath();
        } catch (...) {
            log::error("Finder öffnen: %s", qUtf8Printable(caughtError().description()));
            co_return;
        }
        const bool shown = workspace->open(QUrl::fromLocalFile(folder));
        if (!self || self->account_ != opened) {
            co_return;
        }
        self->setDriveFolder(folder);
        // Without a file manager (no xdg-open, no handler for folders) the user still learns where to look.
        self->setDesktopMessage(
            shown ? std::nullopt
                  : std::optional<QString>(QStringLiteral("Kein Dateimanager gefunden – das "
                                                          "Laufwerk liegt unter ") +
                                           QDir::toNativeSeparators(folder) + u'.'));
    });
}

QCoro::Task<std::optional<QString>> AppModel::refreshDriveFolder() {
    if (!account_) {
        co_return std::nullopt;
    }
    const Account asked = *account_;
    std::shared_ptr<DomainActions> actions = services_.domains->managerForDomain(domainOf(asked));
    if (!actions) {
        co_return std::nullopt;
    }
    std::optional<QString> folder;
    try {
        folder = co_await actions->userVisibleRootPath();
    } catch (...) {
        log::error("Finder öffnen: %s", qUtf8Printable(caughtError().description()));
    }
    if (folder && account_ == asked) {
        setDriveFolder(folder);
    }
    co_return folder;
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
    const std::optional<QString> normalized = normalizeServer(server);
    if (!normalized) {
        if (server.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
            // The one mistake that looks right: say what is missing.
            const Error bad = makeError(APIError::badServer);
            throw Error(
                bad.domain(), bad.code(),
                bad.description() + QStringLiteral(" Kestrune verbindet sich nur verschlüsselt: bitte "
                                                   "»https://« oder nur den Servernamen angeben."));
        }
        throw makeError(APIError::badServer);
    }
    Account candidate{*normalized, trimSpacesAndTabs(username), password, std::nullopt};
    // Signed in already: the same user on the same server keeps the drive as it is.
    const bool sameAccount =
        account_ && account_->server == candidate.server && account_->username == candidate.username;
    if (account_ && !sameAccount && !discardLocal) {
        const SignOutRisk risk = co_await signOutRisk();
        if (risk.any()) {
            throw Error(ErrorDomain::kProcess, kSwitchRiskCode,
                        risk.description() +
                            QStringLiteral(" Vor der Anmeldung mit einem anderen Konto wird abgemeldet."));
        }
    }

    KestruneAPI api(candidate);
    ServerInfo info;
    std::optional<Error> probeFailure;
    try {
        info = co_await api.info();
    } catch (...) {
        probeFailure = caughtError();
    }
    if (probeFailure) {
        // Only a request that got no answer at all means "unreachable"; any answer that is not the
        // server's info means something else listens at that address.
        // A certificate problem is not an unreachable server: its own text says what is wrong.
        if (probeFailure->is(ErrorDomain::kNetwork, QNetworkReply::SslHandshakeFailedError)) {
            throw *probeFailure;
        }
        throw LoginError::make(probeFailure->inDomain(ErrorDomain::kNetwork) ? LoginError::unreachable
                                                                             : LoginError::notKestrune);
    }
    if (!info.name || !info.name->toLower().contains(QLatin1String("kestrune"))) {
        throw LoginError::make(LoginError::notKestrune);
    }
    co_await api.shares();
    candidate.company = info.licensedTo;
    co_await services_.accounts->save(candidate);

    // Still the same account once the checks are through (a sign-out or another sign-in may have come
    // between): only the password and the state are new. The drive reads the account again when told
    // that the error is resolved; registering its domain again would remount it.
    if (account_ && account_->server == candidate.server && account_->username == candidate.username) {
        setAccount(candidate);
        setRetrying(false);
        setState(State::connected());
        setLastCheck(services_.clock->nowDateTime());
        if (std::shared_ptr<DomainActions> actions =
                services_.domains->managerForDomain(domainOf(candidate))) {
            spawn([actions]() -> QCoro::Task<void> {
                try {
                    co_await actions->signalErrorResolved();
                } catch (...) {
                    log::error("signalErrorResolved: %s", qUtf8Printable(caughtError().description()));
                }
            });
        }
        if (!hasTimers()) {
            startTimers();
        }
        co_await tunnels_->refresh(candidate);
        co_return;
    }
    if (account_) {
        // Another account: its tunnels go with it (its drive goes with the registration below).
        co_await tunnels_->stop();
        tunnels_->removeShortcuts();
        setDriveFolder(std::nullopt);
        setDesktopMessage(std::nullopt);
        recentTransfers_.clear();
    }

    setAccount(candidate);
    setState(State::connected());
    setLastCheck(services_.clock->nowDateTime());
    co_await registerDomain(candidate, true);
    const std::optional<QString> folder = co_await refreshDriveFolder();
    if (folder && services_.notifications) {
        services_.notifications->notify(
            QStringLiteral("Angemeldet bei ") + displayName(candidate),
            QStringLiteral("Das Laufwerk liegt im Ordner ") + QDir::toNativeSeparators(*folder) + u'.');
    }
    startTimers();
    try {
        if (autostartEnabled()) {
            services_.loginItem.registerItem();
        }
    } catch (...) {
        // Starting at login is a convenience; signing in has succeeded either way.
    }
    openInFinder();
    co_await tunnels_->refresh(candidate);
}

QCoro::Task<AppModel::SyncSummary> AppModel::refreshSync() {
    SyncSummary summary;
    QJsonArray files;
    try {
        const QList<fp::Domain> listed = co_await services_.domains->domains();
        for (const fp::Domain& domain : listed) {
            const std::unique_ptr<DomainActions> actions = services_.domains->managerForDomain(domain);
            if (!actions) {
                continue;
            }
            try {
                const QJsonObject state = co_await actions->syncState();
                summary.pending += state.value(QStringLiteral("pendingUploads")).toInt();
                summary.bytesLeft += qint64(state.value(QStringLiteral("bytesLeft")).toDouble());
                for (const QJsonValue& file : state.value(QStringLiteral("files")).toArray()) {
                    files.append(file);
                    const QJsonObject entry = file.toObject();
                    if (!entry.value(QStringLiteral("lastError")).toString().isEmpty()) {
                        summary.failed << entry.value(QStringLiteral("name")).toString();
                    }
                }
            } catch (...) {
                // A drive that is not running has nothing in flight to report.
            }
        }
    } catch (...) {
    }
    const QList<Transfer> before = recentTransfers_;
    if (account_) {
        noteTransfers(files);
    }
    if (!(summary == sync_) || before != recentTransfers_) {
        sync_ = summary;
        emit syncChanged();
        emit changed();
    }
    co_return summary;
}

void AppModel::noteTransfers(const QJsonArray& files) {
    const QDateTime now = services_.clock->nowDateTime();
    QSet<QString> reported;
    QList<Transfer> changed;  // in the report's order
    for (const QJsonValue& value : files) {
        const QJsonObject file = value.toObject();
        const QString name = file.value(QStringLiteral("name")).toString();
        reported.insert(name);
        Transfer seen;
        seen.name = name;
        seen.size = qint64(file.value(QStringLiteral("size")).toDouble());
        seen.error = file.value(QStringLiteral("lastError")).toString();
        seen.status = !seen.error.isEmpty()                              ? Transfer::Status::failed
                      : file.value(QStringLiteral("uploading")).toBool() ? Transfer::Status::sending
                                                                         : Transfer::Status::waiting;
        const auto it = std::find_if(
            recentTransfers_.begin(), recentTransfers_.end(),
            [&](const Transfer& t) { return t.name == name && t.status != Transfer::Status::done; });
        if (it != recentTransfers_.end()) {
            if (it->status == seen.status && it->size == seen.size && it->error == seen.error) {
                continue;
            }
            recentTransfers_.erase(it);
        }
        seen.time = now;
        changed << seen;
        // A refusal while the server answers is one the user should hear of; a file that keeps failing is
        // told once an hour, not at every report.
        if (seen.status == Transfer::Status::failed && state_.isConnected() && services_.notifications) {
            const auto last = failureNotices_.constFind(name);
            if (last == failureNotices_.constEnd() || last->secsTo(now) >= 3600) {
                failureNotices_.insert(name, now);
                services_.notifications->notify(QStringLiteral("Hochladen fehlgeschlagen: ") + name,
                                                seen.error + QStringLiteral(" Kestrune versucht es weiter."));
            }
        }
    }
    recentTransfers_ = changed + recentTransfers_;
    // Gone from the report: the server has it.
    for (Transfer& transfer : recentTransfers_) {
        if (transfer.status != Transfer::Status::done && !reported.contains(transfer.name)) {
            transfer.status = Transfer::Status::done;
            transfer.error.clear();
            transfer.time = now;
        }
    }
    std::stable_sort(recentTransfers_.begin(), recentTransfers_.end(),
                     [](const Transfer& a, const Transfer& b) { return a.time > b.time; });
    while (recentTransfers_.size() > kRecentTransfers) {
        recentTransfers_.removeLast();
    }
}

QString AppModel::SignOutRisk::description() const {
    QStringList sentences;
    if (unsent > 0) {
        sentences << QStringLiteral(
                         "%1 Änderung(en) wurden noch nicht auf den Server übertragen; beim "
                         "Abmelden gingen sie verloren.")
                         .arg(unsent);
    }
    if (!openFiles.isEmpty()) {
        QStringList names;
        for (const QString& path : openFiles.mid(0, 3)) {
            names << QFileInfo(path).fileName();
        }
        QString list = names.join(QStringLiteral(", "));
        if (openFiles.size() > 3) {
            list += QStringLiteral(" und %1 weitere").arg(openFiles.size() - 3);
        }
        sentences << QStringLiteral(
                         "Geöffnete Dateien im Laufwerk: %1; beim Abmelden werden die lokalen Kopien "
                         "gelöscht.")
                         .arg(list);
    }
    return sentences.join(u' ');
}

bool AppModel::setting(const char* key, bool fallback) const {
    if (settingsFile_.isEmpty()) {
        return fallback;
    }
    return QSettings(settingsFile_, QSettings::IniFormat).value(QLatin1String(key), fallback).toBool();
}

bool AppModel::autostartEnabled() const {
    return setting(kAutostartKey, true);
}

bool AppModel::bookmarkEnabled() const {
    return setting(kBookmarkKey, false);
}

void AppModel::setAutostartEnabled(bool on) {
    if (!settingsFile_.isEmpty()) {
        QSettings settings(settingsFile_, QSettings::IniFormat);
        settings.setValue(QLatin1String(kAutostartKey), on);
        settings.sync();
    }
    Q_EMIT settingsChanged();
    Q_EMIT changed();
    if (!on) {
        services_.loginItem.unregisterItem();
    } else if (account_) {
        services_.loginItem.registerItem();
    }
}

void AppModel::setBookmarkEnabled(bool on) {
    if (!settingsFile_.isEmpty()) {
        QSettings settings(settingsFile_, QSettings::IniFormat);
        settings.setValue(QLatin1String(kBookmarkKey), on);
        settings.sync();
    }
    Q_EMIT settingsChanged();
    Q_EMIT changed();
    updateBookmark();
}

void AppModel::updateBookmark() {
    const std::optional<QString> wanted = bookmarkEnabled() ? driveFolder_ : std::nullopt;
    if (bookmarkedFolder_ && bookmarkedFolder_ != wanted) {
        try {
            desktop::removeBookmark(*bookmarkedFolder_);
            bookmarkedFolder_.reset();
        } catch (...) {
            log::error("Lesezeichen: %s", qUtf8Printable(caughtError().description()));
        }
    }
    if (wanted && bookmarkedFolder_ != wanted) {
        try {
            desktop::addBookmark(*wanted, QStringLiteral("Kestrune"));
            bookmarkedFolder_ = wanted;
        } catch (...) {
            log::error("Lesezeichen: %s", qUtf8Printable(caughtError().description()));
        }
    }
}

QCoro::Task<AppModel::SignOutRisk> AppModel::signOutRisk() {
    SignOutRisk risk;
    const SyncSummary pending = co_await refreshSync();
    risk.unsent = pending.pending;
    QStringList folders;
    try {
        const QList<fp::Domain> listed = co_await services_.domains->domains();
        for (const fp::Domain& domain : listed) {
            const std::unique_ptr<DomainActions> actions = services_.domains->managerForDomain(domain);
            if (!actions) {
                continue;
            }
            try {
                folders << co_await actions->userVisibleRootPath();
            } catch (...) {
                // A drive that does not say where it is mounted holds no file a program could have open.
            }
        }
    } catch (...) {
    }
    if (!folders.isEmpty()) {
        // /proc is read off the main thread: thousands of processes take a moment.
        QFuture<QStringList> scan = QtConcurrent::run([folders] {
            QStringList open;
            for (const QString& folder : folders) {
                open << desktop::openFilesBelow(folder);
            }
            return open;
        });
        risk.openFiles = co_await scan;
    }
    co_return risk;
}

QCoro::Task<void> AppModel::signOut(bool force) {
    if (!force) {
        const SignOutRisk risk = co_await signOutRisk();
        if (risk.any()) {
            throw Error(ErrorDomain::kProcess, ProcessCode::kSignOutRisk,
                        risk.description() + QStringLiteral(" Bitte warten oder mit --force abmelden."));
        }
    }
    refreshTimer_.reset();
    healthTimer_.reset();
    syncTimer_.reset();
    setRetrying(false);
    co_await tunnels_->stop();
    // The links lead to this account's intranet; the next one gets its own.
    tunnels_->removeShortcuts();
    try {
        const QList<fp::Domain> listed = co_await services_.domains->domains();
        for (const fp::Domain& domain : listed) {
            try {
                co_await services_.domains->removeDomain(domain);
            } catch (...) {
                // Go on with the others; the stored account is deleted regardless.
            }
        }
    } catch (...) {
        // Without a list nothing can be removed; signing out goes on.
    }
    try {
        co_await services_.accounts->remove();
    } catch (...) {
    }
    // Without an account there is nothing to start at login.
    services_.loginItem.unregisterItem();
    setAccount(std::nullopt);
    recentTransfers_.clear();
    setDriveFolder(std::nullopt);
    setDesktopMessage(std::nullopt);
    if (!(sync_ == SyncSummary{})) {
        sync_ = SyncSummary{};
        emit syncChanged();
        emit changed();
    }
    setState(State::signedOut());
    requestLogin();
}

}  // namespace kestrune
