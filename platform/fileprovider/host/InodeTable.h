#pragma once

#include "platform/fileprovider/host/detail/CompactText.h"
#include "platform/fileprovider/host/detail/NodeSet.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// Any thread, not shared. A node's text field: read and written as a QString, kept compact.
template <detail::CompactText::Packing P>
class NodeText {
public:
    NodeText() = default;
    NodeText& operator=(const QString& text) {
        text_ = detail::CompactText(text, P);
        return *this;
    }
    operator QString() const { return text_.toString(); }  // NOLINT: implicit on purpose, read as a QString
    QString toString() const { return text_.toString(); }
    QByteArray toUtf8() const { return text_.toUtf8(); }
    bool isEmpty() const { return text_.isEmpty(); }
    void clear() { text_.clear(); }
    const detail::CompactText& compact() const { return text_; }

    friend bool operator==(const NodeText& a, const QString& b) { return a.text_.equals(b); }
    friend bool operator==(const QString& a, const NodeText& b) { return b.text_.equals(a); }
    friend bool operator!=(const NodeText& a, const QString& b) { return !a.text_.equals(b); }
    friend bool operator!=(const QString& a, const NodeText& b) { return !b.text_.equals(a); }
    friend bool operator==(const NodeText& a, const NodeText& b) { return a.text_ == b.text_; }
    friend bool operator!=(const NodeText& a, const NodeText& b) { return a.text_ != b.text_; }

private:
    detail::CompactText text_;
};

using NodeId = NodeText<detail::CompactText::Packing::Uuid>;
using NodeName = NodeText<detail::CompactText::Packing::Plain>;

// Any thread, not shared. A node's content version: read and written as a QByteArray, kept compact.
class NodeVersion {
public:
    NodeVersion() = default;
    NodeVersion& operator=(const QByteArray& version) {
        version_ = detail::CompactText(QByteArrayView(version));
        return *this;
    }
    operator QByteArray() const { return version_.toUtf8(); }  // NOLINT: implicit on purpose, read as bytes
    bool isEmpty() const { return version_.isEmpty(); }

    friend bool operator==(const NodeVersion& a, const QByteArray& b) { return a.version_.storage() == b; }
    friend bool operator==(const QByteArray& a, const NodeVersion& b) { return b.version_.storage() == a; }
    friend bool operator!=(const NodeVersion& a, const QByteArray& b) { return !(a == b); }
    friend bool operator!=(const QByteArray& a, const NodeVersion& b) { return !(a == b); }

private:
    detail::CompactText version_;
};

struct Node;

// How the table finds nodes: by number, by item identifier, and (within a folder) by name.
struct NodesByNumber {
    static std::size_t hashKey(Inode ino) { return std::size_t(ino); }
    static std::size_t hashNode(const Node& node);
    static bool matches(const Node& node, Inode ino);
};
struct NodesById {
    static std::size_t hashKey(const detail::CompactText& id) { return id.hash(); }
    static std::size_t hashNode(const Node& node);
    static bool matches(const Node& node, const detail::CompactText& id);
};
struct NodesByName {
    static std::size_t hashKey(const detail::CompactText& name) { return name.hash(); }
    static std::size_t hashNode(const Node& node);
    static bool matches(const Node& node, const detail::CompactText& name);
};

// The children of an enumerated folder, found by name.
using ChildSet = detail::NodeSet<Node, NodesByName>;

// Main-thread only (owned by its Node). What few nodes need: folders, written files, chmod, unconfirmed
// creations.
struct NodeExtra {
    quint32 writeGeneration = 0;  // counts local changes; an upload finishes a change only if none came since
    int localMode =
        -1;  // permission bits set by chmod; the server keeps none, so they last as long as the node
    // Folders: the children by name once the folder has been enumerated.
    std::unique_ptr<ChildSet> children;
    double enumeratedAt = 0;
    // Creations of this new file whose outcome is unknown.
    QList<UnconfirmedCreate> unconfirmed;
};

// Main-thread only (owned by its InodeTable). One file or folder the kernel may know by its inode number:
// the attributes last reported for its item, its place in the tree and what the kernel holds of it.
// A large tree holds one per item, so the record is 128 bytes: texts kept compact, flags in bits, and what
// few nodes need in `extra`.
struct Node {
    Inode ino = 0;
    Inode parent = 0;  // 0: detached (deleted or replaced); it stays until the kernel forgets it
    NodeId id;         // item identifier; a "local:" placeholder while the server does not know the item;
                       // changed only through the table (`rekey`)
    NodeName name;     // changed only through the table (`attach`), except the root's
    NodeVersion contentVersion;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    quint64 lookups = 0;  // the kernel's lookup count (lookup, create, readdirplus minus forget)

    std::unique_ptr<NodeExtra> extra;

