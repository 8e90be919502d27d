/*
 * Turns the extension's completion handlers and observers into coroutines the host can await. A
 * call first passes checkNotBlocked(), then hands the extension a handler or observer holding a
 * SharedResult, and awaits that result in outcome(). There a watchdog turns long silence into an
 * error, and noteOutcome() sets or lifts the block that the next call's checkNotBlocked() reads.
 * Copies of a SharedResult share one state, so a handler that runs after its call has given up
 * still writes to something that exists.
 */
#include "platform/fileprovider/host/ExtensionCalls.h"

#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QTimer>

#include <cerrno>

namespace kestrune::fp::host {

namespace {

// Settles `result` from a completion handler's (error, value) pair.
template <typename T>
void settle(SharedResult<T>& result, std::optional<Error> error, T value) {
    // An error wins over a value passed beside it: a handler that delivers both a file and an
    // error makes the call throw, and the file is dropped.
    if (error) {
        result.setError(std::make_exception_ptr(*error));
    } else {
        result.setValue(std::move(value));
    }
}

// Collects one container's items, page by page.
class CollectingObserver final : public EnumerationObserver {
public:
    struct Page {
        QList<ItemPtr> items;
        std::optional<QByteArray> next;
    };
    SharedResult<Page> result;

    void didEnumerateItems(const QList<ItemPtr>& items) override { page_.items += items; }
    // Moves page_ out, so an observer serves for one page only; enumerateItems() makes a new one
    // for each round.
    void finishEnumeratingUpToPage(const std::optional<QByteArray>& nextPage) override {
        page_.next = nextPage;
        result.setValue(std::move(page_));
    }
    void finishEnumeratingWithError(const Error& error) override {
        result.setError(std::make_exception_ptr(error));
    }

private:
    Page page_;
};

// Collects the changes of one change pass.
class ChangeCollector final : public ChangeObserver {
public:
    SharedResult<ExtensionCalls::Changes> result;

    void didUpdateItems(const QList<ItemPtr>& items) override { changes_.updated += items; }
    void didDeleteItemsWithIdentifiers(const QList<ItemIdentifier>& ids) override { changes_.deleted += ids; }
    void finishEnumeratingChangesUpToSyncAnchor(const QByteArray& anchor, bool) override {
        // The anchor leaves only together with the changes collected before it; after an error
        // neither reaches the caller.
        changes_.anchor = anchor;
        result.setValue(std::move(changes_));
    }
    void finishEnumeratingWithError(const Error& error) override {
        result.setError(std::make_exception_ptr(error));
    }

private:
    ExtensionCalls::Changes changes_;
};

// What moves while a call makes progress: units done and bytes landed. Nothing moves without progress.
qint64 signOfLife(const ProgressPtr& progress) {
    // Units and bytes are summed because either may move alone: 3 units and 4096 bytes give 4099,
    // and one more of either changes the sum. Without a progress object the sum stays 0, so only
    // completion can end the wait in time.
    return progress ? progress->completedUnitCount() + progress->fileProgress().bytes : 0;
}

}  // namespace

// Throws without passing through outcome(), so a refused call leaves blocked_ as it was.
void ExtensionCalls::checkNotBlocked() const {
    if (blocked_) {
        throw Error(ErrorDomain::kFileProvider, kNotAuthenticated, QStringLiteral("Anmeldung erforderlich."));
    }
}

// Errors other than notAuthenticated leave the flag alone, so a timeout neither sets nor lifts the
// block. A call already under way when the block was set lifts it by succeeding.
void ExtensionCalls::noteOutcome(const std::optional<Error>& error) {
    if (!error) {
        blocked_ = false;
    } else if (error->is(ErrorDomain::kFileProvider, kNotAuthenticated)) {
        blocked_ = true;
    }
}

template <typename T>
QCoro::Task<T> ExtensionCalls::outcome(const SharedResult<T>& result, const ProgressPtr& progress) {
    // The watchdog lives in this frame: it ends with the call, and settling a result twice keeps the first
    // outcome, so a completion that comes after all changes nothing.
    QTimer watchdog;
    watchdog.setInterval(silence_);
    qint64 seen = signOfLife(progress);
    // Compares with the previous tick, so a call that has moved gets a further whole interval.
    // With 15 minutes allowed and the last movement at minute 5, the tick at 15 sees a change and
    // the one at 30 fails the call; a call that never moves fails at 15.
    QObject::connect(&watchdog, &QTimer::timeout, [settled = result, progress, &seen]() mutable {
        const qint64 now = signOfLife(progress);
        if (now == seen) {
            settled.setError(
                std::make_exception_ptr(Error(ErrorDomain::kFileProvider, kServerUnreachable,
                                              QStringLiteral("Die Erweiterung hat nicht geantwortet."))));
        }
        seen = now;
    });
    watchdog.start();
    std::optional<Error> failure;
    try {
        T value = co_await result;
        noteOutcome(std::nullopt);
        co_return value;
    } catch (const Error& error) {
        // The watchdog's serverUnreachable arrives here like an error the extension reported.
        // Exceptions of other types pass by without being noted.
        failure = error;
    }
    noteOutcome(failure);
    throw *failure;
}

QCoro::Task<QList<ItemPtr>> ExtensionCalls::enumerateItems(const QString& container) {
    checkNotBlocked();
    std::unique_ptr<Enumerator> enumerator = extension_.enumeratorForContainerItemIdentifier(container);
    QList<ItemPtr> items;
    QByteArray page;
    const ProgressPtr noProgress;
    // One round per page, until a page names no successor: pages of 100, 100 and 40 items take
    // three rounds and give 240 items. The silence period starts anew with each round.
    for (;;) {
        auto observer = std::make_shared<CollectingObserver>();
        enumerator->enumerateItems(observer, page);
        const CollectingObserver::Page result = co_await outcome(observer->result, noProgress);
        // If a later page fails, the items gathered so far go with the frame: the caller gets the
        // whole container or an error, not a cut listing.
        items += result.items;
        if (!result.next) {
            break;
        }
        page = *result.next;
    }
    co_return items;
}

QCoro::Task<ExtensionCalls::Changes> ExtensionCalls::enumerateChanges(const QByteArray& anchor) {
    checkNotBlocked();
    // Held in this frame until the result is in, since the enumeration may go on after
    // enumerateChanges() has returned.
    std::unique_ptr<Enumerator> enumerator =
        extension_.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier);
    auto collector = std::make_shared<ChangeCollector>();
    enumerator->enumerateChanges(collector, anchor);
    const ProgressPtr noProgress;
    co_return co_await outcome(collector->result, noProgress);
}

