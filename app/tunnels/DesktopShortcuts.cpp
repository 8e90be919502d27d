/*
 * Writes link entries for tunnel targets to the desktop and takes them back at sign-out, with its
 * memory in the settings file so that it lasts between runs. Two records steer this: the list of
 * names tells create() what to skip, and the map of paths and digests tells removeCreated() what
 * it may delete. create() adds to both after a link is written. removeCreated() drops a name only
 * once its file is deleted, and keeps in the map only the deletions that failed.
 */
#include "app/tunnels/DesktopShortcuts.h"

#include "platform/desktop/DesktopLinks.h"
#include "platform/log/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>

namespace kestrune::tunnels {
namespace {

constexpr auto kCreatedKey = "shortcutsCreated";
// Target name → [file path, SHA-256 of the text written]: what removeCreated() may take back.
constexpr auto kFilesKey = "shortcutFiles";

QString digest(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The icon as a PNG file for the entry's Icon key; empty when it cannot be written.
QString saveIcon(const QString& folder, const QString& name, const QImage& image) {
    if (!QDir().mkpath(folder)) {
        return {};
    }
    // Target names come from the server: the file is named by a digest, never by the name itself.
    const QString file = QDir(folder).filePath(
        QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex()) +
        QStringLiteral(".png"));
    // A failed save gives an empty path, and the link is then written without an icon of its own.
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
    // Nothing is recorded when there is no desktop folder, so a later call can still create the
    // links.
    if (!folder || !QFileInfo(*folder).isDir()) {
        return;
    }
    bool added = false;
    QSettings settings(settingsFile_, QSettings::IniFormat);
    QVariantMap files = settings.value(QLatin1String(kFilesKey)).toMap();
    for (const TunnelTarget& target : targets) {
        // A target needs both a shortcut name and an address to open. `done` grows during the
        // loop, so a name that occurs twice in `targets` gets one link.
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
        // The digest must match the bytes of the file just written, which is why it is made from
        // the same three arguments. If the two differed, removeCreated() would take the link for
        // one the user changed and leave it.
        files.insert(target.name,
                     QStringList{QDir(*folder).filePath(*target.shortcut + QStringLiteral(".desktop")),
                                 digest(desktop::linkEntryText(*target.shortcut, *target.url, iconFile))});
        added = true;
    }
    // Without a new link both records are unchanged, and the settings need no write.
    if (!added) {
        return;
    }
    settings.setValue(QLatin1String(kCreatedKey), QStringList(done.begin(), done.end()));
    settings.setValue(QLatin1String(kFilesKey), files);
    settings.sync();
}

void DesktopShortcuts::removeCreated() {
    QSettings settings(settingsFile_, QSettings::IniFormat);
    QStringList names = settings.value(QLatin1String(kCreatedKey)).toStringList();
    const QVariantMap files = settings.value(QLatin1String(kFilesKey)).toMap();
    // With no files on record there is nothing to take back; the names stay, so those targets
    // remain skipped.
    if (files.isEmpty()) {
        return;
    }
    QVariantMap left;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QStringList record = it.value().toStringList();
        // A record that is not a pair of path and digest cannot be checked. It is left out of
        // `left` and so forgotten, while its name stays.
        if (record.size() != 2) {
            continue;
        }
        QFile file(record[0]);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;  // deleted by the user: the name stays, so it does not come back
        }
        // One edited character changes the digest. Such a file stays on the desktop and its record
        // is dropped, so a later sign-out does not look at it again; its name stays, so create()
        // does not write over it.
        const bool ours = digest(file.readAll()) == record[1];
        file.close();
        // The name goes only after the deletion has succeeded. Forgetting it earlier would let
        // create() write the link anew while the old file is still there.
        if (ours && file.remove()) {
            names.removeAll(it.key());
        } else if (ours) {
            log::error("Verknüpfung %s: nicht gelöscht", qUtf8Printable(record[0]));
            left.insert(it.key(), record);  // tried again at the next sign-out
        }
    }
    settings.setValue(QLatin1String(kCreatedKey), names);
    // An empty map is removed as a key, and the next call then returns early.
    if (left.isEmpty()) {
        settings.remove(QLatin1String(kFilesKey));
    } else {
        settings.setValue(QLatin1String(kFilesKey), left);
    }
    settings.sync();
}

}  // namespace kestrune::tunnels
