#include "Notifications.h"

#include "platform/log/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace kestrune::desktop {

Notifications::Notifications(QString appName, QString icon, QObject* parent)
    : QObject(parent), appName_(std::move(appName)), icon_(std::move(icon)) {}

void Notifications::notify(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log::info("Mitteilung: %s", qUtf8Printable(title + QStringLiteral(" – ") + body));
        return;
    }
    // The body may be read as markup: a folder name must not become a tag.
    const QString escaped = body.toHtmlEscaped();
    const QString text = title + QStringLiteral(" – ") + body;
    // Asked first: a Notify to a name nobody owns makes the bus try to start a notification service, which
    // fails without a display and writes to the terminal of a headless run.
    QDBusMessage owned = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    owned << QString::fromLatin1(kService);
    auto* ownerWatcher = new QDBusPendingCallWatcher(bus.asyncCall(owned), this);
    QPointer<Notifications> self(this);
    connect(ownerWatcher, &QDBusPendingCallWatcher::finished, this,
            [self, ownerWatcher, title, escaped, text] {
                ownerWatcher->deleteLater();
                const QDBusPendingReply<bool> hasOwner = *ownerWatcher;
                if (!self) {
                    return;
                }
                if (hasOwner.isError() || !hasOwner.value()) {
                    log::info("Mitteilung: %s", qUtf8Printable(text));
                    return;
                }
                self->send(title, escaped, text);
            });
}

void Notifications::send(const QString& title, const QString& escapedBody, const QString& text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    call << appName_ << lastId_ << icon_ << title << escapedBody << QStringList() << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QPointer<Notifications> self(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [self, watcher, text] {
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            // No notification service (a bare window manager): the log keeps what the bubble would have said.
            log::error("Mitteilung: %s",
                       qUtf8Printable(text + QStringLiteral(" (") + reply.error().message() + u')'));
        } else if (self) {
            self->lastId_ = reply.value();
        }
        watcher->deleteLater();
    });
}

}  // namespace kestrune::desktop
