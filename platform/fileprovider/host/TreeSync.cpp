/*
 * Brings items from the server onto the nodes of the inode table along three paths: a folder
 * listing, a change pass, and the answer to creating a folder. Each path runs through applyItem,
 * which compares an item with its node and returns change bits; listings and passes hand those to
 * invalidate, which turns them into kernel calls. A listing or a pass places an item under a name
 * only after holdsLocalWork has found no unsent work there. Other work can change the table during
 * a co_await, so nodes are looked up again by inode afterwards. anchor_ carries the position from
 * one pass to the next, and recentlyListed_ links the listings to tracked.
 */
#include "platform/fileprovider/host/TreeSync.h"

#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/KernelCaches.h"
#include "platform/fileprovider/host/detail/ItemTemplate.h"
#include "platform/log/Log.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace kestrune::fp::host {

namespace {

// Decides isDir when createForItem makes a node. makeFolder sets isDir itself, so a folder made
// here does not depend on the type the server answers with.
bool isFolderType(const ContentType& type) {
    const QString& id = type.identifier();
    return id == QLatin1String("public.folder") || id == QLatin1String("public.directory");
}

}  // namespace

// The options are held by reference and read again at each listing, so they must outlive this
// object. The schedule's callback captures this.
TreeSync::TreeSync(ReplicatedExtension& extension, InodeTable& table, ContentsCache& cache,
                   WorkingCopies& copies, ExtensionCalls& calls, KernelCaches& kernel, Clock& clock,
                   const HostOptions& options, LocalWork localWork)
    : extension_(extension),
      table_(table),
      cache_(cache),
      copies_(copies),
      calls_(calls),
      kernel_(kernel),
      clock_(clock),
      options_(options),
      localWork_(std::move(localWork)),
      schedule_(options.changePassIntervalMs, [this] { return runChangePass(); }) {}

void TreeSync::start() {
    // A missing anchor is stored as an empty byte array, and anchor_ is what the next pass hands
    // to enumerateChanges.
    extension_.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier)
        ->currentSyncAnchor(
            [this](std::optional<QByteArray> anchor) { anchor_ = anchor.value_or(QByteArray()); });
    schedule_.start();
}

void TreeSync::stop() {
    schedule_.stop();
}

// --- Enumeration ---

QCoro::Task<void> TreeSync::ensureEnumerated(Inode ino, double maxAgeSeconds) {
    for (;;) {
        Node& folder = table_.need(ino);
        if (!folder.isDir) {
            throw Error::fromErrno(ENOTDIR);
        }
        // The server knows nothing of a local folder, so its children in the table are already the
        // full listing.
        if (folder.isLocal()) {
            folder.enumerated = true;
            co_return;
        }
        // A negative age accepts a listing however old it is. With 5, one made 4 seconds ago is
        // used and one made 5 seconds ago is fetched again; with 0 the folder is listed anew.
        if (folder.enumerated &&
            (maxAgeSeconds < 0 || clock_.now() - folder.enumeratedAt() < maxAgeSeconds)) {
            co_return;
        }
        // A second caller waits for the listing under way and returns without applying anything,
        // since the first caller has put the items in the tree.
        if (const auto running = enumerations_.running(ino)) {
            co_await *running;
            co_return;
        }
        const auto flight = enumerations_.begin(ino);
        try {
            // The identifier is copied because the folder reference must not be used after the
            // co_await: the node may be gone by then. applyEnumeration gets the inode and looks it
            // up itself.
            const QString id = folder.id;
            const QList<ItemPtr> items = co_await calls_.enumerateItems(id);
            applyEnumeration(ino, items);
            flight->succeed();
        } catch (...) {
            // Both sides learn of the failure: callers sharing the flight through its result, this
            // caller through the rethrow. The folder is not marked as enumerated, so a later call
            // tries again.
            flight->fail(std::current_exception());
            throw;
        }
        co_return;
    }
}

