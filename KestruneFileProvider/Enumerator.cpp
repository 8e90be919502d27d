/*
 * Answers the drive's requests for the contents of a container, for changes and for the current
 * anchor. Each enumeration wraps its coroutine and two observer callbacks in closures and hands
 * them to detail::runEntryPoint, so results and errors reach the observer later. For the root and
 * for folders, the server's answer is first folded into the metadata store and the rows are then
 * read back from it, so the store decides what is reported. Change passes report under an anchor
 * counter that the same store keeps.
 */
#include "KestruneFileProvider/Enumerator.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/detail/ChangePass.h"
#include "KestruneFileProvider/detail/EntryPoint.h"
#include "access/KestruneAPI.h"
#include "platform/log/Log.h"

namespace kestrune {

namespace {

// Makes the items one after another, which keeps the order of the rows. A share list fetched for
// the first row can answer for the later ones through the share flags.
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
    // This comes before the container is looked at, so even the working set, which sends no
    // request, fails with APIError::unauthorized when no account is stored.
    const Account account = co_await FileProviderExtension::requireAccount();
    if (container == fp::kRootContainerItemIdentifier) {
        KestruneAPI api(account);
        const QList<RemoteShare> answer = co_await api.shares();
        store.reconcileShares(FileProviderExtension::usableShares(answer));
        co_return store.children(fp::kRootContainerItemIdentifier);
    }
    if (container == fp::kWorkingSetContainerItemIdentifier) {
        // The working set shows the share rows as last stored; only an enumeration of the root
        // asks for them here.
        co_return store.children(fp::kRootContainerItemIdentifier);
    }
    // The row was there when the enumerator was made but may have been removed since, so it is
    // looked up again.
    const std::optional<ItemRow> row = extension->row(container);
    if (!row) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    // A recent cached listing will do here. Its askedAt goes on to reconcileFolder, so the store
    // can set the listing against local writes made after it was requested.
    const FolderListing listed = co_await extension->listing(*row, false);
    store.reconcileFolder(*row, listed.entries, listed.askedAt);
    // Marked only after the listing has been folded in: a request that throws leaves the folder
    // unmarked.
    store.withLock([&] { store.markEnumerated(row->id); });
    co_return store.children(row->id);
}

QCoro::Task<QList<fp::ItemPtr>> itemsIn(FileProviderExtension* extension, fp::ItemIdentifier container) {
    const QList<ItemRow> rows = co_await rowsOf(extension, container);
    co_return co_await itemsOf(extension, rows);
}

// Any thread, not shared. What one change pass reports.
struct ChangeReport {
    QList<fp::ItemIdentifier> deleted;
    QList<fp::ItemPtr> updated;
    // Stays 0 until changesOf has built both lists; it is set last.
    qint64 anchor = 0;
};

QCoro::Task<ChangeReport> changesOf(FileProviderExtension* extension) {
    const detail::Changes changes = co_await detail::collectChanges(*extension);
    ChangeReport report;
    report.deleted = changes.deleted;
    report.updated = co_await itemsOf(extension, changes.updated);
    // The anchor goes first: a store that fails here completes the observer with its error, and nothing is
    // reported under an anchor that was never written.
    MetadataStore& store = extension->store();
    // A pass that found nothing keeps the current anchor, so idle passes do not move the counter.
    const bool reported = !report.deleted.isEmpty() || !report.updated.isEmpty();
    report.anchor = reported ? store.bumpAnchor() : store.currentAnchor();
    co_return report;
}

}  // namespace

Enumerator::Enumerator(fp::ItemIdentifier container, FileProviderExtension& extension)
    : container_(std::move(container)), extension_(extension) {}

void Enumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                const QByteArray& /*page*/) {
    // The closures take the extension pointer and a copy of the container, not `this`, because the
    // enumerator may be destroyed before the coroutine ends.
    FileProviderExtension* extension = &extension_;
    const fp::ItemIdentifier container = container_;
    std::function<QCoro::Task<QList<fp::ItemPtr>>()> work = [extension, container] {
        return itemsIn(extension, container);
    };
    std::function<void(QList<fp::ItemPtr>)> succeed = [observer](QList<fp::ItemPtr> items) {
        observer->didEnumerateItems(items);
        // No next page: the whole container goes out in one batch, which is why the page argument
        // is ignored.
        observer->finishEnumeratingUpToPage(std::nullopt);
    };
    std::function<void(const Error&)> fail = [observer](const Error& error) {
        observer->finishEnumeratingWithError(error);
    };
    detail::launch(detail::runEntryPoint<QList<fp::ItemPtr>>("Auflisten", container, work, succeed, fail));
}

void Enumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, const QByteArray& anchor) {
    if (container_ != fp::kWorkingSetContainerItemIdentifier) {
        observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
        return;
    }
    FileProviderExtension* extension = &extension_;
    std::function<QCoro::Task<ChangeReport>()> work = [extension] { return changesOf(extension); };
    std::function<void(ChangeReport)> succeed = [observer](ChangeReport report) {
        // Empty lists are not announced. Deletions go before updates, and the finishing call with
        // the new anchor comes last.
        if (!report.deleted.isEmpty()) {
            observer->didDeleteItemsWithIdentifiers(report.deleted);
        }
        if (!report.updated.isEmpty()) {
            observer->didUpdateItems(report.updated);
        }
        observer->finishEnumeratingChangesUpToSyncAnchor(Enumerator::anchorData(report.anchor), false);
    };
    std::function<void(const Error&)> fail = [observer](const Error& error) {
        observer->finishEnumeratingWithError(error);
    };
    detail::launch(detail::runEntryPoint<ChangeReport>("Abgleich", QString(), work, succeed, fail));
}

void Enumerator::currentSyncAnchor(std::function<void(std::optional<QByteArray>)> completion) {
    std::optional<QByteArray> anchor;
    // Only the store access is inside the try, so the completion runs exactly once: with the
    // anchor, or with nothing when the store fails. It runs before this method returns, unlike the
    // observers' callbacks.
    try {
        anchor = anchorData(extension_.store().currentAnchor());
    } catch (const Error& error) {
        log::error("Abgleich: %s", qUtf8Printable(error.description()));
    }
    completion(anchor);
}

QByteArray Enumerator::anchorData(qint64 counter) {
    // A counter of 42 becomes the two bytes "42".
    return QByteArray::number(counter);
}

}  // namespace kestrune
