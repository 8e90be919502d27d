#pragma once

#include "base/Error.h"
#include "base/SharedResult.h"
#include "platform/fileprovider/protocol/ReplicatedExtension.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <utility>

namespace kestrune::fp::host {

// Main-thread only. The host's calls into the extension, each a coroutine that completes when the extension's
// completion handler runs and throws the error it reported. After the extension reports notAuthenticated no
// call reaches it (each fails with notAuthenticated at once) until errorResolved() or a later call that
// succeeds, so a wrong password does not make every file operation ask the server again. A call that shows no
// sign of life for a whole silence period (no completion, no progress) fails with serverUnreachable, so that
// a completion that never comes strands no request and no change pass. Callers await the
// calls at once, so arguments are taken by reference (class-type temporaries passed by value into a coroutine
// are mishandled by the compiler in use).
class ExtensionCalls {
public:
    struct Changes {
        QList<ItemPtr> updated;
        QList<ItemIdentifier> deleted;
        QByteArray anchor;
    };

    // The default silence bounds a stuck call, not a slow one: uploads and downloads report progress far
    // more often.
    explicit ExtensionCalls(ReplicatedExtension& extension,
                            std::chrono::milliseconds silence = std::chrono::minutes(15))
        : extension_(extension), silence_(silence) {}

    // Every item of a container, all pages.
    QCoro::Task<QList<ItemPtr>> enumerateItems(const QString& container);
    // The working set's changes since `anchor`, with the anchor to pass next time.
    QCoro::Task<Changes> enumerateChanges(const QByteArray& anchor);
    // The file with the item's contents and the item describing them. `progress`, when given, is set before
    // the call first suspends to the extension's progress of the download (bytes landing in its file).
    QCoro::Task<std::pair<QString, ItemPtr>> fetchContents(const QString& identifier,
                                                           const ItemVersion& version,
                                                           ProgressPtr* progress = nullptr);
    // `length` bytes of the contents from `offset` (fewer at the end), of that version only. ENOTSUP when the
    // extension cannot fetch parts of files.
    QCoro::Task<QByteArray> fetchPartialContents(const QString& identifier, const ItemVersion& version,
                                                 qint64 offset, qint64 length);
    // `progress`, when given, receives the extension's progress object as the call reaches the extension
    // (before its first suspension).
    QCoro::Task<ItemPtr> createItem(const std::shared_ptr<const FileProviderItem>& item, ItemFields fields,
                                    const std::optional<QString>& contents, ProgressPtr* progress = nullptr);
    QCoro::Task<ItemPtr> modifyItem(const std::shared_ptr<const FileProviderItem>& item,
                                    const ItemVersion& base, ItemFields fields,
                                    const std::optional<QString>& contents, ProgressPtr* progress = nullptr);
    QCoro::Task<void> deleteItem(const QString& identifier, const ItemVersion& base);

    // The account problem is solved: calls reach the extension again.
    void errorResolved() { blocked_ = false; }
    bool isBlocked() const { return blocked_; }

private:
    void checkNotBlocked() const;
    void noteOutcome(const std::optional<Error>& error);
    // The one bridge from a completion handler to the awaiting call: waits for `result` (for as long as
    // the call shows signs of life: `progress`, when given, moving), notes the outcome for the
    // not-authenticated block and passes value or error on.
    template <typename T>
    QCoro::Task<T> outcome(const SharedResult<T>& result, const ProgressPtr& progress);

    ReplicatedExtension& extension_;
    std::chrono::milliseconds silence_;
    bool blocked_ = false;
};

}  // namespace kestrune::fp::host