// Works in two steps: every listed item is placed and its inode noted in seen, then children that
// are not in seen are taken out. A folder released while the listing was under way is left alone.
void TreeSync::applyEnumeration(Inode ino, const QList<ItemPtr>& items) {
    Node* folder = table_.get(ino);
    if (!folder) {
        return;
    }
    QSet<Inode> seen;
    seen.reserve(items.size());
    for (const ItemPtr& item : items) {
        const QString name = item->filename();
        if (!fitsFileSystem(name)) {
            // The kernel refuses a whole directory reply over one such entry; its siblings stay visible.
            logOverlongName(*item);
            continue;
        }
        Node* existing = table_.findById(item->itemIdentifier());
        // The node occupying the name is marked as seen in place of the item. Otherwise the sweep
        // below would treat it as gone from the server.
        if (holdsLocalWork(*folder, name, existing)) {
            // Local work holds that name until it has been sent.
            seen.insert(table_.child(*folder, name)->ino);
            continue;
        }
        int change = kNoChange;
        Node* node = existing;
        if (node) {
            change = applyItem(*node, *item);
            // The kernel is told about the old entry first, while the node still has its old
            // parent and name.
            if (node->parent != 0 && (node->parent != ino || node->name != name)) {
                kernel_.invalidateEntry(node->parent, node->name.toUtf8());
            }
        } else {
            node = &createForItem(item);
        }
        table_.attachReplacing(*folder, *node, name);
        invalidate(node->ino, change);
        seen.insert(node->ino);
    }
    // The inodes are copied because detaching a node changes the set being walked. Each is looked
    // up again below, as an earlier release may have taken it along.
    std::vector<Inode> children;
    children.reserve(folder->children()->size());
    for (const Node* child : *folder->children()) {
        children.push_back(child->ino);
    }
    for (Inode child : children) {
        Node* node = table_.get(child);
        if (!node || seen.contains(child) || node->isLocal()) {
            continue;
        }
        if (node->dirty && !node->isDir) {
            keepDeletedEdit(*node);
            continue;
        }
        kernel_.detachAndRelease(table_, *node);
    }
    // Called after the sweep, so that files the journal puts back into this folder are not
    // measured against the listing.
    localWork_.folderListed(*folder);
    folder->enumerated = true;
    folder->more().enumeratedAt = clock_.now();
    // Erasing first keeps each folder in the list once. With a limit of 2 and B, A in the list,
    // listing C gives C, B, and A is no longer tracked; listing A instead gives A, B.
    std::erase(recentlyListed_, ino);
    recentlyListed_.push_front(ino);
    if (recentlyListed_.size() > std::size_t(std::max(0, options_.trackedFolders))) {
        recentlyListed_.pop_back();
    }
}

bool TreeSync::tracked(const Node& folder) const {
    if (folder.ino == kRootInode || folder.isLocal()) {
        return true;  // the shares are listed by every change pass; a local folder has nothing to miss
    }
    return folder.enumerated && clock_.now() - folder.enumeratedAt() < options_.trackedAgeSeconds &&
           std::find(recentlyListed_.begin(), recentlyListed_.end(), folder.ino) != recentlyListed_.end();
}

// Passing the item's own node as except lets an item keep its name while its own file has an
// unsent edit. A name nobody holds gives false.
bool TreeSync::holdsLocalWork(const Node& folder, const QString& name, const Node* except) {
    const Node* occupant = table_.child(folder, name);
    return occupant && occupant != except && (occupant->isLocal() || occupant->dirty);
}

// --- Folders made here ---

QCoro::Task<Inode> TreeSync::makeFolder(Inode parent, QString name) {
    Node& folder = table_.needWritableFolder(parent);
    if (table_.child(folder, name)) {
        throw Error::fromErrno(EEXIST);
    }
    ItemPtr item;
    if (!folder.isLocal()) {
        const auto folderTemplate = detail::itemTemplate(QString(), folder.id, name, true);
        folderTemplate->modified = clock_.nowDateTime();
        const std::shared_ptr<const FileProviderItem> sent = folderTemplate;
        const std::optional<QString> noContents;
        try {
            item = co_await calls_.createItem(sent, 0, noContents);
        } catch (const Error& error) {
            // An excluded name is no failure: item stays null and the folder is made below as a
            // local one. Other errors reach the caller before the tree is touched.
            if (!error.is(ErrorDomain::kFileProvider, kExcludedFromSync)) {
                throw;
            }
        }
    }
    // The parent is checked again because it may have been removed or become read-only while the
    // server was answering; the earlier reference is not used past that point.
    Node& current = table_.needWritableFolder(parent);
    Node* node;
    if (item) {
        // A change pass may have made this node already, in which case nodeForItem returns it. The
        // type and the child set are then put right, whatever type the item carried.
        node = &nodeForItem(item);
        node->isDir = true;
        if (!node->children()) {
            node->more().children = std::make_unique<ChildSet>();
        }
    } else {
        node = &table_.createLocal(true, SyncState::LocalOnly);
        node->mtimeNs = qint64(clock_.now()) * 1'000'000'000;
    }
    // A folder the server made is listed through the extension on its first lookup, like any other, so
    // that change passes track it; one that lives only here has nothing to list.
    node->enumerated = !item;
    node->more().enumeratedAt = clock_.now();
    table_.attachReplacing(current, *node, name);
    co_return node->ino;
}

// --- Change passes ---

