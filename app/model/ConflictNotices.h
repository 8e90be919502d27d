#pragma once

#include "platform/fileprovider/protocol/SyncReport.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

namespace kestrune {

namespace desktop {
class Notifications;
}

// Main-thread only. The conflicts the drives report (a file changed or deleted by someone else while it was
// edited or deleted here): each new one is told once as a desktop notification naming both files, and those
// of the last 24 hours are listed in the tray menu, the status window and `kestrune status`.
class ConflictNotices {
public:
    struct Conflict {
        QDateTime time;  // UTC
        QString name;
        QString copy;  // the conflict copy's name, when one was made
        QString text;  // German, as the drive words it
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    // A conflict older than this when first seen (the drive kept it from before the app started) is listed
    // but not told again.
    static constexpr qint64 kNotifyWithinSeconds = 600;

    // Takes the drives' lists; returns whether the listed conflicts changed. `notifications` may be null.
    bool update(const QList<fp::SyncReport::Conflict>& reported, const QDateTime& now,
                desktop::Notifications* notifications);
    // Newest first, the last 24 hours.
    const QList<Conflict>& recent() const { return recent_; }
    // One line for a list: "Konflikt um 14:05: <text>".
    static QString line(const Conflict& conflict);

private:
    QList<Conflict> recent_;
    QSet<QString> told_;
};

}  // namespace kestrune
