// The entry points of FileProviderExtension that carry changes made in the drive to the server: create,
// modify, delete. The server goes first; the store follows only what the server accepted.
#include "KestruneFileProvider/ErrorMapping.h"
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/Item.h"
#include "KestruneFileProvider/detail/EntryPoint.h"
#include "KestruneFileProvider/detail/VersionCheck.h"
#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "base/Mutex.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QUuid>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace kestrune {

namespace {

std::optional<QDateTime> givenDate(const fp::FileProviderItem& item) {
    const std::optional<QDateTime> date = item.contentModificationDate();
    if (date && date->isValid()) {
        return date;
    }
    return std::nullopt;
}

}  // namespace

// --- Create ---

fp::ProgressPtr FileProviderExtension::createItem(std::shared_ptr<const fp::FileProviderItem> itemTemplate,
                                                  fp::ItemFields /*fields*/,
                                                  const std::optional<QString>& contents,
                                                  ChangeCompletion completion) {
    assertMainThread();
    auto progress = std::make_shared<fp::Progress>(100);
    std::function<QCoro::Task<fp::ItemPtr>()> work = [this, itemTemplate, contents, progress] {
        return createOnServer(itemTemplate, contents, progress);
    };
    std::function<void(fp::ItemPtr)> succeed = [progress, completion](fp::ItemPtr item) {
        progress->setCompletedUnitCount(100);
        completion(item, 0, false, std::nullopt);
    };
    std::function<void(const Error&)> fail = [completion](const Error& error) {
        completion(nullptr, 0, false, error);
    };
    detail::launch(
        detail::runEntryPoint<fp::ItemPtr>("Anlegen", itemTemplate->filename(), work, succeed, fail));
    return progress;
}

std::function<void(qint64, qint64)> FileProviderExtension::uploadProgress(fp::ProgressPtr progress) {
    return [progress](qint64 sent, qint64 total) {
        if (total > 0) {
            const qint64 units = progress->totalUnitCount();
            progress->setCompletedUnitCount(std::min(units - 1, sent * units / total));
        }
    };
}