QCoro::Task<void> TreeSync::runChangePass() {
    if (!calls_.isBlocked()) {
        try {
            const ExtensionCalls::Changes changes = co_await calls_.enumerateChanges(anchor_);
            // Reached only when the call succeeded. After a failure the old anchor stands, and the
            // next pass asks for the same changes again.
            anchor_ = changes.anchor;
            // Deletions go first, so for an identifier that is in both lists the update has the
            // last word.
            for (const ItemIdentifier& id : changes.deleted) {
                applyDeletion(id);
            }
            for (const ItemPtr& item : changes.updated) {
                applyUpdate(item);
            }
            if (localWork_.passApplied) {
                localWork_.passApplied();
            }
        } catch (const Error& error) {
            log::error("Abgleich: %s", qUtf8Printable(error.description()));
        }
    }
}

// An unknown item is added only to a listed folder that hangs in the tree. A known one gets its
// attributes first, then its place: it moves to a listed parent, or leaves the tree when the new
// parent is unknown or not listed, to be found when that folder is listed.
void TreeSync::applyUpdate(const ItemPtr& item) {
    Node* parent = table_.findById(item->parentItemIdentifier());
    if (!fitsFileSystem(item->filename())) {
        logOverlongName(*item);
        return;
    }
    Node* node = table_.findById(item->itemIdentifier());
    if (!node) {
        // A new item matters only where the kernel may have been told the folder's contents.
        if (!parent || !parent->isDir || !parent->enumerated ||
            (parent->parent == 0 && parent->ino != kRootInode)) {
            return;
        }
        if (holdsLocalWork(*parent, item->filename(), nullptr)) {
            // Most often the very file being created there: the server answered a change pass with it before
            // the creation's own answer came back. Local work holds the name until it has been sent.
            return;
        }
        Node& created = nodeForItem(item);
        table_.attachReplacing(*parent, created, item->filename());
        kernel_.invalidateEntry(parent->ino, item->filename().toUtf8());
        return;
    }
    const int change = applyItem(*node, *item);
    // An unknown parent counts as a changed place too, which is why parent is tested again in the
    // branches below.
    const bool placeChanged = !parent || node->parent != parent->ino || node->name != item->filename();
    if (placeChanged) {
        if (node->parent != 0) {
            kernel_.invalidateEntry(node->parent, node->name.toUtf8());
        }
        if (parent && parent->enumerated && holdsLocalWork(*parent, item->filename(), node)) {
            return;  // a later pass places it once the local work there has been sent
        }
        if (parent && parent->enumerated) {
            table_.attachReplacing(*parent, *node, item->filename());
            kernel_.invalidateEntry(parent->ino, item->filename().toUtf8());
        } else {
            table_.detachAndRelease(*node);
            return;
        }
    }
    invalidate(node->ino, change);
}

void TreeSync::applyDeletion(const QString& identifier) {
    Node* node = table_.findById(identifier);
    if (!node || node->ino == kRootInode) {
        return;
    }
    if (node->dirty && !node->isDir) {
        keepDeletedEdit(*node);
        return;
    }
    kernel_.detachAndRelease(table_, *node);
}

// With a local identifier the node is no longer found under the deleted item's one, so later
// answers about that item cannot touch the edit. PendingCreate marks it to be sent as a new file.
void TreeSync::keepDeletedEdit(Node& node) {
    table_.rekey(node, table_.localIdentifier());
    node.sync = SyncState::PendingCreate;
}

// Contents win when both bits are set: a change of 3 makes one call with true, not two calls.
void TreeSync::invalidate(Inode ino, int change) {
    if (change & kContents) {
        kernel_.invalidateInode(ino, true);
    } else if (change & kAttributes) {
        kernel_.invalidateInode(ino, false);
    }
}

// --- Nodes and items ---

qint64 TreeSync::nanosecondsSinceEpoch(const QDateTime& time) {
    // Nanoseconds in 64 bits reach from 1677 to 2262; a server's date beyond that is held at the edge
    // instead of overflowing.
    constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 1'000'000;
    // The clamp comes before the multiplication, which could overflow otherwise. A time of 1,500
    // ms becomes 1,500,000,000 ns.
    return std::clamp(time.toMSecsSinceEpoch(), -kLimit, kLimit) * 1'000'000;
}

// The limit counts UTF-8 bytes, not characters: 200 letters of two bytes each take 400 bytes and
// do not fit into 255.
bool TreeSync::fitsFileSystem(const QString& name) {
    return name.toUtf8().size() <= NAME_MAX;
}

void TreeSync::logOverlongName(const FileProviderItem& item) {
    log::error("Name zu lang für das Dateisystem, übergangen: %s",
               qUtf8Printable(item.filename().left(80) + QStringLiteral("…")));
}

// A node made here has no parent yet; the caller must attach it.
Node& TreeSync::nodeForItem(const ItemPtr& item) {
    if (Node* node = table_.findById(item->itemIdentifier())) {
        applyItem(*node, *item);
        return *node;
    }
    Node& node = createForItem(item);
    return node;
}

