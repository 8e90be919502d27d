#include "KestruneFileProvider/ListCache.h"

namespace kestrune {

std::optional<FolderListing> ListCache::get(const QString& folderId) const {
    const double now = clock_.now();
    MutexLock guard(lock_);
    const auto found = map_.constFind(folderId);
    if (found == map_.constEnd() || !(now - found->storedAt < kLifetime)) {
        return std::nullopt;
    }
    return found->listing;
}

void ListCache::put(const QString& folderId, FolderListing listing) {
    const double now = clock_.now();
    MutexLock guard(lock_);
    // Listings nobody may use any more hold nothing but memory (a walk over many folders would keep them
    // all).
    // Counted outside the member: the analysis cannot see that the predicate runs under the lock.
    qsizetype dropped = 0;
    map_.removeIf([&dropped, now](const auto& listing) {
        const bool expired = !(now - listing.value().storedAt < kLifetime);
        if (expired) {
            dropped += listing.value().listing.entries.size();
        }
        return expired;
    });
    entries_ -= dropped;
    if (const auto replaced = map_.constFind(folderId); replaced != map_.constEnd()) {
        entries_ -= replaced->listing.entries.size();
    }
    if (map_.size() > kMaxListings || entries_ + listing.entries.size() > kMaxEntries) {
        map_.clear();
        entries_ = 0;
    }
    entries_ += listing.entries.size();
    map_.insert(folderId, Listing{now, std::move(listing)});
}

qsizetype ListCache::size() const {
    MutexLock guard(lock_);
    return map_.size();
}

}  // namespace kestrune
