/*
 * Hands a package file to whatever can install it on this desktop. A PackageKit service on the
 * session bus is asked first, then xdg-open, and when neither can be started the user gets an
 * error with a command to paste. Success means only that the request was handed over, not that the
 * package was installed.
 */
#include "platform/updater/PackageInstaller.h"

#include "base/Error.h"
#include "platform/log/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QStandardPaths>

namespace kestrune::platform {
namespace {

const QString kPackageKit = QStringLiteral("org.freedesktop.PackageKit");

bool sessionOffers(const QString& service) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusConnectionInterface* names = bus.interface();
    if (!names) {
        return false;
    }
    // A failed call yields false here, so the lookup goes on to the activatable names.
    if (names->isServiceRegistered(service).value()) {
        return true;
    }
    // A service that is not running yet still counts when the bus can start it on demand.
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

// Single quotes for a shell, so that the command in the message can be pasted as it stands.
QString shellQuoted(const QString& text) {
    QString quoted = text;
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

class SystemPackageInstaller final : public PackageInstaller {
public:
    void open(const QString& packagePath) override {
        if (sessionOffers(kPackageKit)) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                kPackageKit, QStringLiteral("/org/freedesktop/PackageKit"),
                QStringLiteral("org.freedesktop.PackageKit.Modify"), QStringLiteral("InstallPackageFiles"));
            call << quint32(0) << QStringList{packagePath}
                 << QStringLiteral("show-confirm-search,hide-finished");
            // The installer asks the user and may take minutes; its outcome only goes to the log.
            auto* watcher =
                new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, INT_MAX));
            // The watcher must outlive this method, so it has no parent and deletes itself once
            // the reply, good or bad, has arrived.
            QObject::connect(
                watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* w) {
                    const QDBusPendingReply<> reply = *w;
                    if (reply.isError()) {
                        log::error("Paketinstallation: %s", qUtf8Printable(reply.error().message()));
                    }
                    w->deleteLater();
                });
            // Returns before the reply is known, so a call that fails later is logged and does not
            // fall through to xdg-open.
            return;
        }
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        // True once the process has started; whether it finds a program for the package is not
        // seen here.
        if (!opener.isEmpty() && QProcess::startDetached(opener, {packagePath})) {
            return;
        }
        throw Error(ErrorDomain::kProcess, ProcessCode::kFailed,
                    QStringLiteral("Kein Paketinstallationsprogramm gefunden. Das Update liegt unter ") +
                        packagePath + QStringLiteral(" und lässt sich mit »sudo apt install ") +
                        shellQuoted(packagePath) + QStringLiteral("« installieren."));
    }
};

}  // namespace

PackageInstaller& PackageInstaller::system() {
    static SystemPackageInstaller installer;
    return installer;
}

}  // namespace kestrune::platform
