#pragma once

#include "KestruneFileProvider/ItemRow.h"
#include "KestruneFileProvider/ListCache.h"
#include "KestruneFileProvider/MetadataStore.h"
#include "KestruneFileProvider/ShareInfoCache.h"
#include "access/Account.h"
#include "access/ServerRecords.h"
#include "base/Clock.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "platform/fileprovider/protocol/ReplicatedExtension.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

namespace kestrune {

// Main-thread only (its caches and store are thread-safe on their own). The extension of one file-provider
// domain: it answers the drive's item look-ups, enumerations, downloads and changes from the metadata store
// and the server. Every entry point returns at once and completes later, exactly once, from a coroutine on
// the main thread; several of them run at the same time. The account is read afresh for every operation,
// so a new password or a sign-out takes effect with the next one. The object must outlive every operation it
// started (the drive keeps it for the life of its process).
class FileProviderExtension final : public fp::ReplicatedExtension, public fp::PartialContentFetching {
public:
    // Opens the domain's store in fp::domainDataDirectory(domain.identifier). When that fails the domain
    // cannot be served: logs "Metadaten-Datenbank: <description>", says the same on stderr and ends the
    // process with exit status 1.
    explicit FileProviderExtension(const fp::Domain& domain, Clock& clock = Clock::system());
    ~FileProviderExtension() override;

    // Running operations go on; there is nothing to release.
    void invalidate() override;

    fp::ProgressPtr itemForIdentifier(const fp::ItemIdentifier& identifier,
                                      ItemCompletion completion) override;
    std::unique_ptr<fp::Enumerator> enumeratorForContainerItemIdentifier(
        const fp::ItemIdentifier& container) override;
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& identifier,
                                  const std::optional<fp::ItemVersion>& version,
                                  FetchCompletion completion) override;
    fp::ProgressPtr fetchPartialContents(const fp::ItemIdentifier& identifier, const fp::ItemVersion& version,
                                         qint64 offset, qint64 length, PartialCompletion completion) override;
    fp::ProgressPtr createItem(std::shared_ptr<const fp::FileProviderItem> itemTemplate,
                               fp::ItemFields fields, const std::optional<QString>& contents,
                               ChangeCompletion completion) override;
    fp::ProgressPtr modifyItem(std::shared_ptr<const fp::FileProviderItem> item,
                               const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
                               const std::optional<QString>& contents, ChangeCompletion completion) override;
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                               DeleteCompletion completion) override;

    // --- Shared machinery of the entry points and the enumerators. ---

    const fp::Domain& domain() const { return domain_; }
    MetadataStore& store() { return *store_; }
    ShareInfoCache& shareInfo() { return shareInfo_; }
    const Clock& clock() const { return clock_; }

    // The row with `identifier`, read under the store lock.
    std::optional<ItemRow> row(const QString& identifier);

    // The stored account (kept in memory by AccountCache); throws APIError::unauthorized when there is none.
    static QCoro::Task<Account> requireAccount();

    // Whether `share` may only be read. Answers from the share flags while they are fresh, else refreshes
    // them with one share-list request (also reconciling the share rows); a share the server cannot confirm
    // as writable (no account, request failed, share not listed) is read-only. Never throws.
    QCoro::Task<bool> isReadOnly(QString share);
    // The item the system sees for `row`.
    QCoro::Task<fp::ItemPtr> makeItem(ItemRow row);
    // The children of a folder or share row, ignored and unusable names dropped. Unless `force` is set a
    // listing stored less than 3 s ago answers; every listing fetched is stored. Throws what the request
    // throws, APIError::unauthorized without an account. `idle` shortens the request's idle time-out.
    QCoro::Task<FolderListing> listing(ItemRow folder, bool force,
                                       std::optional<std::chrono::milliseconds> idle = std::nullopt);
    // Lists the parent of `row` again and folds the listing into the store; failures are dropped. The
    // listing is given up after kRefreshIdle without a byte: the change itself has been made.
    static constexpr std::chrono::milliseconds kRefreshIdle{10'000};
    QCoro::Task<void> refreshParent(ItemRow row);
    // A fresh, empty directory below the domain's temporary folder and `name` inside it (not created). Throws
    // the file-system error when the directory cannot be made.
    QString makeTemporaryURL(const QString& name) const;
    // Removes what makeTemporaryURL made for `path` (the file, if any, and its folder); nothing for "".
    static void removeTemporaryURL(const QString& path);

    // The size of the file at `path`; 0 when there is none or it cannot be read.
    static qint64 fileSize(const std::optional<QString>& path);
    // System clutter that is never synchronised: .DS_Store, .localized, "Icon\r", .TemporaryItems, Thumbs.db,
    // desktop.ini and names beginning with "._", "~$" or ".~lock.", in any letter case.
    static bool isIgnored(const QString& name);
    // Whether `name` can be one piece of a path: not empty, ".", ".." and without "/" or NUL. A server
    // listing entry that is not is dropped, so that no answer can make a path leave its folder.
    static bool isPathPiece(const QString& name);
    // The shares of a server answer that can be folders of the drive: a name that is not a path piece or
    // holds a control character, and a name equal to an earlier one but for letter case, is dropped and
    // logged, so no answer can blank or rename the drive's root.
    static QList<RemoteShare> usableShares(const QList<RemoteShare>& shares);

    // Seconds since 1970 as the store keeps them: rounded to whole seconds, halves away from zero.
    static double storeTime(const QDateTime& time);
    double storeNow() const;

private:
    QCoro::Task<fp::ItemPtr> lookUp(fp::ItemIdentifier identifier);
    // The file with the item's current contents, in a fresh temporary folder, and its item.
    // The progress hears of the bytes as they land in the file.
    QCoro::Task<std::pair<QString, fp::ItemPtr>> downloadFromServer(fp::ItemIdentifier identifier,
                                                                    fp::ProgressPtr progress);
    QCoro::Task<QByteArray> downloadRange(fp::ItemIdentifier identifier, QByteArray contentVersion,
                                          qint64 offset, qint64 length);
    QCoro::Task<fp::ItemPtr> createOnServer(std::shared_ptr<const fp::FileProviderItem> itemTemplate,
                                            std::optional<QString> contents, fp::ProgressPtr progress);
    // Advances `progress` (100 units) with an upload's bytes, short of done: the entry point completes it.
    static std::function<void(qint64, qint64)> uploadProgress(fp::ProgressPtr progress);
    // A contents change or deletion based on a content version (`base`, not empty) is refused with a version
    // conflict (isVersionConflict) when the server holds another one now; see detail/VersionCheck.
    QCoro::Task<fp::ItemPtr> modifyOnServer(std::shared_ptr<const fp::FileProviderItem> item, QByteArray base,
                                            fp::ItemFields changedFields, std::optional<QString> contents,
                                            fp::ProgressPtr progress);
    QCoro::Task<void> removeOnServer(fp::ItemIdentifier identifier, QByteArray base);
    // Removes the row `identifier` with its subtree when it is still there; one transaction.
    void removeLocally(const QString& identifier);

    const fp::Domain domain_;
    Clock& clock_;
    ShareInfoCache shareInfo_;
    ListCache listCache_;
    std::unique_ptr<MetadataStore> store_;
};

}  // namespace kestrune
