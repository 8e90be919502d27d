/*
 * Remembers which shares are read-only, so that a repeated question needs no new request. Each
 * update swaps in a complete map together with its time.
 */
#include "KestruneFileProvider/ShareInfoCache.h"

namespace kestrune {

std::optional<bool> ShareInfoCache::readOnly(const QString& share) const {
    const double now = clock_.now();
    MutexLock guard(lock_);
    // An age of 299.9 s still answers; exactly 300 s counts as expired.
    if (!at_ || !(now - *at_ < kLifetime)) {
        return std::nullopt;
    }
    const auto found = map_.constFind(share.toLower());
    if (found == map_.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

void ShareInfoCache::update(const QList<RemoteShare>& shares) {
    QHash<QString, bool> fresh;
    for (const RemoteShare& share : shares) {
        // The server may spell one share in two letter cases; the first answer decides.
        const QString key = share.name.toLower();
        if (!fresh.contains(key)) {
            fresh.insert(key, share.readOnly);
        }
    }
    const double now = clock_.now();
    // The map is built before locking, and both fields change under one lock, so no reader pairs
    // new flags with an old time.
    MutexLock guard(lock_);
    map_ = std::move(fresh);
    at_ = now;
}

QHash<QString, bool> ShareInfoCache::snapshot() const {
    MutexLock guard(lock_);
    return map_;
}

}  // namespace kestrune
