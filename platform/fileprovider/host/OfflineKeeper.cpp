/*
 * Keeps marked files and folders downloaded and reports how far that has come. A refresh finds the
 * marked items in the tree, collects what lies below them and either records a current copy or
 * queues a download, whose end records the copy and starts the next one. Marks and copy records
 * are kept by item identifier in OfflineMarks, while the cache, the queue and the tree work with
 * inode numbers, so kept files are tied to their nodes again through nodeMade. The coroutines
 * share the alive_ flag and check it after a suspension before they touch members. Nodes are
 * looked up again by number at that point, because the tree may have changed meanwhile.
 */
#include "platform/fileprovider/host/OfflineKeeper.h"

#include "base/Async.h"
#include "base/Error.h"
#include "platform/fileprovider/host/ContentFetcher.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/OfflineMarks.h"
#include "platform/fileprovider/host/TreeSync.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUuid>

#include <sys/statvfs.h>
#include <cerrno>
#include <cstdio>

namespace kestrune::fp::host {
namespace {

// Copies kept for marks carry names of this form, which the contents cache never hands out itself.
const QString kKeptPrefix = QStringLiteral("offline-");

// Uses decimal units in German notation: 1500000 bytes read as "1,5 MB".
QString bytesText(qint64 bytes) {
    return QLocale(QLocale::German, QLocale::Germany).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

}  // namespace

QString offlineStateText(OfflineState state) {
    switch (state) {
        case OfflineState::OnlineOnly:
            return QStringLiteral("nur online");
        case OfflineState::Loading:
            return QStringLiteral("wird geladen");
        case OfflineState::Available:
            return QStringLiteral("offline verfügbar");
        case OfflineState::NotUploaded:
            return QStringLiteral("nicht übertragen");
    }
    return {};
}

OfflineKeeper::OfflineKeeper(InodeTable& table, ContentsCache& cache, ContentFetcher& content, TreeSync& tree,
                             WorkingCopies& copies, OfflineMarks& marks, const HostOptions& options)
    : table_(table),
      cache_(cache),
      content_(content),
      tree_(tree),
      copies_(copies),
      marks_(marks),
      options_(options) {
    // A record whose copy is gone (or was cut short) is of no use; it is dropped before anything could be
    // taken for it.
    std::vector<QString> stale;
    // Identifiers are gathered first and dropped in a second loop, so the records are not changed
    // while they are walked. A record of 1000 bytes whose file has only 600 counts as stale.
    for (const auto& [identifier, copy] : marks_.copies()) {
        const QFileInfo file(copy.path);
        if (!file.isFile() || file.size() != copy.size) {
            stale.push_back(identifier);
        }
    }
    for (const QString& identifier : stale) {
        try {
            marks_.dropCopy(identifier);
        } catch (const Error& error) {
            log::error("Offline-Kopie vergessen: %s", qUtf8Printable(error.description()));
        }
    }
}

// Running coroutines hold their own reference to this flag, so they can still read it after the
// keeper is gone and stop without touching members.
OfflineKeeper::~OfflineKeeper() {
    *alive_ = false;
}

void OfflineKeeper::start() {
    if (marks_.any()) {
        launch(refresh());
    }
}

void OfflineKeeper::passEnded() {
    if (marks_.any()) {
        launch(refresh());
    }
}

// Ties a copy kept under an item identifier to the inode number its node has now. It enters the
// cache only if its version is still the node's content version; a cache entry already there wins.
void OfflineKeeper::nodeMade(Node& node) {
    if (node.isDir || node.isLocal() || marks_.copies().empty()) {
        return;
    }
    const OfflineMarks::Copy* kept = marks_.copy(node.id);
    if (!kept || cache_.find(node.ino)) {
        return;  // nothing kept, or an unsent edit's copy has taken its place
    }
    try {
        if (kept->version != node.contentVersion) {
            // The server has another version now: the next refresh downloads it. The old file is left to the
            // cache's clean-up at the next start, as the journal might name it too.
            marks_.dropCopy(node.id);
            return;
        }
        cache_.insert(node.ino, kept->path, kept->version, kept->size);
    } catch (const Error& error) {
        log::error("Offline-Kopie übernehmen: %s", qUtf8Printable(error.description()));
    }
}

bool OfflineKeeper::keeps(Inode ino) {
    const Node* node = table_.get(ino);
    return node && !node->isDir && covered(*node);
}

// Local nodes carry placeholder identifiers, so they cannot be marked themselves, but covered
// still finds a mark on a folder above them.
bool OfflineKeeper::markedItself(const Node& node) const {
    return !node.isLocal() && marks_.isMarked(node.id);
}

// Climbs from the node to the root and stops at the first mark. A detached node has no parent to
// climb to, so only its own mark counts.
bool OfflineKeeper::covered(const Node& node) {
    if (!marks_.any()) {
        return false;
    }
    const Node* at = &node;
    while (at) {
        if (markedItself(*at)) {
            return true;
        }
        if (at->ino == kRootInode || at->parent == 0) {
            return false;
        }
        at = table_.get(at->parent);
    }
    return false;
}

// Versions are compared only for clean, synced items. An edited or local file has content the
// server lacks, so its cached copy counts as current whatever version the entry names.
bool OfflineKeeper::hasCurrentCopy(const Node& node) {
    const ContentsCache::Entry* entry = cache_.find(node.ino);
    return entry && (entry->dirty || node.isLocal() || entry->version == node.contentVersion);
}

OfflineState OfflineKeeper::stateOf(Node& node) {
    // Tested before the marks, so an unsent change shows as not uploaded even inside a marked
    // folder.
    if (node.isLocal() || (!node.isDir && node.dirty)) {
        return OfflineState::NotUploaded;
    }
    if (!covered(node)) {
        return OfflineState::OnlineOnly;
    }
    if (!node.isDir) {
        return hasCurrentCopy(node) ? OfflineState::Available : OfflineState::Loading;
    }
    // A folder is here when everything known below it is: listed folders, files with their copies.
    std::vector<const Node*> todo{&node};
    // One unlisted folder or one file without a current copy settles the answer as Loading. Local
    // and edited files do not hold it back, and a listed folder with nothing in it is Available.
    while (!todo.empty()) {
        const Node* at = todo.back();
        todo.pop_back();
        if (at->isDir) {
            if (!at->isLocal() && !at->enumerated) {
                return OfflineState::Loading;
            }
            if (const ChildSet* children = at->children()) {
                for (const Node* child : *children) {
                    todo.push_back(child);
                }
            }
        } else if (!at->isLocal() && !at->dirty && !hasCurrentCopy(*at)) {
            return OfflineState::Loading;
        }
    }
    return OfflineState::Available;
}

// Gives names from the top-level folder down, without the root: a file x in B in A gives "A/B/x".
// The root and a detached node give an empty path. locate splits the same form again.
QString OfflineKeeper::pathOf(const Node& node) {
    QStringList names;
    const Node* at = &node;
    while (at && at->ino != kRootInode && at->parent != 0) {
        names.prepend(at->name);
        at = table_.get(at->parent);
    }
    return names.join(u'/');
}

// --- Marking and freeing ---

QCoro::Task<void> OfflineKeeper::mark(Inode ino) {
    // neededBytes may suspend while folders are listed, so the flag is held in a local copy that
    // can be read even if the keeper has been destroyed.
    const std::shared_ptr<bool> alive = alive_;
    Node& node = table_.need(ino);
    if (ino == kRootInode) {
        throw Error(ErrorDomain::kPosix, EPERM,
                    QStringLiteral("Das ganze Laufwerk kann nicht offline verfügbar gemacht werden, nur "
                                   "Ordner und Dateien darin."));
    }
    if (node.isLocal()) {
        throw Error(ErrorDomain::kPosix, EBUSY,
                    QStringLiteral("»%1« ist noch nicht übertragen und kann erst danach offline verfügbar "
                                   "gemacht werden.")
                        .arg(QString(node.name)));
    }
    // Copied before the wait. Afterwards the inode must still carry this identifier, or the mark
    // would go to an item other than the one that was measured.
    const QString identifier = node.id;
    if (marks_.isMarked(identifier)) {
        co_return;
    }
    const qint64 needed = co_await neededBytes(ino);
    if (!*alive) {
        throw Error::fromErrno(ENOENT);
    }
    Node& now = table_.need(ino);
    if (now.id != identifier) {
        throw Error::fromErrno(ENOENT);
    }
    // Refused before anything is downloaded: what this mark needs and what earlier marks are still
    // downloading must fit into the free space, less the reserve the rest of the system keeps.
    struct statvfs disk {};
    if (::statvfs(QFile::encodeName(options_.dataDirectory).constData(), &disk) != 0) {
        throw Error::fromErrno(errno, QStringLiteral("Freier Speicherplatz"));
    }
    // f_bavail counts blocks of f_frsize bytes open to ordinary users, so 1000 blocks of 4096
    // bytes are 4096000 bytes free.
    const qint64 free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    const qint64 pending = queuedBytes();
    // With 3 GB needed, 2 GB pending, 6 GB free and a 2 GB reserve, 5 is more than 4 and the mark
    // is refused. If nothing has to be loaded, the mark is accepted however full the disk is.
    if (needed > 0 && needed + pending > free - options_.offlineReserveBytes) {
        throw Error(
            ErrorDomain::kPosix, ENOSPC,
            QStringLiteral("Nicht genug Speicherplatz, um »%1« offline verfügbar zu machen: %2 wären zu "
                           "laden, frei sind %3, davon bleiben %4 als Reserve frei.")
                .arg(pathOf(now), bytesText(needed + pending), bytesText(free),
                     bytesText(options_.offlineReserveBytes)));
    }
    // The mark must be stored before refresh starts, because refresh takes its roots from the
    // stored marks and covered checks against them.
    marks_.mark(identifier, pathOf(now));
    log::info("Offline verfügbar: %s", qUtf8Printable(pathOf(now)));
    launch(refresh());
}

QCoro::Task<qint64> OfflineKeeper::neededBytes(Inode ino) {
    const std::shared_ptr<bool> alive = alive_;
    const std::vector<Inode> roots{ino};
    // Strict: if a folder cannot be listed, the error reaches the caller of mark, instead of a sum
    // that leaves out the files in it.
    const std::vector<Inode> nodes = co_await collect(roots, false, true);
    if (!*alive) {
        co_return 0;
    }
    qint64 needed = 0;
    for (const Inode at : nodes) {
        const Node* node = table_.get(at);
        // Files in waiting_ are left out because mark adds them through queuedBytes; counting them
        // here too would charge them twice.
        if (node && !node->isDir && !node->isLocal() && !node->dirty && !hasCurrentCopy(*node) &&
            !waiting_.count(at)) {
            needed += node->size;
        }
    }
    co_return needed;
}

qint64 OfflineKeeper::freeUp(Inode ino) {
    Node& node = table_.need(ino);
    // Refused when the item is covered only by a folder above it, since the next refresh would
    // download it again.
    if (!markedItself(node) && covered(node)) {
        throw Error(
            ErrorDomain::kPosix, EPERM,
            QStringLiteral("»%1« liegt in einem Ordner, der offline verfügbar ist; Speicherplatz lässt "
                           "sich nur für den ganzen Ordner freigeben.")
                .arg(pathOf(node)));
    }
    qint64 freed = 0;
    std::vector<Inode> todo{ino};
    while (!todo.empty()) {
        Node* at = table_.get(todo.back());
        todo.pop_back();
        if (!at) {
            continue;
        }
        // Marks below go with the one above: their files would be downloaded again at once.
        if (markedItself(*at)) {
            marks_.unmark(at->id);
        }
        // A folder has no copy of its own; its children are pushed by number, and one that is gone
        // when its turn comes is skipped.
        if (at->isDir) {
            if (const ChildSet* children = at->children()) {
                for (const Node* child : *children) {
                    todo.push_back(child->ino);
                }
            }
            continue;
        }
        if (at->isLocal()) {
            continue;
        }
        const ContentsCache::Entry* entry = cache_.find(at->ino);
        // Never an unsent edit, and never a copy a program holds open.
        if (entry && !entry->dirty && !at->dirty && !copies_.forInode(at->ino) && entry->pins == 0) {
            // The size is read before remove, which ends the entry. Only copies really removed are
            // counted, so the result can be less than the size of the folder.
            freed += entry->size;
            cache_.remove(at->ino);
            at->keepCache = false;
        }
        // Also reached when the cached copy had to stay: the file remains for whoever uses it, but
        // it is no longer recorded as kept offline.
        marks_.dropCopy(at->id);
    }
    log::info("Speicherplatz freigegeben: %s (%lld Bytes)", qUtf8Printable(pathOf(node)), (long long)freed);
    return freed;
}

OfflineReport OfflineKeeper::report() {
    OfflineReport report;
    std::vector<const Node*> todo;
    for (const auto& [identifier, path] : marks_.marks()) {
        const Node* node = table_.findById(identifier);
        if (!node || (node->ino != kRootInode && node->parent == 0)) {
            continue;
        }
        // With marks on both A and A/B, only A becomes a starting point, so files in B are not
        // counted twice.
        const Node* parent = node->parent ? table_.get(node->parent) : nullptr;
        if (parent && node->ino != kRootInode && covered(*parent)) {
            continue;  // counted with the mark above it
        }
        todo.push_back(node);
    }
    while (!todo.empty()) {
        const Node* at = todo.back();
        todo.pop_back();
        if (at->isDir) {
            if (const ChildSet* children = at->children()) {
                for (const Node* child : *children) {
                    todo.push_back(child);
                }
            }
        } else if (hasCurrentCopy(*at)) {
            ++report.files;
            report.bytes += at->size;
        } else {
            ++report.loading;
            report.loadingBytes += at->size;
        }
    }
    return report;
}

// --- Keeping the marked trees here ---

QCoro::Task<void> OfflineKeeper::refresh() {
    // One refresh runs at a time. Calls that arrive during a run only set a flag, so three of them
    // lead to one further pass, which sees the marks as they are then.
    if (refreshing_) {
        refreshAgain_ = true;
        co_return;
    }
    const std::shared_ptr<bool> alive = alive_;
    refreshing_ = true;
    do {
        refreshAgain_ = false;
        try {
            std::vector<Inode> roots;
            // A copy, because marks may be added or removed while locate is suspended inside this
            // loop.
            const std::map<QString, QString> marks = marks_.marks();
            for (const auto& [identifier, path] : marks) {
                if (!table_.findById(identifier)) {
                    // After a start: the item is looked for where it was when it was last seen.
                    co_await locate(identifier, path);
                    if (!*alive) {
                        // refreshing_ is not reset here, since it went with the keeper.
                        co_return;
                    }
                }
                const Node* node = table_.findById(identifier);
                // An item not found or without a parent gives no root for this pass, but its mark
                // stays and is tried again in a later one.
                if (node && node->parent != 0) {
                    roots.push_back(node->ino);
                }
            }
            // Non-strict: a listing that fails still leaves the known nodes to be considered. A
            // file under two marks can come up twice, which does no harm as enqueue takes a number
            // only once.
            const std::vector<Inode> nodes = co_await collect(roots, true, false);
            if (!*alive) {
                co_return;
            }
            for (const Inode ino : nodes) {
                if (Node* node = table_.get(ino)) {
                    consider(*node);
                }
            }
            // Stores the new path of an item that was moved or renamed, so that locate looks in
            // the right place after the next start.
            for (const auto& [identifier, path] : marks_.marks()) {
                const Node* node = table_.findById(identifier);
                if (node && node->parent != 0 && pathOf(*node) != path) {
                    marks_.setPath(identifier, pathOf(*node));
                }
            }
        } catch (...) {
            // A failure ends only this pass. The loop condition is still checked and refreshing_
            // is reset afterwards, so later calls are not blocked.
            log::error("Offline-Abgleich: %s",
                       qUtf8Printable(currentExceptionAsError(std::current_exception()).description()));
        }
    } while (refreshAgain_);
    refreshing_ = false;
}

// Lists the folders along the path one by one so that their nodes come into the table; for "A/B/x"
// these are the root, A and B. It returns nothing: the caller searches by identifier again, so
// another item that now has the same name is not taken for the marked one.
QCoro::Task<void> OfflineKeeper::locate(QString identifier, QString path) {
    const std::shared_ptr<bool> alive = alive_;
    Inode at = kRootInode;
    for (const QString& name : path.split(u'/', Qt::SkipEmptyParts)) {
        try {
            co_await tree_.ensureEnumerated(at, -1);
        } catch (...) {
            co_return;  // offline: the mark is looked for again after the next change pass
        }
        if (!*alive) {
            co_return;
        }
        const Node* folder = table_.get(at);
        const Node* child = folder ? table_.child(*folder, name) : nullptr;
        if (!child) {
            log::info("Offline verfügbar, aber nicht mehr an seinem Ort: %s", qUtf8Printable(path));
            co_return;
        }
        at = child->ino;
    }
    (void)identifier;
}

// Walks the trees breadth first and returns inode numbers, folders included. relist also refreshes
// listed folders that are not tracked; strict passes a listing error on. Numbers are returned
// instead of pointers because nodes can go while a listing is awaited, so callers must look each
// one up and skip those that are gone.
QCoro::Task<std::vector<Inode>> OfflineKeeper::collect(std::vector<Inode> roots, bool relist, bool strict) {
    const std::shared_ptr<bool> alive = alive_;
    std::vector<Inode> found;
    std::deque<Inode> todo(roots.begin(), roots.end());
    bool listing = true;
    while (!todo.empty()) {
        const Inode ino = todo.front();
        todo.pop_front();
        const Node* node = table_.get(ino);
        if (!node) {
            continue;
        }
        found.push_back(ino);
        if (!node->isDir) {
            continue;
        }
        // A folder no change pass looks at is listed again, so that what was added to it is kept too.
        if (listing && !node->isLocal() && (!node->enumerated || (relist && !tree_.tracked(*node)))) {
            const double maxAge = node->enumerated ? 0 : -1;
            try {
                co_await tree_.ensureEnumerated(ino, maxAge);
            } catch (...) {
                if (strict) {
                    throw;
                }
                // After the first failure no other folder is listed in this walk, but children
                // already known are still followed.
                listing = false;  // offline: what is known is kept; the next pass tries again
            }
            if (!*alive) {
                co_return found;
            }
            // The pointer from before the wait may refer to a released or reused record, so the
            // node is fetched again and may be null.
            node = table_.get(ino);
        }
        if (const ChildSet* children = node ? node->children() : nullptr) {
            for (const Node* child : *children) {
                todo.push_back(child->ino);
            }
        }
    }
    co_return found;
}

// Sorts one node of a refresh: a current copy is recorded, a missing or outdated one is queued.
// Local and edited files are passed over, as their content has yet to go to the server.
void OfflineKeeper::consider(Node& node) {
    if (node.isDir || node.isLocal() || node.dirty || !covered(node)) {
        return;
    }
    if (hasCurrentCopy(node)) {
        recordCopy(node);
    } else {
        enqueue(node.ino);
    }
}

void OfflineKeeper::recordCopy(Node& node) {
    ContentsCache::Entry* entry = cache_.find(node.ino);
    if (!entry || entry->dirty || node.dirty || copies_.forInode(node.ino)) {
        return;  // an unsent edit's copy is the journal's to keep
    }
    try {
        // Path and size are copied out of the entry before repoint changes it.
        QString path = entry->path;
        const qint64 size = entry->size;
        if (!QFileInfo(path).fileName().startsWith(kKeptPrefix)) {
            // A name of its own, which the cache never gives another copy: a record that outlives its copy
            // (a crash between the two) can never name someone else's bytes at the next start.
            const QString kept =
                cache_.directory() + u'/' + kKeptPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The rename comes first: if it fails, the exception skips the rest, and the cache
            // still names the old path, where the file is.
            if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) != 0) {
                throw Error::fromErrno(errno, QStringLiteral("Offline-Kopie"));
            }
            cache_.repoint(node.ino, kept, size);
            path = kept;
        }
        // Recorded last, when the file already has its final name. A copy that had the prefix
        // before skips the rename and only has its record written again.
        marks_.keepCopy(node.id, OfflineMarks::Copy{path, node.contentVersion, size});
    } catch (const Error& error) {
        log::error("Offline-Kopie: %s", qUtf8Printable(error.description()));
    }
}

