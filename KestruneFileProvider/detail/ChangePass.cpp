#include "KestruneFileProvider/detail/ChangePass.h"

#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/Item.h"
#include "KestruneFileProvider/detail/EntryPoint.h"
#include "access/APIError.h"
#include "access/KestruneAPI.h"

#include <QSet>

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace kestrune::detail {

namespace {

// Any thread, not shared. A finished refresh: the folder's listing, none when the server forbids the folder
// or no longer has it, or the failure.
struct Refresh {
    ItemRow row;
    std::optional<FolderListing> listing;
    std::optional<Error> failure;
    quint64 askedAt = 0;
};

// Main-thread only. The refreshes of one pass that have finished and not yet been folded in, and the pass
// waiting for the next of them. Shared with the refresh coroutines, which may end after the pass gave up.
struct Finished {
    std::deque<Refresh> queue;
    std::coroutine_handle<> waiter;

    void push(Refresh refresh) {
        queue.push_back(std::move(refresh));
        if (auto handle = std::exchange(waiter, {})) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    }
};

// Main-thread only. Awaits the next finished refresh.
struct NextFinished {
    Finished& finished;
    bool await_ready() const noexcept { return !finished.queue.empty(); }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { finished.waiter = handle; }
    Refresh await_resume() const {
        Refresh refresh = std::move(finished.queue.front());
        finished.queue.pop_front();
        return refresh;
    }
};

QCoro::Task<void> refreshFolder(FileProviderExtension* extension, ItemRow row,
                                std::shared_ptr<Finished> finished) {
    Refresh refresh{row, std::nullopt, std::nullopt, extension->store().writeGeneration()};
    try {
        refresh.listing = co_await extension->listing(row, true);
    } catch (const Error& error) {
        const auto api = apiErrorOf(error);
        if (api != APIError::forbidden && api != APIError::notFound) {
            refresh.failure = error;
        }
    } catch (...) {
        refresh.failure = currentExceptionAsError(std::current_exception());
    }
    finished->push(std::move(refresh));
}

}  // namespace

QCoro::Task<Changes> collectChanges(FileProviderExtension& extension) {
    MetadataStore& store = extension.store();
    const Account account = co_await FileProviderExtension::requireAccount();
    QList<RemoteShare> shares;
    {
        KestruneAPI api(account);
        const QList<RemoteShare> answer = co_await api.shares();
        shares = FileProviderExtension::usableShares(answer);
    }

    // Nothing is written until every request of the pass has succeeded: a pass that fails leaves the store
    // and the share flags as they were (its caller keeps the anchor), so the next pass still finds and
    // reports every change. Folders of shares that are gone are not asked for.
    // Share names compare without letter case, as the store keeps them: a share the server now spells
    // otherwise is still the same share, and its folders are asked for under the server's spelling.
    QHash<QString, QString> shareNames;
    for (const RemoteShare& share : shares) {
        shareNames.insert(share.name.toLower(), share.name);
    }
    QList<ItemRow> folders = store.recentFolders(kTrackedFolders, kTrackedAge);
    folders.removeIf([&](const ItemRow& row) { return !shareNames.contains(row.share.toLower()); });
    for (ItemRow& row : folders) {
        row.share = shareNames.value(row.share.toLower());
    }
    auto finished = std::make_shared<Finished>();
    std::vector<Refresh> arrived;
    // Each listing is compared with the store as it arrives, while the server still works on the others;
    // what is left for the end is writing the differences.
    std::vector<std::optional<FolderPlan>> plans;
    qsizetype next = 0;
    int running = 0;
    std::optional<Error> failure;
    auto startNext = [&] {
        ++running;
        launch(refreshFolder(&extension, folders[next++], finished));
    };
    while (next < folders.size() && running < kListingsInFlight) {
        startNext();
    }
    while (running > 0) {
        Refresh refresh = co_await NextFinished{*finished};
        --running;
        if (failure) {
            continue;  // the pass has failed: what still arrives is only waited for
        }
        if (refresh.failure) {
            failure = std::move(refresh.failure);
            continue;
        }
        // The next request goes out before this listing is compared, so the server has work meanwhile.
        if (next < folders.size()) {
            startNext();
        }
        plans.push_back(refresh.listing
                            ? std::optional(store.planFolder(refresh.row, refresh.listing->entries))
                            : std::nullopt);
        arrived.push_back(std::move(refresh));
    }
    if (failure) {
        throw *failure;
    }

    const QHash<QString, bool> oldFlags = extension.shareInfo().snapshot();
    extension.shareInfo().update(shares);

    Changes changes;
    Reconciliation ofShares = store.reconcileShares(shares);
    changes.updated = std::move(ofShares.changed);
    changes.deleted = std::move(ofShares.removed);

    for (const RemoteShare& share : shares) {
        const auto old = oldFlags.constFind(share.name.toLower());
        if (old != oldFlags.constEnd() && *old != share.readOnly) {
            if (auto row = extension.row(shareIdentifier(share.name))) {
                changes.updated.append(std::move(*row));
            }
        }
    }

    // Folded in one at a time, in the order they arrived, each under the store's lock on its own.
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        const Refresh& refresh = arrived[i];
        if (refresh.listing) {
            Reconciliation ofFolder = store.reconcileFolder(*plans[i], refresh.listing->askedAt);
            for (std::size_t j = i + 1; j < plans.size(); ++j) {
                if (plans[j]) {
                    MetadataStore::carryOver(*plans[i], *plans[j]);
                }
            }
            changes.updated.append(ofFolder.changed);
            changes.deleted.append(ofFolder.removed);
        } else {
            const bool removed = store.inTransaction([&] {
                // Gone or forbidden at the path it had when asked: a folder moved or removed here since then
                // was answered for its old place.
                if (refresh.row.path.isEmpty() || !store.unchangedSince(refresh.row, refresh.askedAt)) {
                    return false;
                }
                store.removeSubtree(refresh.row);
                return true;
            });
            if (removed) {
                changes.deleted.append(refresh.row.id);
            }
        }
    }

    const QSet<QString> deleted(changes.deleted.cbegin(), changes.deleted.cend());
    changes.updated.removeIf([&](const ItemRow& row) { return deleted.contains(row.id); });
    co_return changes;
}

}  // namespace kestrune::detail
