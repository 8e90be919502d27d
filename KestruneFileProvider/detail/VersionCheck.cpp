#include "KestruneFileProvider/detail/VersionCheck.h"

#include "KestruneFileProvider/FileProviderExtension.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

namespace kestrune::detail {

QByteArray listedContentVersion(const RemoteEntry& entry) {
    const double seconds = FileProviderExtension::storeTime(entry.modified);
    return QByteArray::number(qint64(seconds)) + '-' + QByteArray::number(entry.size);
}

std::optional<RemoteEntry> entryNamed(const QList<RemoteEntry>& entries, const QString& name) {
    std::optional<RemoteEntry> folded;
    for (const RemoteEntry& entry : entries) {
        if (entry.name == name) {
            return entry;
        }
        if (!folded && entry.name.compare(name, Qt::CaseInsensitive) == 0) {
            folded = entry;
        }
    }
    return folded;
}

ServerVersion compareWithBase(const std::optional<RemoteEntry>& listed, const QByteArray& base,
                              const std::optional<Sent>& sent) {
    if (base.isEmpty()) {
        return ServerVersion::unchanged;
    }
    if (!listed) {
        return ServerVersion::gone;
    }
    if (listed->isFolder()) {
        return ServerVersion::changed;
    }
    if (listedContentVersion(*listed) == base) {
        return ServerVersion::unchanged;
    }
    // Same size and time as what is being sent: both sides made the same save (or this upload's first
    // attempt reached the server before its answer was lost). Comparing contents would need a download.
    if (sent && listed->size == sent->size &&
        qint64(FileProviderExtension::storeTime(listed->modified)) == qint64(sent->mtime)) {
        return ServerVersion::same;
    }
    return ServerVersion::changed;
}

Error versionConflictError() {
    return Error(ErrorDomain::kFileProvider, fp::kCannotSynchronize,
                 QStringLiteral("Die Datei wurde inzwischen auf dem Server geändert."))
        .withReason(ErrorReason::kVersionConflict);
}

QCoro::Task<ServerVersion> checkServerVersion(FileProviderExtension& extension, ItemRow row, QByteArray base,
                                              std::optional<Sent> sent) {
    if (base.isEmpty()) {
        co_return ServerVersion::unchanged;
    }
    const std::optional<ItemRow> parent = extension.row(row.parent);
    if (!parent) {
        co_return ServerVersion::unchanged;  // the change fails on its own without a folder
    }
    // Always fresh: a listing kept from before this drive's own last upload would look like someone else's.
    const FolderListing listed = co_await extension.listing(*parent, true);
    const std::optional<RemoteEntry> entry = entryNamed(listed.entries, row.name);
    co_return compareWithBase(entry, base, sent);
}

}  // namespace kestrune::detail
