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
    QString escaped = body.toHtmlEscaped();
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    call << appName_ << lastId_ << icon_ << title << escaped << QStringList() << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QPointer<Notifications> self(this);
    const QString text = title + QStringLiteral(" – ") + body;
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
