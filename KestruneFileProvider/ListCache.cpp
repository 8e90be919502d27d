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
    if (map_.size() > kMaxListings) {
        map_.clear();
    }
    // Listings nobody may use any more hold nothing but memory (a walk over many folders would keep them
    // all).
    map_.removeIf([now](const auto& listing) { return !(now - listing.value().storedAt < kLifetime); });
    map_.insert(folderId, Listing{now, std::move(listing)});
}

qsizetype ListCache::size() const {
    MutexLock guard(lock_);
    return map_.size();
}

}  // namespace kestrune
