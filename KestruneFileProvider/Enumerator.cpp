#include "KestruneFileProvider/Enumerator.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/detail/Async.h"
#include "KestruneFileProvider/detail/ChangePass.h"
#include "access/KestruneAPI.h"
#include "platform/log/Log.h"

namespace kestrune {

namespace {

QCoro::Task<QList<fp::ItemPtr>> itemsOf(FileProviderExtension* extension, QList<ItemRow> rows) {
    QList<fp::ItemPtr> items;
    items.reserve(rows.size());
    for (ItemRow& row : rows) {
        items.append(co_await extension->makeItem(std::move(row)));
    }
    co_return items;
}

QCoro::Task<QList<ItemRow>> rowsOf(FileProviderExtension* extension, fp::ItemIdentifier container) {
    MetadataStore& store = extension->store();
    const Account account = co_await FileProviderExtension::requireAccount();
    if (container == fp::kRootContainerItemIdentifier) {
        KestruneAPI api(account);
        const QList<RemoteShare> answer = co_await api.shares();
        store.reconcileShares(FileProviderExtension::usableShares(answer));
        co_return store.children(fp::kRootContainerItemIdentifier);
    }
    if (container == fp::kWorkingSetContainerItemIdentifier) {
        co_return store.children(fp::kRootContainerItemIdentifier);
    }
    const std::optional<ItemRow> row = extension->row(container);
    if (!row) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    const FolderListing listed = co_await extension->listing(*row, false);
    store.reconcileFolder(*row, listed.entries, listed.askedAt);
    store.withLock([&] { store.markEnumerated(row->id); });
    co_return store.children(row->id);
}

QCoro::Task<void> enumerate(FileProviderExtension* extension, fp::ItemIdentifier container,
                            std::shared_ptr<fp::EnumerationObserver> observer) {
    co_await detail::NextTurn{};
    std::optional<Error> failure;
    QList<fp::ItemPtr> items;
    try {
        items = co_await itemsOf(extension, co_await rowsOf(extension, container));
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    if (failure) {
        log::error("Auflisten %s: %s", qUtf8Printable(container), qUtf8Printable(failure->description()));
        observer->finishEnumeratingWithError(mapError(*failure));
        co_return;
    }
    observer->didEnumerateItems(items);
    observer->finishEnumeratingUpToPage(std::nullopt);
}

QCoro::Task<void> passChanges(FileProviderExtension* extension,
                              std::shared_ptr<fp::ChangeObserver> observer) {
    co_await detail::NextTurn{};
    std::optional<Error> failure;
    detail::Changes changes;
    QList<fp::ItemPtr> updated;
    qint64 anchor = 0;
    try {
        changes = co_await detail::collectChanges(*extension);
        updated = co_await itemsOf(extension, changes.updated);
        // The anchor goes first: a store that fails here completes the observer with its error, and nothing
        // is reported under an anchor that was never written.
        MetadataStore& store = extension->store();
        const bool reported = !changes.deleted.isEmpty() || !updated.isEmpty();
        anchor = reported ? store.bumpAnchor() : store.currentAnchor();
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    if (failure) {
        log::error("Abgleich: %s", qUtf8Printable(failure->description()));
        observer->finishEnumeratingWithError(mapError(*failure));
        co_return;
    }
    if (!changes.deleted.isEmpty()) {
        observer->didDeleteItemsWithIdentifiers(changes.deleted);
    }
    if (!updated.isEmpty()) {
        observer->didUpdateItems(updated);
    }
    observer->finishEnumeratingChangesUpToSyncAnchor(Enumerator::anchorData(anchor), false);
}

}  // namespace

Enumerator::Enumerator(fp::ItemIdentifier container, FileProviderExtension& extension)
    : container_(std::move(container)), extension_(extension) {}

void Enumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                const QByteArray& /*page*/) {
    detail::launch(enumerate(&extension_, container_, std::move(observer)));
}

void Enumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, const QByteArray& anchor) {
    if (container_ != fp::kWorkingSetContainerItemIdentifier) {
        observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
        return;
    }
    detail::launch(passChanges(&extension_, std::move(observer)));
}

void Enumerator::currentSyncAnchor(std::function<void(std::optional<QByteArray>)> completion) {
    std::optional<QByteArray> anchor;
    try {
        anchor = anchorData(extension_.store().currentAnchor());
    } catch (const Error& error) {
        log::error("Abgleich: %s", qUtf8Printable(error.description()));
    }
    completion(anchor);
}

QByteArray Enumerator::anchorData(qint64 counter) {
    return QByteArray::number(counter);
}

}  // namespace kestrune
