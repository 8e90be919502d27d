#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace kestrune::fp::host {

using Inode = std::uint64_t;
inline constexpr Inode kRootInode = 1;  // FUSE_ROOT_ID

// How a node relates to the server.
enum class SyncState : std::uint8_t {
    Synced,         // the extension knows the item under `id`
    PendingCreate,  // created in the mount, not yet accepted by the server; `id` is a local placeholder
    LocalOnly,      // a name the extension excludes from syncing, or anything below such a folder
};

// Any thread, not shared. A creation whose answer never came (the connection broke, the server went away):
// the server may hold the file under that name and place, with that size and modification time.
struct UnconfirmedCreate {
    QString parentId;
    QString name;
    qint64 size = 0;
    qint64 mtimeSeconds = 0;
};

// Main-thread only (owned by its InodeTable). One file or folder the kernel may know by its inode number:
// the attributes last reported for its item, its place in the tree and what the kernel holds of it.
struct Node {
    Inode ino = 0;
    Inode parent = 0;  // 0: detached (deleted or replaced); it stays until the kernel forgets it
    QString id;        // item identifier; a "local:" placeholder while the server does not know the item
    QString name;
    QByteArray contentVersion;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    quint32 flags = 0;         // fp::FileSystemFlags
    quint32 capabilities = 0;  // fp::Capabilities
    bool isDir = false;
    SyncState sync = SyncState::Synced;

    // Local changes: the working copy differs from what the server has.
    bool dirty = false;
    quint32 writeGeneration = 0;
    quint32 attemptedGeneration = 0;  // the last generation an upload was tried for

    quint64 lookups = 0;     // the kernel's lookup count (lookup, create, readdirplus minus forget)
    int openCount = 0;       // open file handles
    bool keepCache = false;  // the kernel's cached pages (if any) belong to the local copy
    int localMode =
        -1;  // permission bits set by chmod; the server keeps none, so they last as long as the node

    // Creations of this new file whose outcome is unknown; none for most nodes.
    std::unique_ptr<QList<UnconfirmedCreate>> unconfirmed;

    // Folders: the children by name once the folder has been enumerated.
    bool enumerated = false;
    double enumeratedAt = 0;
    std::unique_ptr<QHash<QString, Inode>> children;

    bool isLocal() const { return sync != SyncState::Synced; }
    bool writable() const;
};

// Main-thread only. Item identifiers ↔ inode numbers. Numbers are handed out in increasing order and never
// reused, so a number the kernel still holds always means the node it was given for. A node leaves the table
// only when it is detached from the tree, the kernel has forgotten every lookup and no handle is open.
class InodeTable {
public:
    explicit InodeTable(const QString& rootIdentifier);

    Node* get(Inode ino);
    Node* findById(const QString& id);
    Node& root() { return *get(kRootInode); }

    // A new node with the next number; `id` may be empty for a node that gets its identifier later.
    Node& create(const QString& id, bool isDir);
    // Gives `node` the identifier `id`; a node that held `id` before loses it (it has been replaced).
    void rekey(Node& node, const QString& id);
    // A fresh local placeholder identifier.
    QString localIdentifier();

    Node* child(const Node& folder, const QString& name);
    // Puts `node` into `folder` as `name`; returns the node that held that name before (now detached), if
    // any.
    [[nodiscard]] Node* attach(Node& folder, Node& node, const QString& name);
    // Takes `node` (and, for a folder, everything below it) out of the tree.
    void detach(Node& node);

    void addLookup(Node& node, quint64 count = 1) { node.lookups += count; }
    void forget(Inode ino, quint64 count);
    // Removes the node when nothing refers to it any more. Returns whether it was removed.
    bool releaseIfUnused(Inode ino);

    // The share (top-level folder) a node lies in; 0 for the root and for detached nodes.
    Inode shareOf(const Node& node);

    // Called with the inode number of every node that leaves the table.
    void setEraseHandler(std::function<void(Inode)> handler) { onErase_ = std::move(handler); }

    std::size_t size() const { return nodes_.size(); }

private:
    std::unordered_map<Inode, Node> nodes_;
    QHash<QString, Inode> byId_;
    Inode next_ = kRootInode + 1;
    quint64 nextLocal_ = 1;
    std::function<void(Inode)> onErase_;
};

}  // namespace kestrune::fp::host
