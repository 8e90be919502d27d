/*
 * Turns autostart at login on and off by writing or deleting one desktop file. The file itself is
 * the only record: isRegistered checks just that it exists, not what it contains, so registering
 * again is how a changed executable path gets in.
 */
#include "LoginItem.h"

#include "base/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>

namespace kestrune {

LoginItem::LoginItem(QString identifier, QString executablePath)
    : identifier_(std::move(identifier)), executablePath_(std::move(executablePath)) {}

QString LoginItem::entryPath() const {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + QStringLiteral("/autostart/") + identifier_ + QStringLiteral(".desktop");
}

QString LoginItem::quoteExecArgument(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes, or it would vanish from the command line.
    bool needsQuotes = argument.isEmpty();
    QString escaped;
    for (const QChar c : argument) {
        if (reserved.contains(c)) {
            needsQuotes = true;
        }
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            escaped += u'\\';
        }
        escaped += c;
    }
    // Percent signs start field codes in Exec, so they are doubled, which alone calls for no
    // quotes. /opt/My App/50% becomes "/opt/My App/50%%", quoted because of the space.
    escaped.replace(u'%', QStringLiteral("%%"));
    return needsQuotes ? u'"' + escaped + u'"' : escaped;
}

QString LoginItem::entryText() const {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Kestrune\n"
               "Exec=%1\n"
               "TryExec=%1\n"
               "Icon=kestrune\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(quoteExecArgument(executablePath_));
}

void LoginItem::registerItem() const {
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        // mkpath returns only a bool, so EACCES stands for whatever went wrong.
        throw Error::fromErrno(EACCES, path);
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the entry in commit, so a failure at any
    // of the three steps leaves the old entry intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(entryText().toUtf8()) < 0 || !file.commit()) {
        throw Error(ErrorDomain::kPosix, EIO, file.errorString());
    }
}

void LoginItem::unregisterItem() const {
    QFile::remove(entryPath());
}

bool LoginItem::isRegistered() const {
    return QFileInfo::exists(entryPath());
}

}  // namespace kestrune
