#pragma once

#include "platform/fileprovider/protocol/ContentType.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QDateTime>

#include <memory>
#include <optional>

namespace kestrune::fp {

// Any thread (immutable once built). The item protocol: what the system reads from an item.
class FileProviderItem {
public:
    virtual ~FileProviderItem() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual QString filename() const = 0;
    virtual ContentType contentType() const = 0;
    virtual Capabilities capabilities() const = 0;
    virtual FileSystemFlags fileSystemFlags() const = 0;
    virtual std::optional<qint64> documentSize() const { return std::nullopt; }
    virtual std::optional<QDateTime> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<QDateTime> creationDate() const { return std::nullopt; }
    virtual ItemVersion itemVersion() const = 0;
};
using ItemPtr = std::shared_ptr<const FileProviderItem>;

// Any thread (immutable once built). What the system hands to createItem/modifyItem: the item as the user
// made it locally. Fields the system did not set are left at their defaults.
class TemplateItem final : public FileProviderItem {
public:
    ItemIdentifier identifier;
    ItemIdentifier parent;
    QString name;
    ContentType type;
    std::optional<qint64> size;
    std::optional<QDateTime> modified;
    // For a creation, kNewFileVersion asks that no other file the server holds at that name is replaced.
    ItemVersion version;

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    QString filename() const override { return name; }
    ContentType contentType() const override { return type; }
    Capabilities capabilities() const override { return 0; }
    FileSystemFlags fileSystemFlags() const override { return kUserReadable | kUserWritable; }
    std::optional<qint64> documentSize() const override { return size; }
    std::optional<QDateTime> contentModificationDate() const override { return modified; }
    std::optional<QDateTime> creationDate() const override { return modified; }
    ItemVersion itemVersion() const override { return version; }
};

}  // namespace kestrune::fp
