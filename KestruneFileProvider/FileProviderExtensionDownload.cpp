// The download entry point of FileProviderExtension.
#include "KestruneFileProvider/ErrorMapping.h"
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/Item.h"
#include "KestruneFileProvider/detail/EntryPoint.h"
#include "access/KestruneAPI.h"
#include "base/Mutex.h"
#include "platform/log/Log.h"

namespace kestrune {

fp::ProgressPtr FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                     const std::optional<fp::ItemVersion>& /*version*/,
                                                     FetchCompletion completion) {
    assertMainThread();
    auto progress = std::make_shared<fp::Progress>(100);
    using Fetched = std::pair<QString, fp::ItemPtr>;
    std::function<QCoro::Task<Fetched>()> work = [this, identifier, progress] {
        return downloadFromServer(identifier, progress);
    };
    std::function<void(Fetched)> succeed = [progress, completion](Fetched fetched) {
        progress->setCompletedUnitCount(100);
        completion(fetched.first, fetched.second, std::nullopt);
    };
    std::function<void(const Error&)> fail = [completion](const Error& error) {
        completion(QString(), nullptr, error);
    };
    detail::launch(detail::runEntryPoint<Fetched>("Download", identifier, work, succeed, fail));
    return progress;
}

fp::ProgressPtr FileProviderExtension::fetchPartialContents(const fp::ItemIdentifier& identifier,
                                                            const fp::ItemVersion& version, qint64 offset,
                                                            qint64 length, PartialCompletion completion) {
    assertMainThread();
    auto progress = std::make_shared<fp::Progress>(100);
    const QByteArray contentVersion = version.contentVersion;
    std::function<QCoro::Task<QByteArray>()> work = [this, identifier, contentVersion, offset, length] {
        return downloadRange(identifier, contentVersion, offset, length);
    };
    std::function<void(QByteArray)> succeed = [progress, completion](QByteArray bytes) {
        progress->setCompletedUnitCount(100);
        completion(std::move(bytes), std::nullopt);
    };
    std::function<void(const Error&)> fail = [completion](const Error& error) { completion({}, error); };
    detail::launch(detail::runEntryPoint<QByteArray>("Teil-Download", identifier, work, succeed, fail));
    return progress;
}

QCoro::Task<QByteArray> FileProviderExtension::downloadRange(fp::ItemIdentifier identifier,
                                                             QByteArray contentVersion, qint64 offset,
                                                             qint64 length) {
    const std::optional<ItemRow> known = row(identifier);
    if (!known || known->isFolder || known->path.isEmpty()) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    // Bytes of another version than the reader's would mix two files in one read.
    if (Item(*known, false).itemVersion().contentVersion != contentVersion) {
        throw fileProviderError(fp::kCannotSynchronize);
    }
    const Account account = co_await requireAccount();
    KestruneAPI api(account);
    const QString share = known->share;
    const QString path = known->path;
    co_return co_await api.downloadRange(share, path, offset, length);
}

QCoro::Task<std::pair<QString, fp::ItemPtr>> FileProviderExtension::downloadFromServer(
    fp::ItemIdentifier identifier, fp::ProgressPtr progress) {
    const std::optional<ItemRow> before = row(identifier);
    if (!before || before->isFolder || before->path.isEmpty()) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    // A neutral name: the item's own may be longer than a file name can be here.
    const QString path = makeTemporaryURL(QStringLiteral("contents"));
    std::optional<Error> failure;
    fp::ItemPtr item;
    try {
        const Account account = co_await requireAccount();
        // A body without a declared length is bounded by the size the listing announced. More bytes than
        // that means the file grew on the server: the folder is listed again and the download tried once
        // more with the new size, within this request (its first open would fail otherwise).
        qint64 expected = before->size;
        for (int attempt = 1;; ++attempt) {
            std::optional<Error> transferFailure;
            try {
                KestruneAPI api(account);
                api.setDownloadProgress([progress](const QString& file, qint64 bytes, bool acceptsRanges) {
                    progress->setFileProgress({file, bytes, acceptsRanges});
                });
                co_await api.download(before->share, before->path, path, expected);
            } catch (...) {
                transferFailure = currentExceptionAsError(std::current_exception());
            }
            if (!transferFailure) {
                break;
            }
            if (!transferFailure->is(ErrorDomain::kNetwork, KestruneAPI::kBodyLongerThanExpected)) {
                throw *transferFailure;
            }
            co_await refreshParent(*before);
            const std::optional<ItemRow> relisted = row(identifier);
            if (attempt > 1 || !relisted || relisted->isFolder || relisted->size <= expected) {
                throw *transferFailure;
            }
            expected = relisted->size;
        }
        // A size that differs from the row means the file changed on the server since its folder was
        // listed: bring the row up to date so that the item describes the bytes delivered.
        if (fileSize(path) != before->size) {
            co_await refreshParent(*before);
        }
        const ItemRow current = row(identifier).value_or(*before);
        item = co_await makeItem(current);
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    if (failure) {
        // Nothing of a failed download stays behind.
        removeTemporaryURL(path);
        throw *failure;
    }
    co_return std::pair{path, item};
}

}  // namespace kestrune