QCoro::Task<fp::ItemPtr> FileProviderExtension::createOnServer(
    std::shared_ptr<const fp::FileProviderItem> itemTemplate, std::optional<QString> contents,
    fp::ProgressPtr progress) {
    const QString name = itemTemplate->filename();
    if (isIgnored(name)) {
        throw fileProviderError(fp::kExcludedFromSync);
    }
    const std::optional<ItemRow> parent = row(itemTemplate->parentItemIdentifier());
    if (!parent) {
        throw cocoaError(fp::kFileWriteNoPermission);  // nothing may be created at the top level
    }
    const bool readOnly = co_await isReadOnly(parent->share);
    if (readOnly) {
        throw makeError(APIError::forbidden);
    }
    const fp::ContentType given = itemTemplate->contentType();
    const fp::ContentType& type = given.isValid() ? given : fp::ContentType::data();
    if (type.conformsTo(fp::ContentType::symbolicLink()) || type.conformsTo(fp::ContentType::aliasFile())) {
        throw cocoaError(fp::kFeatureUnsupported);
    }
    const QString path = childPath(parent->path, name);
    const bool isFolder =
        type.conformsTo(fp::ContentType::folder()) || type.conformsTo(fp::ContentType::directory());
    const Account account = co_await requireAccount();

    // A file is recorded with the time it was sent with, as the server keeps it: recording the time of
    // recording made the item show its upload time until a listing caught up, and a listing made while
    // another change was under way in the folder is not folded in.
    std::optional<double> sentTime;
    std::optional<qint64> sentSize;
    {
        KestruneAPI api(account);
        if (isFolder) {
            co_await api.createFolder(parent->share, path);
        } else {
            QString source;
            // The empty body made here for a file created without contents goes once the upload has ended.
            std::shared_ptr<void> emptyBody;
            if (contents) {
                source = *contents;
            } else {
                source = makeTemporaryURL(QStringLiteral("contents"));
                emptyBody = std::shared_ptr<void>(nullptr, [source](void*) { removeTemporaryURL(source); });
                const int fd = ::open(QFile::encodeName(source).constData(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) {
                    throw Error::fromErrno(errno, source);
                }
                ::close(fd);
            }
            const QDateTime modified = givenDate(*itemTemplate).value_or(clock_.nowDateTime());
            const QByteArray expected = itemTemplate->itemVersion().contentVersion;
            if (expected == fp::kNewFileVersion) {
                // A new file of the drive: a file someone else put at that name meanwhile is not replaced.
                ItemRow placed;
                placed.parent = parent->id;
                placed.name = name;
                const std::optional<detail::Sent> sent =
                    detail::Sent{fileSize(contents), storeTime(modified)};
                const detail::ServerVersion seen =
                    co_await detail::checkServerVersion(*this, placed, expected, sent);
                if (seen == detail::ServerVersion::changed) {
                    throw detail::versionConflictError();
                }
            }
            sentSize = co_await api.upload(parent->share, path, source, modified, uploadProgress(progress));
            sentTime = storeTime(modified);
        }
    }

    // What was sent, not what the file holds now: a version recorded for bytes the server never got would
    // look like someone else's change at the next upload.
    const qint64 size = isFolder ? 0 : sentSize.value_or(fileSize(contents));
    const double now = sentTime.value_or(storeNow());
    const ItemRow recorded = store_->inTransaction([&] {
        return store_->upsert(parent->share, path, parent->id, name, isFolder, size, now,
                              [](const ListingEntry&) { return newItemIdentifier(); });
    });
    store_->noteLocalChange({parent->id, recorded.id});
    co_await refreshParent(recorded);
    co_return co_await makeItem(row(recorded.id).value_or(recorded));
}

// --- Modify ---

fp::ProgressPtr FileProviderExtension::modifyItem(std::shared_ptr<const fp::FileProviderItem> item,
                                                  const fp::ItemVersion& baseVersion,
                                                  fp::ItemFields changedFields,
                                                  const std::optional<QString>& contents,
                                                  ChangeCompletion completion) {
    assertMainThread();
    auto progress = std::make_shared<fp::Progress>(100);
    const QByteArray base = baseVersion.contentVersion;
    std::function<QCoro::Task<fp::ItemPtr>()> work = [this, item, base, changedFields, contents, progress] {
        return modifyOnServer(item, base, changedFields, contents, progress);
    };
    std::function<void(fp::ItemPtr)> succeed = [completion](fp::ItemPtr result) {
        completion(result, 0, false, std::nullopt);
    };
    std::function<void(const Error&)> fail = [completion](const Error& error) {
        completion(nullptr, 0, false, error);
    };
    detail::launch(detail::runEntryPoint<fp::ItemPtr>("Ändern", item->filename(), work, succeed, fail));
    return progress;
}

QCoro::Task<fp::ItemPtr> FileProviderExtension::modifyOnServer(
    std::shared_ptr<const fp::FileProviderItem> item, QByteArray base, fp::ItemFields changedFields,
    std::optional<QString> contents, fp::ProgressPtr progress) {
    std::optional<ItemRow> found = row(item->itemIdentifier());
    if (!found) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    ItemRow current = *found;
    const bool readOnly = co_await isReadOnly(current.share);
    constexpr fp::ItemFields kRelevant =
        fp::kFieldContents | fp::kFieldFilename | fp::kFieldParentItemIdentifier;
    if ((changedFields & kRelevant) == 0) {
        // Dates, tags and the like are accepted as they are; nothing to send or store.
        co_return std::make_shared<const Item>(current, readOnly);
    }
    if (readOnly) {
        throw makeError(APIError::forbidden);
    }
    const Account account = co_await requireAccount();
    KestruneAPI api(account);

    if (changedFields & (fp::kFieldFilename | fp::kFieldParentItemIdentifier)) {
        if (current.path.isEmpty()) {
            throw makeError(APIError::forbidden);  // a share keeps its name and place
        }
        const std::optional<ItemRow> newParent = row(item->parentItemIdentifier());
        if (!newParent) {
            throw cocoaError(fp::kFileWriteNoPermission);
        }
        if (newParent->share.compare(current.share, Qt::CaseInsensitive) != 0) {
            throw cocoaError(fp::kFeatureUnsupported);  // the server cannot move between shares
        }
        const QString newPath = childPath(newParent->path, item->filename());
        // Paths compare as text: a change of letter case alone is a rename on the server too.
        if (newPath != current.path) {
            if (isIgnored(item->filename())) {
                throw fileProviderError(fp::kExcludedFromSync);
            }
            co_await api.move(current.share, current.path, newPath);
            store_->move(current.id, newParent->id, newPath, item->filename());
            store_->noteLocalChange({current.parent, newParent->id, current.id});
            current = row(current.id).value_or(current);
        }
    }

    if ((changedFields & fp::kFieldContents) && !current.isFolder && contents) {
        const QDateTime modified = givenDate(*item).value_or(clock_.nowDateTime());
        // The last look at the server before the upload replaces its file: a version someone else saved
        // there meanwhile is not overwritten, and a file deleted there is not silently made again.
        const std::optional<detail::Sent> sent = detail::Sent{fileSize(contents), storeTime(modified)};
        const detail::ServerVersion seen = co_await detail::checkServerVersion(*this, current, base, sent);
        if (seen == detail::ServerVersion::changed) {
            throw detail::versionConflictError();
        }
        if (seen == detail::ServerVersion::gone) {
            throw fileProviderError(fp::kNoSuchItem);
        }
        // After a move the row already holds the new path, so the upload goes there.
        const qint64 sentSize =
            co_await api.upload(current.share, current.path, *contents, modified, uploadProgress(progress));
        store_->updateSizeAndMtime(current.id, sentSize, storeTime(modified));
        store_->noteLocalChange({current.parent});
    }

    co_await refreshParent(current);
    const ItemRow latest = row(current.id).value_or(current);
    progress->setCompletedUnitCount(100);
    co_return co_await makeItem(latest);
}

// --- Delete ---

fp::ProgressPtr FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                  const fp::ItemVersion& baseVersion,
                                                  DeleteCompletion completion) {
    assertMainThread();
    const QByteArray base = baseVersion.contentVersion;
    std::function<QCoro::Task<bool>()> work = [this, identifier, base]() -> QCoro::Task<bool> {
        // Named copies: the lambda object is alive while the runner awaits it.
        const fp::ItemIdentifier id = identifier;
        const QByteArray seenBase = base;
        co_await removeOnServer(id, seenBase);
        co_return true;
    };
    std::function<void(bool)> succeed = [completion](bool) { completion(std::nullopt); };
    std::function<void(const Error&)> fail = [completion](const Error& error) { completion(error); };
    detail::launch(detail::runEntryPoint<bool>("Löschen", identifier, work, succeed, fail));
    return std::make_shared<fp::Progress>(1);
}

