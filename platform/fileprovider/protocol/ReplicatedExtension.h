#pragma once

#include "base/Error.h"
#include "platform/fileprovider/protocol/EnumeratorProtocol.h"
#include "platform/fileprovider/protocol/FileProviderItem.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

namespace kestrune::fp {

// Main-thread only. The extension protocol the file-provider service calls. Each entry point returns at once
// (with a progress object where the platform has one) and calls its completion handler exactly once, later,
// on the main thread. A completion carries either a result or an error, never both.
class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;

    virtual void invalidate() = 0;

    using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
    virtual ProgressPtr itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion completion) = 0;

    // Synchronous; throws Error (e.g. noSuchItem for the trash).
    virtual std::unique_ptr<Enumerator> enumeratorForContainerItemIdentifier(
        const ItemIdentifier& container) = 0;

    // fileUrl: local path of the downloaded contents, handed over to the caller.
    using FetchCompletion = std::function<void(QString fileUrl, ItemPtr item, std::optional<Error> error)>;
    virtual ProgressPtr fetchContents(const ItemIdentifier& identifier,
                                      const std::optional<ItemVersion>& version,
                                      FetchCompletion completion) = 0;

    // stillPendingFields: fields the extension did not apply; shouldFetchContent: the system should fetch the
    // contents again because the extension changed them.
    using ChangeCompletion = std::function<void(ItemPtr item, ItemFields stillPendingFields,
                                                bool shouldFetchContent, std::optional<Error> error)>;
    // contents: local path of the new contents, when the item has contents.
    virtual ProgressPtr createItem(std::shared_ptr<const FileProviderItem> itemTemplate, ItemFields fields,
                                   const std::optional<QString>& contents, ChangeCompletion completion) = 0;
    virtual ProgressPtr modifyItem(std::shared_ptr<const FileProviderItem> item,
                                   const ItemVersion& baseVersion, ItemFields changedFields,
                                   const std::optional<QString>& contents, ChangeCompletion completion) = 0;

    using DeleteCompletion = std::function<void(std::optional<Error> error)>;
    virtual ProgressPtr deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                   DeleteCompletion completion) = 0;
};

// Main-thread only. What an extension offers when it can deliver part of a file's contents without the whole
// download (the service finds it by casting the extension). Same rules as the entry points above.
class PartialContentFetching {
public:
    virtual ~PartialContentFetching() = default;

    // bytes: the contents from `offset` on, `length` bytes or fewer at the end of the file, of the version
    // given (an item whose contents changed since fails).
    using PartialCompletion = std::function<void(QByteArray bytes, std::optional<Error> error)>;
    virtual ProgressPtr fetchPartialContents(const ItemIdentifier& identifier, const ItemVersion& version,
                                             qint64 offset, qint64 length, PartialCompletion completion) = 0;
};

}  // namespace kestrune::fp