QCoro::Task<std::pair<QString, ItemPtr>> ExtensionCalls::fetchContents(const QString& identifier,
                                                                       const ItemVersion& version,
                                                                       ProgressPtr* progress) {
    checkNotBlocked();
    SharedResult<std::pair<QString, ItemPtr>> result;
    ProgressPtr started = extension_.fetchContents(
        identifier, version, [result](QString file, ItemPtr item, std::optional<Error> error) mutable {
            settle(result, std::move(error), std::pair{std::move(file), std::move(item)});
        });
    if (progress) {
        *progress = started;
    }
    co_return co_await outcome(result, started);
}

QCoro::Task<QByteArray> ExtensionCalls::fetchPartialContents(const QString& identifier,
                                                             const ItemVersion& version, qint64 offset,
                                                             qint64 length) {
    checkNotBlocked();
    auto* partial = dynamic_cast<PartialContentFetching*>(&extension_);
    if (!partial) {
        // Thrown before the extension is asked, so it has no effect on the not-authenticated
        // block.
        throw Error::fromErrno(ENOTSUP);
    }
    SharedResult<QByteArray> result;
    const ProgressPtr handed = partial->fetchPartialContents(
        identifier, version, offset, length, [result](QByteArray bytes, std::optional<Error> error) mutable {
            settle(result, std::move(error), std::move(bytes));
        });
    co_return co_await outcome(result, handed);
}

QCoro::Task<ItemPtr> ExtensionCalls::createItem(const std::shared_ptr<const FileProviderItem>& item,
                                                ItemFields fields, const std::optional<QString>& contents,
                                                ProgressPtr* progress) {
    checkNotBlocked();
    SharedResult<ItemPtr> result;
    // Kept even when the caller wants no progress, because outcome() needs it to tell a slow
    // upload from a dead one.
    ProgressPtr handed = extension_.createItem(
        item, fields, contents,
        [result](ItemPtr created, ItemFields, bool, std::optional<Error> error) mutable {
            settle(result, std::move(error), std::move(created));
        });
    if (progress) {
        *progress = handed;
    }
    co_return co_await outcome(result, handed);
}

QCoro::Task<ItemPtr> ExtensionCalls::modifyItem(const std::shared_ptr<const FileProviderItem>& item,
                                                const ItemVersion& base, ItemFields fields,
                                                const std::optional<QString>& contents,
                                                ProgressPtr* progress) {
    checkNotBlocked();
    SharedResult<ItemPtr> result;
    ProgressPtr handed = extension_.modifyItem(
        item, base, fields, contents,
        [result](ItemPtr modified, ItemFields, bool, std::optional<Error> error) mutable {
            settle(result, std::move(error), std::move(modified));
        });
    if (progress) {
        *progress = handed;
    }
    co_return co_await outcome(result, handed);
}

QCoro::Task<void> ExtensionCalls::deleteItem(const QString& identifier, const ItemVersion& base) {
    checkNotBlocked();
    // A deletion delivers no value, so a bool stands in for it; the await below is there for the
    // error and the noted outcome.
    SharedResult<bool> result;
    const ProgressPtr handed = extension_.deleteItem(
        identifier, base,
        [result](std::optional<Error> error) mutable { settle(result, std::move(error), true); });
    co_await outcome(result, handed);
}

}  // namespace kestrune::fp::host
