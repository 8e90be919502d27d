#pragma once

#include "access/ServerRecords.h"

#include <QImage>
#include <QList>
#include <QMap>
#include <QString>

namespace kestrune::tunnels {

// Main-thread only. Desktop shortcuts of tunnel targets: a link entry "<shortcut>.desktop" opening the
// target's `url`, created once per target name (the names are kept in the setting `shortcutsCreated`) and
// never rewritten, so a user who removes one does not get it back. At sign-out removeCreated() takes back
// the links as written (file and digest kept in `shortcutFiles`); one the user changed stays.
class DesktopShortcuts {
public:
    // `desktopFolder` empty: the user's desktop (XDG user dirs).
    DesktopShortcuts(QString settingsFile, QString iconFolder, QString desktopFolder);

    // Writes the missing shortcuts of `targets`, with the target's icon when `icons` has one. A target whose
    // shortcut name could leave the desktop folder (empty, ".", "..", "/", control characters) is skipped
    // with a log line; a failed write is retried at the next call. Never throws.
    void create(const QList<TunnelTarget>& targets, const QMap<QString, QImage>& icons);

    QStringList created() const;

    // Deletes the links this app wrote whose content is still what it wrote, and forgets their names so the
    // next account gets its own. A link the user changed or deleted keeps its name recorded. Never throws.
    void removeCreated();

private:
    QString settingsFile_;
    QString iconFolder_;
    QString desktopFolder_;
};

}  // namespace kestrune::tunnels
