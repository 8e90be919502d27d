#pragma once

#include "access/ServerRecords.h"
#include "base/Clock.h"
#include "base/Mutex.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace kestrune {

// Any thread, not shared. A folder's listing (after the ignore filter) and the store's write generation
// (MetadataStore::writeGeneration) read just before it was asked for: what the store changed locally after
// that point is missing from it.
struct FolderListing {
    QList<RemoteEntry> entries;
    quint64 askedAt = 0;

    friend bool operator==(const FolderListing&, const FolderListing&) = default;
};

// Thread-safe. Recent directory listings (after the ignore filter), keyed by the folder's item identifier,
// each reusable for 3 s after it was stored. Bounded by emptying it completely, before the next one is
// stored, once it holds more than 500 listings or the next one would bring it past 5 000 entries (a walk
// over many large folders held a dozen of them, several MiB, for nothing); the newest is always stored.
// Expired listings are removed whenever one is stored. `lock_` guards map_ and entries_; it is a leaf lock,
// held for dictionary work only.
class ListCache {
public:
    static constexpr double kLifetime = 3.0;
    static constexpr qsizetype kMaxListings = 500;
    static constexpr qsizetype kMaxEntries = 5000;

    explicit ListCache(const Clock& clock = Clock::system()) : clock_(clock) {}

    std::optional<FolderListing> get(const QString& folderId) const;
    void put(const QString& folderId, FolderListing listing);

    qsizetype size() const;

private:
    struct Listing {
        double storedAt = 0;
        FolderListing listing;
    };

    const Clock& clock_;
    mutable Mutex lock_;  // leaf lock, dictionary work only
    QHash<QString, Listing> map_ GUARDED_BY(lock_);
    qsizetype entries_ GUARDED_BY(lock_) = 0;  // in all of map_
};

}  // namespace kestrune
