#pragma once

#include "KestruneFileProvider/ItemRow.h"
#include "KestruneFileProvider/RootItem.h"
#include "platform/fileprovider/protocol/FileProviderItem.h"

namespace kestrune {

// The identifier of a share's row: "share:" + the share name exactly as the server spells it.
QString shareIdentifier(const QString& name);

// The share-relative path of `name` inside the folder at `parentPath` ("" for a share root).
QString childPath(const QString& parentPath, const QString& name);

// Any thread (immutable once built). A share, folder or file as the system sees it: a snapshot of its row and
// of its share's read-only flag. A row with an empty path is a share, whatever its isFolder says.
class Item final : public fp::FileProviderItem {
public:
    Item(ItemRow row, bool readOnly);

    const ItemRow& row() const { return row_; }
    bool readOnly() const { return readOnly_; }

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    QString filename() const override;
    fp::ContentType contentType() const override;
    fp::Capabilities capabilities() const override;
    fp::FileSystemFlags fileSystemFlags() const override;
    std::optional<qint64> documentSize() const override;
    std::optional<QDateTime> contentModificationDate() const override;
    std::optional<QDateTime> creationDate() const override;
    fp::ItemVersion itemVersion() const override;

private:
    enum class Kind { Share, Folder, File };
    Kind kind() const;

    const ItemRow row_;
    const bool readOnly_;
};

}  // namespace kestrune