void OfflineKeeper::enqueue(Inode ino) {
    // waiting_ holds both queued and running files until their download ends, so a file that
    // several passes ask for is loaded once at a time.
    if (waiting_.insert(ino).second) {
        queue_.push_back(ino);
        pump();
    }
}

void OfflineKeeper::pump() {
    while (running_ < kParallelDownloads && !queue_.empty()) {
        const Inode ino = queue_.front();
        queue_.pop_front();
        const Node* node = table_.get(ino);
        // The mark is checked again when the turn comes, as freeUp may have removed it while the
        // file was queued. Such a file takes no download slot.
        if (!node || !covered(*node)) {
            waiting_.erase(ino);  // its mark was taken away meanwhile
            continue;
        }
        // Counted before the launch, because download lowers the count itself when it ends.
        ++running_;
        launch(download(ino));
    }
}

// Loads one file, then gives its slot back and pumps the queue, after a failure as well. A failed
// file is not queued again here; the next refresh finds it without a current copy and does that.
QCoro::Task<void> OfflineKeeper::download(Inode ino) {
    const std::shared_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await content_.ensureLocalCopy(ino);
    } catch (...) {
        failed = true;
        // Only the first of a run of failures is logged: with 200 files queued and no connection
        // there is one message, not 200. A success opens the way for the next message.
        if (*alive && !reportedFailure_) {
            reportedFailure_ = true;
            log::error("Offline laden: %s",
                       qUtf8Printable(currentExceptionAsError(std::current_exception()).description()));
        }
    }
    if (!*alive) {
        co_return;
    }
    --running_;
    waiting_.erase(ino);
    if (!failed) {
        reportedFailure_ = false;
        // The mark may have been removed during the download; the copy then stays an ordinary
        // cache entry without an offline record.
        if (Node* node = table_.get(ino); node && covered(*node)) {
            recordCopy(*node);
        }
    }
    pump();
}

// Adds up files queued or being loaded. A running download counts with its full size until a
// current copy is in the cache, so the check in mark errs towards needing more space.
qint64 OfflineKeeper::queuedBytes() {
    qint64 bytes = 0;
    for (const Inode ino : waiting_) {
        if (const Node* node = table_.get(ino); node && !hasCurrentCopy(*node)) {
            bytes += node->size;
        }
    }
    return bytes;
}

}  // namespace kestrune::fp::host
