#include "app/tunnels/TunnelService.h"

#include "access/KestruneAPI.h"
#include "access/ServerPaths.h"
#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/DesktopShortcuts.h"
#include "app/tunnels/TcpProbe.h"
#include "app/tunnels/TunnelListener.h"
#include "app/tunnels/WindowsLogins.h"
#include "base/Error.h"
#include "platform/log/Log.h"
#include "platform/net/SocketOwner.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QStandardPaths>

#include <unistd.h>

namespace kestrune::tunnels {
namespace {

Error caughtError() {
    return currentExceptionAsError(std::current_exception());
}

QString listenerKey(const QString& name, int port) {
    return name + u':' + QString::number(port);
}

}  // namespace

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
    : QObject(parent),
      options_(std::move(options)),
      relays_(options_.relay),
      shortcuts_(std::make_unique<DesktopShortcuts>(options_.settingsFile, options_.iconFolder,
                                                    options_.desktopFolder)) {
    Q_ASSERT(options_.helper && options_.clock);
}

TunnelService::~TunnelService() = default;

QStringList TunnelService::listenerKeys() const {
    QStringList keys;
    for (const auto& [key, listener] : listeners_) {
        keys << key;
    }
    return keys;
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
    icons_.insert(name, image);
    Q_EMIT iconsChanged();
    Q_EMIT changed();
}

int TunnelService::unprivilegedPortStart() const {
    if (options_.unprivilegedPortStart >= 0) {
        return options_.unprivilegedPortStart;
    }
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    bool ok = false;
    int start = 1024;
    if (file.open(QIODevice::ReadOnly)) {
        start = file.readAll().trimmed().toInt(&ok);
    }
    return ok ? start : 1024;
}

// ---- reachability ----

QCoro::Task<bool> TunnelService::isDirect(TunnelTarget target, quint16 port) {
    if (!target.address || target.address->isEmpty()) {
        co_return false;
    }
    const double now = options_.clock->now();
    if (auto it = direct_.find(target.name); it != direct_.end()) {
        if (now - it->second.probedAt < double(options_.directCacheLifetime.count())) {
            co_return it->second.reachable;
        }
    }
    const QString address = *target.address;
    const QString name = target.name;
    QPointer<TunnelService> self(this);
    const bool reachable = co_await tcpProbe(address, port, options_.probeTimeout);
    if (self) {
        direct_[name] = Reachability{reachable, options_.clock->now()};
    }
    co_return reachable;
}

// ---- listeners ----

QCoro::Task<void> TunnelService::syncListeners() {
    QSet<QString> wanted;
    // Copies: the awaits below may let another pass replace the list.
    const QList<TunnelTarget> targets = targets_;
    for (const TunnelTarget& target : targets) {
        for (const int port : target.ports) {
            const QString key = listenerKey(target.name, port);
            wanted.insert(key);
            if (listeners_.count(key) || pendingListeners_.contains(key) || taken_.count(key)) {
                continue;
            }
            if (port < 1 || port > 65535) {
                log::error("Lauscher %s: %s", qUtf8Printable(key),
                           "Port außerhalb von 1 bis 65535, übergangen");
                continue;
            }
            co_await openListener(target, port, key);
        }
    }
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (!wanted.contains(it->first)) {
            it->second->close();
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

QCoro::Task<void> TunnelService::openListener(TunnelTarget target, int port, QString key) {
    const QString address = loopbackAddress(target.host);
    auto listener = std::make_unique<TunnelListener>();
    // An accepted connection carries a copy of the target as it was when the listener was made.
    connect(listener.get(), &TunnelListener::accepted, this,
            [this, key, target, port, counter = listener->relays](int fd) {
                admitConnection(fd, key, target, quint16(port), counter);
            });
    connect(listener.get(), &QTcpServer::acceptError, this,
            [this, key, l = listener.get()](QAbstractSocket::SocketError) {
                listenerFailed(key, l->errorString());
            });
    if (listener->listen(QHostAddress(address), quint16(port))) {
        listeners_[key] = std::move(listener);
        co_return;
    }
    if (listener->serverError() == QAbstractSocket::AddressInUseError && !holdsAddress(address, port)) {
        // Someone bound the address since the pass looked: the host leaves the mapping again.
        noteTaken(key, target.host, address, port,
                  platform::tcpListenerOwner(address.toStdString(), quint16(port)));
        co_return;
    }
    const bool denied = listener->serverError() == QAbstractSocket::SocketAccessError;
    if (!denied || port >= unprivilegedPortStart()) {
        // Skipped silently like a listener that cannot be created; the next pass tries again.
        co_return;
    }
    // A port a user may not bind: the helper binds it as root and passes the listening socket.
    if (options_.helper->helperMissing()) {
        log::error("Lauscher %s: %s", qUtf8Printable(key),
                   "Port nur mit dem Hilfsdienst möglich, der nicht installiert ist");
        co_return;
    }
    pendingListeners_.insert(key);
    QPointer<TunnelService> self(this);
    int fd = -1;
    std::optional<Error> failure;
    try {
        fd = co_await options_.helper->listen(address, quint16(port));
    } catch (...) {
        failure = caughtError();
    }
    if (!self) {
        if (fd >= 0) {
            ::close(fd);
        }
        co_return;
    }
    pendingListeners_.remove(key);
    if (failure) {
        log::error("Lauscher %s: %s", qUtf8Printable(key), qUtf8Printable(failure->description()));
        co_return;
    }
    const bool stillWanted = std::any_of(targets_.begin(), targets_.end(), [&](const TunnelTarget& t) {
        return t.name == target.name && t.ports.contains(port);
    });
    if (!stillWanted || listeners_.count(key) || !listener->setSocketDescriptor(fd)) {
        ::close(fd);
        co_return;
    }
    listeners_[key] = std::move(listener);
}

void TunnelService::listenerFailed(const QString& key, const QString& reason) {
    log::error("Lauscher %s: %s", qUtf8Printable(key), qUtf8Printable(reason));
    // Not closed here: the entry goes, and the next pass makes a new listener for the key.
    auto it = listeners_.find(key);
    if (it != listeners_.end()) {
        it->second.release()->deleteLater();
        listeners_.erase(it);
    }
}

void TunnelService::admitConnection(int fd, const QString& key, TunnelTarget target, quint16 port,
                                    detail::RelayCounter counter) {
    // The listener is on loopback, where every local user can connect: only the user's own programs may use
    // the tunnel (it carries the user's credentials). Unknown owners are refused as well.
    const std::optional<uid_t> owner = platform::tcpPeerOwner(fd);
    if (!owner || *owner != ::geteuid()) {
        log::error("Lauscher %s: Verbindung von Benutzer %s abgewiesen", qUtf8Printable(key),
                   owner ? qUtf8Printable(QString::number(*owner)) : "unbekannt");
        ::close(fd);
        return;
    }
    detail::RelayCounter::Slot slot = counter.take(options_.maxRelaysPerListener);
    if (!slot) {
        log::error("Lauscher %s: Verbindung abgewiesen, schon %d Verbindungen offen", qUtf8Printable(key),
                   options_.maxRelaysPerListener);
        ::close(fd);
        return;
    }
    handleConnection(fd, std::move(target), port, std::move(slot));
}

QCoro::Task<void> TunnelService::handleConnection(int fd, TunnelTarget target, quint16 port,
                                                  detail::RelayCounter::Slot slot) {
    QPointer<TunnelService> self(this);
    bool direct = false;
    try {
        direct = co_await isDirect(target, port);
    } catch (...) {
        direct = false;
    }
    if (!self) {
        ::close(fd);
        co_return;
    }
    if (direct && target.address) {
        relays_.startDirect(fd, *target.address, port, slot);
        co_return;
    }
    std::optional<QUrl> url = account_ ? tunnelUrl(*account_, target.name, port) : std::nullopt;
    if (!url) {
        ::close(fd);
        co_return;
    }
    KestruneAPI api(*account_);
    relays_.startWebSocket(fd, *url, api.basicAuthorization(), slot);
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

// ---- addresses taken by others ----

bool TunnelService::holdsAddress(const QString& address, int port) const {
    for (const auto& [key, listener] : listeners_) {
        if (listener->serverPort() == port && listener->serverAddress() == QHostAddress(address)) {
            return true;
        }
    }
    return false;
}

void TunnelService::findTakenPorts(const QList<TunnelTarget>& targets) {
    for (const TunnelTarget& target : targets) {
        const QString address = loopbackAddress(target.host);
        for (const int port : target.ports) {
            const QString key = listenerKey(target.name, port);
            if (port < 1 || port > 65535 || listeners_.count(key) || taken_.count(key) ||
                holdsAddress(address, port)) {
                continue;
            }
            if (const auto owner = platform::tcpListenerOwner(address.toStdString(), quint16(port))) {
                noteTaken(key, target.host, address, port, owner);
            }
        }
    }
}

void TunnelService::noteTaken(const QString& key, const QString& host, const QString& address, int port,
                              std::optional<uid_t> owner) {
    taken_[key] = TakenPort{host, address, port, owner};
    log::error("Lauscher %s: %s:%d ist schon belegt (Benutzer %s), %s bleibt ohne Tunnel",
               qUtf8Printable(key), qUtf8Printable(address), port,
               owner ? qUtf8Printable(QString::number(*owner)) : "unbekannt", qUtf8Printable(host));
}

std::optional<QString> TunnelService::takenMessage() const {
    QStringList parts;
    for (const auto& [key, taken] : taken_) {
        const QString who = taken.owner ? QStringLiteral("Benutzer %1").arg(*taken.owner)
                                        : QStringLiteral("Besitzer unbekannt");
        parts << QStringLiteral("%1:%2 ist schon belegt (%3), %4 wird nicht umgeleitet")
                     .arg(taken.address)
                     .arg(taken.port)
                     .arg(who, taken.host);
    }
    if (parts.isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("Tunnel-Adresse ") + parts.join(QStringLiteral("; "));
}

QCoro::Task<bool> TunnelService::applyMapping(QMap<QString, QString> mapping) {
    if (mapping == applied_) {
        co_return true;
    }
    QPointer<TunnelService> self(this);
    std::optional<Error> helperFailure;
    try {
        co_await options_.helper->callHelper(mapping);
    } catch (...) {
        helperFailure = caughtError();
    }
    if (!self) {
        co_return false;
    }
    if (helperFailure) {
        setLastError(QStringLiteral("Hilfsdienst: ") + helperFailure->description());
        log::error("Hilfsdienst: %s", qUtf8Printable(helperFailure->description()));
        co_return false;
    }
    applied_ = mapping;
    co_return true;
}

// ---- refresh and stop ----

QCoro::Task<void> TunnelService::refresh(Account account) {
    account_ = account;
    QPointer<TunnelService> self(this);
    QList<TunnelTarget> received;
    std::optional<Error> failure;
    try {
        KestruneAPI api(account);
        received = co_await api.tunnels();
    } catch (...) {
        failure = caughtError();
    }
    if (!self) {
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

    // A host with a port that another listener holds stays out of the mapping while it is taken: its name
    // would lead to that listener, not to ours.
    taken_.clear();
    findTakenPorts(received);
    const auto withoutTaken = [this](const QList<TunnelTarget>& targets) {
        QSet<QString> takenHosts;
        for (const auto& [key, taken] : taken_) {
            takenHosts.insert(taken.host);
        }
        QMap<QString, QString> mapping;
        for (const TunnelTarget& target : targets) {
            if (!mapping.contains(target.host) && !takenHosts.contains(target.host)) {
                mapping.insert(target.host, loopbackAddress(target.host));
            }
        }
        return mapping;
    };
    QMap<QString, QString> mapping = withoutTaken(received);
    const bool appliedFirst = co_await applyMapping(mapping);
    if (!self || !appliedFirst) {
        co_return;
    }

    co_await syncListeners();
    if (!self) {
        co_return;
    }
    // An address taken between the look and the bind.
    mapping = withoutTaken(received);
    const bool appliedAgain = co_await applyMapping(mapping);
    if (!self || !appliedAgain) {
        co_return;
    }
    for (const TunnelTarget& target : received) {
        if (target.windowsAuth == true) {
            co_await WindowsLogins::save(target, account);
        }
    }
    if (!self) {
        co_return;
    }

    for (const TunnelTarget& target : received) {
        if (target.shortcutIcon != true || icons_.contains(target.name)) {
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
        if (!self) {
            co_return;
        }
        const QImage image = fetched ? QImage::fromData(bytes) : QImage();
        if (!image.isNull()) {
            addIcon(target.name, image);
        }
    }

    shortcuts_->create(targets_, icons_);
    setLastError(takenMessage());
}

void TunnelService::removeShortcuts() {
    shortcuts_->removeCreated();
}

QCoro::Task<void> TunnelService::stop() {
    for (auto& [key, listener] : listeners_) {
        listener->close();
    }
    listeners_.clear();
    QPointer<TunnelService> self(this);
    if (!applied_.isEmpty() && !options_.helper->helperMissing()) {
        try {
            co_await options_.helper->callHelper({});
        } catch (...) {
            // Withdrawing is best effort; the helper re-applies nothing of ours once `applied` is empty.
        }
        if (!self) {
            co_return;
        }
        applied_.clear();
    }
    const QList<TunnelTarget> listed = targets_;
    for (const TunnelTarget& target : listed) {
        if (target.windowsAuth == true) {
            co_await WindowsLogins::remove(target);
        }
    }
    if (!self) {
        co_return;
    }
    setTargets({});
}

}  // namespace kestrune::tunnels
