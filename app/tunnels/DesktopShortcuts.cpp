#include "app/tunnels/DesktopShortcuts.h"

#include "platform/desktop/DesktopLinks.h"
#include "platform/log/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSettings>

namespace kestrune::tunnels {
namespace {

constexpr auto kCreatedKey = "shortcutsCreated";

// The icon as a PNG file for the entry's Icon key; empty when it cannot be written.
QString saveIcon(const QString& folder, const QString& name, const QImage& image) {
    if (!QDir().mkpath(folder)) {
        return {};
    }
    // Target names come from the server: the file is named by a digest, never by the name itself.
    const QString file = QDir(folder).filePath(
        QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex()) +
        QStringLiteral(".png"));
    return image.save(file, "PNG") ? file : QString();
}

}  // namespace

DesktopShortcuts::DesktopShortcuts(QString settingsFile, QString iconFolder, QString desktopFolder)
    : settingsFile_(std::move(settingsFile)),
      iconFolder_(std::move(iconFolder)),
      desktopFolder_(std::move(desktopFolder)) {}

QStringList DesktopShortcuts::created() const {
    QSettings settings(settingsFile_, QSettings::IniFormat);
    return settings.value(QLatin1String(kCreatedKey)).toStringList();
}

void DesktopShortcuts::create(const QList<TunnelTarget>& targets, const QMap<QString, QImage>& icons) {
    const QStringList before = created();
    QSet<QString> done(before.begin(), before.end());
    std::optional<QString> folder =
        desktopFolder_.isEmpty() ? desktop::desktopFolder() : std::optional<QString>(desktopFolder_);
    if (!folder || !QFileInfo(*folder).isDir()) {
        return;
    }
    bool added = false;
    for (const TunnelTarget& target : targets) {
        if (!target.shortcut || !target.url || done.contains(target.name)) {
            continue;
        }
        if (!desktop::isPlainFileName(*target.shortcut)) {
            log::error("Verknüpfung %s: ungültiger Name übergangen", qUtf8Printable(target.name));
            continue;
        }
        QString iconFile;
        if (auto it = icons.find(target.name); it != icons.end()) {
            iconFile = saveIcon(iconFolder_, target.name, *it);
        }
        try {
            desktop::writeLinkEntry(*folder, *target.shortcut, *target.url, iconFile);
        } catch (...) {
            continue;  // not recorded: the next pass tries again
        }
        done.insert(target.name);
        added = true;
    }
    if (!added) {
        return;
    }
    QSettings settings(settingsFile_, QSettings::IniFormat);
    settings.setValue(QLatin1String(kCreatedKey), QStringList(done.begin(), done.end()));
    settings.sync();
}

}  // namespace kestrune::tunnels
