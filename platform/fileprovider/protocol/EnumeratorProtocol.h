#pragma once

#include "platform/fileprovider/protocol/FileProviderItem.h"
#include "base/Error.h"

#include <QList>

#include <functional>
#include <memory>
#include <optional>

namespace kestrune::fp {

// Main-thread only. Receives the items of one container.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(const QList<ItemPtr>& items) = 0;
    // nextPage absent: the enumeration is complete.
    virtual void finishEnumeratingUpToPage(const std::optional<QByteArray>& nextPage) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
};

// Main-thread only. Receives the changes since a sync anchor.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(const QList<ItemPtr>& items) = 0;
    virtual void didDeleteItemsWithIdentifiers(const QList<ItemIdentifier>& identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(const QByteArray& anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
};

// Main-thread only. Enumerates one container: its items, and (for the working set) its changes. Every call
// returns at once; observers are kept alive by the enumerator's task until it finishes them.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() {}
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, const QByteArray& page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, const QByteArray& anchor) = 0;
    virtual void currentSyncAnchor(std::function<void(std::optional<QByteArray>)> completion) = 0;
};

}  // namespace kestrune::fp
