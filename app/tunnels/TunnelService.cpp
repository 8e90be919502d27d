#include "app/tunnels/TunnelService.h"

#include "access/KestruneAPI.h"
#include "access/ServerPaths.h"
#include "app/tunnels/detail/HostMapping.h"
#include "app/tunnels/detail/ListenerSet.h"
#include "app/tunnels/detail/TunnelExtras.h"
#include "base/Error.h"
#include "platform/log/Log.h"

#include <QStandardPaths>

#include <utility>

namespace kestrune::tunnels {

TunnelServiceOptions TunnelServiceOptions::standard(HelperGateway* helper) {
    TunnelServiceOptions options;
    options.helper = helper;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    options.settingsFile = config + QStringLiteral("/Kestrune/settings.ini");
    options.iconFolder = data + QStringLiteral("/Kestrune/tunnel-icons");
    return options;
}

TunnelService::TunnelService(TunnelServiceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    Q_ASSERT(options_.helper && options_.clock);
    router_ = std::make_unique<detail::ConnectionRouter>(options_, account_, this);
    listeners_ = std::make_unique<detail::ListenerSet>(options_, targets_, *router_, this);
    mapping_ = std::make_unique<detail::HostMapping>(*options_.helper);
    extras_ = std::make_unique<detail::TunnelExtras>(options_.settingsFile, options_.iconFolder,
                                                     options_.desktopFolder);
}

TunnelService::~TunnelService() = default;

const QMap<QString, QImage>& TunnelService::icons() const {
    return extras_->icons();
}

QStringList TunnelService::listenerKeys() const {
    return listeners_->keys();
}

const std::map<QString, TunnelService::Reachability>& TunnelService::direct() const {
    return router_->direct();
}

const QMap<QString, QString>& TunnelService::applied() const {
    return mapping_->applied();
}

int TunnelService::liveRelays() const {
    return router_->liveRelays();
}

void TunnelService::setTargets(QList<TunnelTarget> targets) {
    targets_ = std::move(targets);
    Q_EMIT targetsChanged();
    Q_EMIT changed();
}

void TunnelService::setHelperMissing(bool missing) {
    helperMissing_ = missing;
    Q_EMIT helperMissingChanged();
    Q_EMIT changed();
}

void TunnelService::setLastError(std::optional<QString> error) {
    lastError_ = std::move(error);
    Q_EMIT lastErrorChanged();
    Q_EMIT changed();
}

void TunnelService::addIcon(const QString& name, const QImage& image) {
    extras_->addIcon(name, image);
    Q_EMIT iconsChanged();
    Q_EMIT changed();
}

QCoro::Task<bool> TunnelService::isDirect(TunnelTarget target, quint16 port) {
    return router_->isDirect(std::move(target), port);
}

QCoro::Task<void> TunnelService::syncListeners() {
    const SessionGuard now = guard();
    return listeners_->sync(now);
}

std::optional<QUrl> TunnelService::tunnelUrl(const Account& account, const QString& name, quint16 port) {
    QUrl url(account.server, QUrl::StrictMode);
    if (url.scheme().isEmpty()) {
        // A stored address always has its scheme; a bare host name is read as one all the same.
        url = QUrl(QStringLiteral("https://") + account.server, QUrl::StrictMode);
    }
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    url.setScheme(url.scheme() == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/')) {
        path.chop(1);
    }
    path += ServerPaths::tunnelRelay(name, port);
    url.setPath(path, QUrl::TolerantMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    return url;
}

QCoro::Task<bool> TunnelService::applyMapping(QList<TunnelTarget> targets, SessionGuard guard) {
    // A host with a port that another listener holds stays out of the mapping while it is taken: its name
    // would lead to that listener, not to ours.
    const QMap<QString, QString> mapping = detail::HostMapping::build(targets, listeners_->takenHosts());
    const std::optional<Error> failure = co_await mapping_->apply(mapping, guard);
    if (!guard.current()) {
        co_return false;
    }
    if (failure) {
        setLastError(QStringLiteral("Hilfsdienst: ") + failure->description());
        log::error("Hilfsdienst: %s", qUtf8Printable(failure->description()));
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> TunnelService::fetchIcons(QList<TunnelTarget> targets, Account account,
                                            SessionGuard guard) {
    for (const TunnelTarget& target : targets) {
        if (target.shortcutIcon != true || extras_->icons().contains(target.name)) {
            continue;
        }
        QByteArray bytes;
        bool fetched = false;
        try {
            KestruneAPI api(account);
            const QString path = ServerPaths::tunnelIcon(target.name);
            bytes = co_await api.get(path);
            fetched = true;
        } catch (...) {
            // Skipped without a word; the next pass asks again.
        }
        if (!guard.current()) {
            co_return;
        }
        const QImage image = fetched ? QImage::fromData(bytes) : QImage();
        if (!image.isNull()) {
            addIcon(target.name, image);
        }
    }
}

// ---- refresh and stop ----

QCoro::Task<void> TunnelService::refresh(Account account) {
    account_ = account;
    if (std::exchange(stopped_, false)) {
        // A sign-in after a sign-out whose stop sequence may still wait on the helper or the secret store:
        // from here on the tunnels are this session's, and the rest of that sequence is left undone.
        ++epoch_;
    }
    const SessionGuard pass = guard();
    QList<TunnelTarget> received;
    std::optional<Error> failure;
    try {
        KestruneAPI api(account);
        received = co_await api.tunnels();
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    if (!pass.current()) {
        co_return;
    }
    if (failure) {
        log::error("Tunnel-Ziele: %s", qUtf8Printable(failure->description()));
        co_return;
    }
    if (received != targets_) {
        setTargets(received);
    }
    if (received.isEmpty()) {
        co_await stop();
        co_return;
    }
    setHelperMissing(options_.helper->helperMissing());
    if (helperMissing_) {
        co_return;
    }

    listeners_->findTaken(received);
    const bool appliedFirst = co_await applyMapping(received, pass);
    if (!appliedFirst) {
        co_return;
    }
    co_await listeners_->sync(pass);
    if (!pass.current()) {
        co_return;
    }
    // An address taken between the look and the bind leaves the mapping again.
    const bool appliedAgain = co_await applyMapping(received, pass);
    if (!appliedAgain) {
        co_return;
    }
    co_await detail::TunnelExtras::saveLogins(received, account, pass);
    if (!pass.current()) {
        co_return;
    }
    co_await fetchIcons(received, account, pass);
    if (!pass.current()) {
        co_return;
    }
    extras_->createShortcuts(targets_);
    setLastError(listeners_->takenMessage());
}

void TunnelService::removeShortcuts() {
    extras_->removeShortcuts();
}

QCoro::Task<void> TunnelService::stop() {
    // A new session begins here: passes still waiting on the server, the helper or the secret store end at
    // their next step instead of mapping, listening or storing logins for the account that signs out.
    ++epoch_;
    stopped_ = true;
    const SessionGuard stopping = guard();
    listeners_->closeAll();
    co_await mapping_->withdraw();
    if (!stopping.current()) {
        co_return;
    }
    co_await detail::TunnelExtras::removeLogins(targets_);
    if (!stopping.current()) {
        co_return;
    }
    setTargets({});
}

}  // namespace kestrune::tunnels