QCoro::Task<void> FileProviderExtension::removeOnServer(fp::ItemIdentifier identifier, QByteArray base) {
    const std::optional<ItemRow> found = row(identifier);
    if (!found) {
        co_return;  // already gone
    }
    if (isIgnored(found->name)) {
        removeLocally(identifier);  // never reached the server
        co_return;
    }
    if (found->path.isEmpty()) {
        throw makeError(APIError::forbidden);
    }
    const bool readOnly = co_await isReadOnly(found->share);
    if (readOnly) {
        throw makeError(APIError::forbidden);
    }
    const Account account = co_await requireAccount();
    if (!found->isFolder) {
        // A version of the file newer than the one the deletion was based on is someone else's work: it
        // stays on the server. One that is gone already needs no request.
        const std::optional<detail::Sent> none;
        const detail::ServerVersion seen = co_await detail::checkServerVersion(*this, *found, base, none);
        if (seen == detail::ServerVersion::changed) {
            throw detail::versionConflictError();
        }
        if (seen == detail::ServerVersion::gone) {
            removeLocally(identifier);
            co_return;
        }
    }
    {
        KestruneAPI api(account);
        co_await api.remove(found->share, found->path);
    }
    removeLocally(identifier);
}

void FileProviderExtension::removeLocally(const QString& identifier) {
    const std::optional<ItemRow> removed = store_->inTransaction([&] {
        std::optional<ItemRow> current = store_->item(identifier);
        if (current) {
            store_->removeSubtree(*current);
        }
        return current;
    });
    if (removed) {
        store_->noteLocalChange({removed->parent, removed->id});
    }
}

}  // namespace kestrune
