#pragma once

#include "platform/fileprovider/protocol/FileProviderItem.h"

#include <QDateTime>

#include <memory>

namespace kestrune::fp::host::detail {

// What the host hands the extension for a file or folder made, changed or moved here: the item as it is in
// the mount. An empty `identifier` is a new item.
inline std::shared_ptr<TemplateItem> itemTemplate(const QString& identifier, const QString& parent,
                                                  const QString& name, bool folder) {
    auto item = std::make_shared<TemplateItem>();
    item->identifier = identifier;
    item->parent = parent;
    item->name = name;
    item->type = ContentType(folder ? QStringLiteral("public.folder") : QStringLiteral("public.data"));
    return item;
}

// The size and time of the contents sent with it (no time when none is known).
inline void setContents(TemplateItem& item, qint64 size, qint64 mtimeNs) {
    item.size = size;
    if (mtimeNs > 0) {
        item.modified = QDateTime::fromMSecsSinceEpoch(mtimeNs / 1'000'000, Qt::UTC);
    }
}

}  // namespace kestrune::fp::host::detail
