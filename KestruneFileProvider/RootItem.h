#pragma once

#include "platform/fileprovider/protocol/FileProviderItem.h"

namespace kestrune {

// Any thread (immutable once built). The domain's root container; it has no row.
class RootItem final : public fp::FileProviderItem {
public:
    explicit RootItem(QString name);

    const QString& name() const { return name_; }

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    QString filename() const override;
    fp::ContentType contentType() const override;
    fp::Capabilities capabilities() const override;
    fp::FileSystemFlags fileSystemFlags() const override;
    fp::ItemVersion itemVersion() const override;

private:
    const QString name_;
};

}  // namespace kestrune
