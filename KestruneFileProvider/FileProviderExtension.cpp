/*
 * Holds the shared machinery of the extension: opening the store, loading the account, share
 * flags, folder listings, temporary files and name rules, along with item look-up and the making
 * of enumerators. Look-ups are answered from the store's rows, and makeItem adds the share's
 * read-only flag to turn a row into an item. Listings come from the cache or the server, pass the
 * name filters here and are folded into the store by the callers. Every listing carries the
 * store's write generation from before its request, which that folding needs.
 */
#include "KestruneFileProvider/FileProviderExtension.h"

#include "KestruneFileProvider/Enumerator.h"
#include "KestruneFileProvider/ErrorMapping.h"
#include "KestruneFileProvider/Item.h"
#include "KestruneFileProvider/detail/EntryPoint.h"
#include "access/APIError.h"
#include "access/AccountCache.h"
#include "access/KestruneAPI.h"
#include "base/Mutex.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kestrune {

namespace {

// A name as it can go into one log argument: control characters (NUL included) spelled out.
QString printable(const QString& name) {
    QString out;
    for (const QChar c : name) {
        // A carriage return comes out as \x0d: always two hex digits, padded with a zero.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void endProcess(const QString& message) {
    // The message goes in as an argument, so a percent sign in it is not read as a format.
    log::error("%s", qUtf8Printable(message));
    // The log reaches the terminal on its own; otherwise the supervising process reads the reason here.
    if (!isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    }
    std::exit(EXIT_FAILURE);
}

}  // namespace

FileProviderExtension::FileProviderExtension(const fp::Domain& domain, Clock& clock)
    : domain_(domain), clock_(clock), shareInfo_(clock), listCache_(clock) {
    // The other methods use store_ without checking it. That holds because a failure here ends the
    // process instead of leaving an extension without a store.
    try {
        store_ = std::make_unique<MetadataStore>(fp::domainDataDirectory(domain_.identifier), clock_);
    } catch (...) {
        endProcess(QStringLiteral("Metadaten-Datenbank: ") +
                   currentExceptionAsError(std::current_exception()).description());
    }
    log::info("Erweiterung gestartet für %s", qUtf8Printable(domain_.identifier));
}

FileProviderExtension::~FileProviderExtension() = default;

void FileProviderExtension::invalidate() {}

// The result is a snapshot. Other operations can change or remove the row during a co_await, so
// code that needs the current state afterwards has to read it again.
std::optional<ItemRow> FileProviderExtension::row(const QString& identifier) {
    return store_->withLock([&] { return store_->item(identifier); });
}

QCoro::Task<Account> FileProviderExtension::requireAccount() {
    std::optional<Account> account = co_await AccountCache::instance().load();
    if (!account) {
        throw makeError(APIError::unauthorized);
    }
    co_return *account;
}

QCoro::Task<bool> FileProviderExtension::isReadOnly(QString share) {
    // No value means the flag is unknown or no longer fresh, and only then is the server asked.
    if (const auto cached = shareInfo_.readOnly(share)) {
        co_return *cached;
    }
    // A missing account is an answer here and not an error, so the cache is asked directly instead
    // of through requireAccount, which would throw.
    const std::optional<Account> account = co_await AccountCache::instance().load();
    if (account) {
        try {
            KestruneAPI api(*account);
            const QList<RemoteShare> answer = co_await api.shares();
            const QList<RemoteShare> shares = usableShares(answer);
            // The flags are updated before the store: if reconciling throws, the last line can
            // still answer from what the server just said.
            shareInfo_.update(shares);
            store_->reconcileShares(shares);
        } catch (...) {
            // Unconfirmed shares count as read-only below: writes are refused rather than attempted.
        }
    }
    co_return shareInfo_.readOnly(share).value_or(true);
}

QCoro::Task<fp::ItemPtr> FileProviderExtension::makeItem(ItemRow row) {
    // Awaited before the row is moved into the item, since the share name is read from it.
    const bool readOnly = co_await isReadOnly(row.share);
    co_return std::make_shared<const Item>(std::move(row), readOnly);
}

QCoro::Task<FolderListing> FileProviderExtension::listing(ItemRow folder, bool force,
                                                          std::optional<std::chrono::milliseconds> idle) {
    if (!force) {
        // A cached listing keeps the askedAt of its own request, so a caller folding it in still
        // sees how old it is.
        if (auto cached = listCache_.get(folder.id)) {
            co_return std::move(*cached);
        }
    }
    const Account account = co_await requireAccount();
    KestruneAPI api(account);
    // The shorter time-out is set on this call's own KestruneAPI object and so does not touch
    // other requests.
    if (idle) {
        TransferLimits limits = api.limits();
        limits.idle = *idle;
        api.setLimits(limits);
    }
    // Read before the request goes out. Read afterwards, a listing that missed a local write made
    // in the meantime would pass for newer than that write.
    const quint64 askedAt = store_->writeGeneration();
    const QList<RemoteEntry> entries = co_await api.listFolder(folder.share, folder.path);
    QList<RemoteEntry> kept;
    kept.reserve(entries.size());
    for (const RemoteEntry& entry : entries) {
        // An unusable name such as ".." is logged before it is dropped, because a server should
        // not send one. Clutter such as "Thumbs.db" is expected and goes silently.
        if (!isPathPiece(entry.name)) {
            log::error("Auflisten %s: Eintrag mit unzulässigem Namen übergangen: \"%s\"",
                       qUtf8Printable(folder.id), qUtf8Printable(printable(entry.name)));
            continue;
        }
        if (!isIgnored(entry.name)) {
            kept.append(entry);
        }
    }
    FolderListing listing{std::move(kept), askedAt};
    // Stored after filtering, so a cache hit needs no second check. A forced listing also lands
    // here and replaces what the cache would have answered with.
    listCache_.put(folder.id, listing);
    co_return listing;
}

QCoro::Task<void> FileProviderExtension::refreshParent(ItemRow row) {
    const std::optional<ItemRow> parent = this->row(row.parent);
    // Without a stored parent there is no folder to list, and the change stands as recorded.
    if (!parent) {
        co_return;
    }
    try {
        // The change has been made; a server slow to list must not hold its caller much longer.
        const std::optional<std::chrono::milliseconds> idle = kRefreshIdle;
        // Forced, because a cached listing may date from before the change that was just made.
        const FolderListing listed = co_await listing(*parent, true, idle);
        store_->reconcileFolder(*parent, listed.entries, listed.askedAt);
    } catch (...) {
        // The change itself succeeded; the next listing of the folder catches up.
    }
}

QString FileProviderExtension::makeTemporaryURL(const QString& name) const {
    // Each call gets a directory with a new UUID, so two transfers of files with the same name do
    // not collide and the file can keep its real name.
    const QString directory = fp::domainTemporaryDirectory(domain_.identifier) + u'/' +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    platform::makePrivateFolder(directory);
    return directory + u'/' + name;
}

void FileProviderExtension::removeTemporaryURL(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    // The file has to go first: rmdir removes only an empty directory. If anything else lies in
    // it, the directory stays.
    QFile::remove(path);
    QDir().rmdir(QFileInfo(path).absolutePath());
}

qint64 FileProviderExtension::fileSize(const std::optional<QString>& path) {
    // No path and an empty path both count as no contents, as when a file is created without a
    // body.
    if (!path || path->isEmpty()) {
        return 0;
    }
    const QFileInfo info(*path);
    return info.exists() ? info.size() : 0;
}

bool FileProviderExtension::isIgnored(const QString& name) {
    static const QStringList exact = {
        QStringLiteral(".ds_store"),       QStringLiteral(".localized"), QStringLiteral("icon\r"),
        QStringLiteral(".temporaryitems"), QStringLiteral("thumbs.db"),  QStringLiteral("desktop.ini"),
    };
    static const QStringList prefixes = {QStringLiteral("._"), QStringLiteral("~$"),
                                         QStringLiteral(".~lock.")};
    // Names are compared in lower case, so new entries in both lists must be written in lower case
    // or they will not match. "Thumbs.DB" is found as "thumbs.db", and "~$Plan.docx" by its first
    // two characters.
    const QString lower = name.toLower();
    if (exact.contains(lower)) {
        return true;
    }
    for (const QString& prefix : prefixes) {
        if (lower.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

bool FileProviderExtension::isPathPiece(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(QChar(u'\0'));
}

QList<RemoteShare> FileProviderExtension::usableShares(const QList<RemoteShare>& shares) {
    QList<RemoteShare> kept;
    QSet<QString> seen;
    kept.reserve(shares.size());
    for (const RemoteShare& share : shares) {
        // This goes further than isPathPiece, which refuses only NUL among the control characters:
        // a share name with a line break is dropped too.
        const bool control = std::any_of(share.name.cbegin(), share.name.cend(),
                                         [](QChar c) { return c.category() == QChar::Other_Control; });
        // Case-folded names decide what is a duplicate. From "Docs", "docs" and "Media" the first
        // and the last are kept, so the order of the server's answer matters.
        const QString folded = share.name.toCaseFolded();
        if (!isPathPiece(share.name) || control || seen.contains(folded)) {
            log::error("Freigaben: Freigabe mit unzulässigem Namen übergangen: \"%s\"",
                       qUtf8Printable(printable(share.name)));
            continue;
        }
        // Only kept names are remembered; a name that was refused does not block a later one.
        seen.insert(folded);
        kept.append(share);
    }
    return kept;
}

double FileProviderExtension::storeTime(const QDateTime& time) {
    // 1499 ms becomes 1 and 1500 ms becomes 2. Dividing by a double keeps the fraction that the
    // rounding needs.
    return std::round(double(time.toMSecsSinceEpoch()) / 1000.0);
}

double FileProviderExtension::storeNow() const {
    // Rounded the same way as storeTime, so both kinds of time can be compared in the store.
    return std::round(clock_.now());
}

// --- Item look-up ---

fp::ProgressPtr FileProviderExtension::itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                         ItemCompletion completion) {
    assertMainThread();
    // The closure holds a bare `this`, which is why the extension has to outlive its running
    // look-ups.
    std::function<QCoro::Task<fp::ItemPtr>()> work = [this, identifier] { return lookUp(identifier); };
    std::function<void(fp::ItemPtr)> succeed = [completion](fp::ItemPtr item) {
        completion(item, std::nullopt);
    };
    std::function<void(const Error&)> fail = [completion](const Error& error) { completion(nullptr, error); };
    // Look-ups of items that are not there are routine: not logged.
    detail::launch(detail::runEntryPoint<fp::ItemPtr>(nullptr, identifier, work, succeed, fail));
    // This progress is not handed to the coroutine; the completion alone tells the outcome.
    return std::make_shared<fp::Progress>(1);
}

QCoro::Task<fp::ItemPtr> FileProviderExtension::lookUp(fp::ItemIdentifier identifier) {
    // The root has no row of its own in this look-up: its item is made from the domain's display
    // name, without store or server.
    if (identifier == fp::kRootContainerItemIdentifier) {
        co_return std::make_shared<const RootItem>(domain_.displayName);
    }
    const std::optional<ItemRow> found = row(identifier);
    if (!found) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    co_return co_await makeItem(*found);
}

// --- Enumerator factory ---

std::unique_ptr<fp::Enumerator> FileProviderExtension::enumeratorForContainerItemIdentifier(
    const fp::ItemIdentifier& container) {
    // Refusals are thrown to the caller at once, not sent through a completion as in the look-up.
    if (container == fp::kTrashContainerItemIdentifier) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    // The root and the working set are accepted without a row; any other container must be in the
    // store by now.
    if (container != fp::kRootContainerItemIdentifier &&
        container != fp::kWorkingSetContainerItemIdentifier && !row(container)) {
        throw fileProviderError(fp::kNoSuchItem);
    }
    // The enumerator keeps a reference to this extension and does not own it.
    return std::make_unique<Enumerator>(container, *this);
}

}  // namespace kestrune