    int openCount = 0;        // open file handles
    quint8 flags = 0;         // fp::FileSystemFlags
    quint8 capabilities = 0;  // fp::Capabilities
    SyncState sync : 2 = SyncState::Synced;
    bool isDir : 1 = false;
    // Local changes: the working copy differs from what the server has.
    bool dirty : 1 = false;
    bool keepCache : 1 = false;  // the kernel's cached pages (if any) belong to the local copy
    bool enumerated : 1 = false;

    bool isLocal() const { return sync != SyncState::Synced; }
    bool writable() const;

    // A folder's children by name (once it has been enumerated); none for files.
    ChildSet* children() const { return extra ? extra->children.get() : nullptr; }
    quint32 writeGeneration() const { return extra ? extra->writeGeneration : 0; }
    void bumpWriteGeneration() { ++more().writeGeneration; }
    int localMode() const { return extra ? extra->localMode : -1; }
    double enumeratedAt() const { return extra ? extra->enumeratedAt : 0; }
    // `extra`, made when first needed.
    NodeExtra& more() {
        if (!extra) {
            extra = std::make_unique<NodeExtra>();
        }
        return *extra;
    }
};

static_assert(sizeof(Node) <= 128, "a node is held for every item the kernel knows");

inline std::size_t NodesByNumber::hashNode(const Node& node) {
    return std::size_t(node.ino);
}
inline bool NodesByNumber::matches(const Node& node, Inode ino) {
    return node.ino == ino;
}
inline std::size_t NodesById::hashNode(const Node& node) {
    return node.id.compact().hash();
}
inline bool NodesById::matches(const Node& node, const detail::CompactText& id) {
    return node.id.compact() == id;
}
inline std::size_t NodesByName::hashNode(const Node& node) {
    return node.name.compact().hash();
}
inline bool NodesByName::matches(const Node& node, const detail::CompactText& name) {
    return node.name.compact() == name;
}

// Main-thread only. Item identifiers ↔ inode numbers. Numbers are handed out in increasing order and never
// reused, so a number the kernel still holds always means the node it was given for. A node leaves the table
// only when it is detached from the tree, the kernel has forgotten every lookup and no handle is open.
class InodeTable {
public:
    explicit InodeTable(const QString& rootIdentifier);

    Node* get(Inode ino);
    Node* findById(const QString& id);
    Node& root() { return *get(kRootInode); }
    // The node `ino`; throws Error ENOENT when there is none.
    Node& need(Inode ino);
    // A folder entries may be added to and removed from; throws Error ENOENT, ENOTDIR or EACCES (an item
    // that does not allow writing).
    Node& needWritableFolder(Inode ino);

    // A new node with the next number; `id` may be empty for a node that gets its identifier later.
    Node& create(const QString& id, bool isDir);
    // A new file or folder made in the mount (PendingCreate or LocalOnly): a local placeholder identifier,
    // and everything allowed that the owner of a new file may do.
    Node& createLocal(bool isDir, SyncState sync);
    // Gives `node` the identifier `id`; a node that held `id` before loses it (it has been replaced).
    void rekey(Node& node, const QString& id);
    // A fresh local placeholder identifier.
    QString localIdentifier();

    Node* child(const Node& folder, const QString& name);
    // Puts `node` into `folder` as `name`; returns the node that held that name before (now detached), if
    // any.
    [[nodiscard]] Node* attach(Node& folder, Node& node, const QString& name);
    // The same, for callers that let the node it displaces go: that one is taken out of the tree and
    // released when nothing refers to it any more. (Its name is `name` in `folder` again at once, so the
    // kernel needs no word of it.)
    void attachReplacing(Node& folder, Node& node, const QString& name);
    // Takes `node` (and, for a folder, everything below it) out of the tree.
    void detach(Node& node);
    // Takes `node` out of the tree and releases it when nothing refers to it any more.
    void detachAndRelease(Node& node);

    void addLookup(Node& node, quint64 count = 1) { node.lookups += count; }
    void forget(Inode ino, quint64 count);
    // Removes the node when nothing refers to it any more. Returns whether it was removed.
    bool releaseIfUnused(Inode ino);

    // The share (top-level folder) a node lies in; 0 for the root and for detached nodes.
    Inode shareOf(const Node& node);

    // Called with the inode number of every node that leaves the table.
    void setEraseHandler(std::function<void(Inode)> handler) { onErase_ = std::move(handler); }

    std::size_t size() const { return nodes_.size(); }

    InodeTable(const InodeTable&) = delete;
    InodeTable& operator=(const InodeTable&) = delete;
    ~InodeTable();

private:
    void unindexId(Node& node);

    Node* allocate();
    void recycle(Node* node);

    // Nodes live in blocks, so a node costs its own size and no allocation of its own; released ones are
    // reused.
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t usedInLastBlock_ = 0;
    std::vector<Node*> released_;
    detail::NodeSet<Node, NodesByNumber> nodes_;  // every node in use
    detail::NodeSet<Node, NodesById> byId_;       // every node with an identifier
    Inode next_ = kRootInode + 1;
    quint64 nextLocal_ = 1;
    std::function<void(Inode)> onErase_;
};

}  // namespace kestrune::fp::host
