#pragma once

#include "access/ServerRecords.h"
#include "base/Clock.h"
#include "base/Mutex.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace kestrune {

// Thread-safe. The read-only flags of all shares from one share-list answer, keyed by the lower-case share
// name. The whole map expires together, 300 s after it was last replaced; until the first update it answers
// nothing, so the first question always goes to the server. `lock_` guards map_ and at_; it is a leaf lock,
// held for dictionary work only.
class ShareInfoCache {
public:
    static constexpr double kLifetime = 300.0;

    explicit ShareInfoCache(const Clock& clock = Clock::system()) : clock_(clock) {}

    // The cached flag of `share` while the map is younger than kLifetime; nothing when it is older or the
    // share is not in it.
    std::optional<bool> readOnly(const QString& share) const;

    // Replaces the map by the flags of `shares`; of two shares whose names differ only in letter case the
    // first one's flag wins.
    void update(const QList<RemoteShare>& shares);

    // A copy of the map whatever its age (the flags before a change pass replaces them).
    QHash<QString, bool> snapshot() const;

private:
    const Clock& clock_;
    mutable Mutex lock_;
    QHash<QString, bool> map_ GUARDED_BY(lock_);
    std::optional<double> at_ GUARDED_BY(lock_);  // absent: never updated (the distant past)
};

}  // namespace kestrune
