/*
 * Turns D-Bus signals about stored items, and ownership changes of the Secret Service's bus name,
 * into the one argument-less signal changed().
 */
#include "platform/credentials/CredentialWatch.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>

namespace kestrune::credentials {

namespace {
const QString kCollection = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kService = QStringLiteral("org.freedesktop.secrets");
}  // namespace

CredentialWatch::CredentialWatch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Any sender and any collection: the service's bus name may be unique-only, and the item may move.
    bool all = true;
    for (const char* member : {"ItemCreated", "ItemDeleted", "ItemChanged"}) {
        // The connect call stands before `&& all` so that one failure does not skip the remaining
        // members: if ItemCreated fails, the other two are still subscribed, but isWatching()
        // stays false.
        all = bus.connect(QString(), QString(), kCollection, QString::fromLatin1(member), this,
                          SLOT(itemSignal())) &&
              all;
    }
    auto* service = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // Qt drops the name and owner arguments, which changed() does not take.
    connect(service, &QDBusServiceWatcher::serviceOwnerChanged, this, &CredentialWatch::changed);
    watching_ = all;
}

void CredentialWatch::itemSignal() {
    emit changed();
}

}  // namespace kestrune::credentials