// The order matters: applyItem sets the version and time that restoreKept compares and overrides,
// and nodeMade then sees the finished node.
Node& TreeSync::createForItem(const ItemPtr& item) {
    Node& node = table_.create(item->itemIdentifier(), isFolderType(item->contentType()));
    node.name = item->filename();
    applyItem(node, *item);
    restoreKept(node);
    localWork_.nodeMade(node);
    return node;
}

// A time of 100.25 s leaves a remainder of 250,000,000 ns and is kept; 100 s leaves none. A mode
// of -1 in the result means that none was set here.
std::optional<WorkingCopies::Kept> TreeSync::keptFor(const Node& node) {
    const bool ownMode = node.localMode() >= 0 && node.localMode() != serverPermissions(node);
    // The listing's whole seconds are the server's time rounded: a whole-second time says itself.
    const bool ownTime = node.mtimeNs % 1'000'000'000 != 0;
    if (node.isDir || (!ownMode && !ownTime)) {
        return std::nullopt;
    }
    return WorkingCopies::Kept{node.contentVersion, node.mtimeNs, ownMode ? node.localMode() : -1};
}

void TreeSync::restoreKept(Node& node) {
    // Most drives keep nothing: a listing of many items then makes no identifier text per node.
    const WorkingCopies::Kept* kept = node.isDir || !copies_.keepsAny() ? nullptr : copies_.kept(node.id);
    if (!kept) {
        return;
    }
    if (kept->mode >= 0) {
        node.more().localMode = kept->mode;
    }
    // The mode is restored for whatever version the server has, but the time belongs to the
    // contents it was set on and is dropped once they have changed.
    if (!node.dirty && kept->version == node.contentVersion) {
        node.mtimeNs = kept->mtimeNs;
    }
}

int TreeSync::serverPermissions(const Node& node) {
    int user = 0;
    if (node.flags & kUserReadable) {
        user |= 4;
    }
    if (node.flags & kUserWritable) {
        user |= 2;
    }
    if (node.isDir && (node.flags & kUserExecutable)) {
        user |= 1;
    }
    // Masking with 5 takes the write bit from group and others. A readable and writable file gives
    // 6 and 4, so 0644; a folder with all three flags gives 0755.
    const int others = user & 5;
    return (user << 6) | (others << 3) | others;
}

// Flags and capabilities are taken over even for a file with an unsent edit; size, time and
// version are not. A missing size or date counts as 0.
int TreeSync::applyItem(Node& node, const FileProviderItem& item) {
    int change = kNoChange;
    const quint32 flags = item.fileSystemFlags();
    const quint32 caps = item.capabilities();
    if (flags != node.flags || caps != node.capabilities) {
        node.flags = flags;
        node.capabilities = caps;
        change |= kAttributes;
    }
    if (node.dirty) {
        // The working copy's size and time stand until the server has accepted it.
        return change;
    }
    const QByteArray version = item.itemVersion().contentVersion;
    const qint64 size = item.documentSize().value_or(0);
    const auto modified = item.contentModificationDate();
    const qint64 mtimeNs = modified ? nanosecondsSinceEpoch(*modified) : 0;
    // A time a program set here is finer than the listing's whole seconds: it stands while the server's
    // contents are the ones it was set for (same version, the listing's time within a second of it).
    const bool ownTime = version == node.contentVersion && size == node.size &&
                         std::llabs(mtimeNs - node.mtimeNs) < 1'000'000'000;
    // With 100.25 s on the node and 100 s in the listing, the gap is under a second and the node's
    // time stays. A new version or size brings in the server's time.
    if (!ownTime && (size != node.size || mtimeNs != node.mtimeNs)) {
        node.size = size;
        node.mtimeNs = mtimeNs;
        change |= kAttributes;
    }
    if (version != node.contentVersion) {
        // The first version a node receives is not a change of contents, as nothing older can have
        // been read through it.
        const bool hadVersion = !node.contentVersion.isEmpty();
        node.contentVersion = version;
        if (!node.isDir && hadVersion) {
            dropLocalCopy(node);
            change |= kContents;
        }
    }
    return change;
}

// An entry with unsent changes is left untouched. Clearing keepCache applies even when no copy was
// cached.
void TreeSync::dropLocalCopy(Node& node) {
    if (ContentsCache::Entry* entry = cache_.find(node.ino); entry && !entry->dirty) {
        if (entry->pins == 0) {
            cache_.remove(node.ino);
        } else {
            // Open handles keep reading the bytes they opened; the next open fetches the new version.
            cache_.setVersion(node.ino, QByteArray());
        }
    }
    node.keepCache = false;
}

}  // namespace kestrune::fp::host
