/*
 * Turns the drives' conflict reports into a newest-first list of the last 24 hours and one-time
 * notifications. The told keys are kept apart from the list, so a conflict that comes again with
 * each refresh is listed again without a second notification.
 */
#include "app/model/ConflictNotices.h"

#include "platform/desktop/Notifications.h"

#include <algorithm>

namespace kestrune {

bool ConflictNotices::update(const QList<fp::SyncReport::Conflict>& reported, const QDateTime& now,
                             desktop::Notifications* notifications) {
    QList<Conflict> listed;
    for (const fp::SyncReport::Conflict& entry : reported) {
        const Conflict conflict{entry.time, entry.name, entry.copy, entry.text};
        if (!conflict.time.isValid() || conflict.name.isEmpty() || conflict.time.secsTo(now) > 24 * 3600) {
            continue;
        }
        const QString key = conflict.time.toString(Qt::ISODateWithMs) + u'\n' + conflict.name;
        // The key is stored even when no notification goes out: a conflict first seen 660 seconds
        // after it happened is past the limit of 600 and stays silent in later reports too.
        if (!told_.contains(key)) {
            told_.insert(key);
            if (notifications && conflict.time.secsTo(now) <= kNotifyWithinSeconds) {
                notifications->notify(QStringLiteral("Konflikt: ") + conflict.name, conflict.text);
            }
        }
        listed << conflict;
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Conflict& a, const Conflict& b) { return a.time > b.time; });
    if (listed == recent_) {
        return false;
    }
    recent_ = std::move(listed);
    return true;
}

QString ConflictNotices::line(const Conflict& conflict) {
    return QStringLiteral("Konflikt um ") + conflict.time.toLocalTime().toString(QStringLiteral("HH:mm")) +
           QStringLiteral(": ") + conflict.text;
}

}  // namespace kestrune
