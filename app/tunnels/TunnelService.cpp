#include "app/tunnels/TunnelService.h"

#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/DesktopShortcuts.h"
#include "app/tunnels/TcpProbe.h"
#include "app/tunnels/TunnelListener.h"
#include "app/tunnels/WindowsLogins.h"
#include "platform/log/Log.h"
#include "base/Error.h"
#include "access/KestruneAPI.h"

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
            if (listeners_.count(key) || pendingListeners_.contains(key)) {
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
            [this, target, port](int fd) { spawnConnection(fd, target, quint16(port)); });
    connect(listener.get(), &QTcpServer::acceptError, this,
            [this, key, l = listener.get()](QAbstractSocket::SocketError) {
                listenerFailed(key, l->errorString());
            });
    if (listener->listen(QHostAddress(address), quint16(port))) {
        listeners_[key] = std::move(listener);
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

void TunnelService::spawnConnection(int fd, TunnelTarget target, quint16 port) {
    handleConnection(fd, std::move(target), port);
}

QCoro::Task<void> TunnelService::handleConnection(int fd, TunnelTarget target, quint16 port) {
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
        relays_.startDirect(fd, *target.address, port);
        co_return;
    }
    std::optional<QUrl> url = account_ ? tunnelUrl(*account_, target.name, port) : std::nullopt;
    if (!url) {
        ::close(fd);
        co_return;
    }
    KestruneAPI api(*account_);
    relays_.startWebSocket(fd, *url, api.basicAuthorization());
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
    path += QStringLiteral("/api/tunnel/") + KestruneAPI::encodePath(name) + u'/' + QString::number(port);
    url.setPath(path, QUrl::TolerantMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    return url;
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

    QMap<QString, QString> mapping;
    for (const TunnelTarget& target : received) {
        if (!mapping.contains(target.host)) {
            mapping.insert(target.host, loopbackAddress(target.host));
        }
    }
    if (mapping != applied_) {
        std::optional<Error> helperFailure;
        try {
            co_await options_.helper->callHelper(mapping);
        } catch (...) {
            helperFailure = caughtError();
        }
        if (!self) {
            co_return;
        }
        if (helperFailure) {
            setLastError(QStringLiteral("Hilfsdienst: ") + helperFailure->description());
            log::error("Hilfsdienst: %s", qUtf8Printable(helperFailure->description()));
            co_return;
        }
        applied_ = mapping;
    }

    co_await syncListeners();
    if (!self) {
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
            const QString path = QStringLiteral("/api/tunnels/") + KestruneAPI::encodePath(target.name) +
                                 QStringLiteral("/icon");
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
    setLastError(std::nullopt);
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
