/*
 * Holds the tree of nodes behind the mount and finds a node by inode number, by item identifier or
 * by name within its folder. The lookup sets hash fields stored in the nodes themselves, so a node
 * has to leave a set before the field that set hashes is changed. A node is created without a
 * place, gets one through attach and loses it through detach. Its record then stays until the
 * lookup and open counts are zero, when releaseIfUnused takes it out and hands the memory back for
 * reuse.
 */
#include "platform/fileprovider/host/InodeTable.h"

#include "base/Error.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <cerrno>

namespace kestrune::fp::host {

bool Node::writable() const {
    return (flags & kUserWritable) != 0;
}

namespace {

// Packs the key the same way as NodeId, so hash and comparison work on the form the stored
// identifier has.
detail::CompactText idKey(const QString& id) {
    return detail::CompactText(id, detail::CompactText::Packing::Uuid);
}

detail::CompactText nameKey(const QString& name) {
    return detail::CompactText(name);
}

constexpr std::size_t kBlockNodes = 1024;

}  // namespace

Node* InodeTable::allocate() {
    // Released records go out first, already blank because recycle resets them. Blocks are added
    // but not moved or freed while the table lives, so Node pointers stay valid when it grows.
    if (!released_.empty()) {
        Node* node = released_.back();
        released_.pop_back();
        return node;
    }
    if (blocks_.empty() || usedInLastBlock_ == kBlockNodes) {
        blocks_.push_back(std::make_unique<Node[]>(kBlockNodes));
        usedInLastBlock_ = 0;
    }
    return &blocks_.back()[usedInLastBlock_++];
}

void InodeTable::recycle(Node* node) {
    *node = Node();
    released_.push_back(node);
}

InodeTable::InodeTable(const QString& rootIdentifier) {
    Node* root = allocate();
    root->ino = kRootInode;
    root->isDir = true;
    root->more().children = std::make_unique<ChildSet>();
    nodes_.insert(root);
    rekey(*root, rootIdentifier);
}

InodeTable::~InodeTable() = default;

Node* InodeTable::get(Inode ino) {
    return nodes_.find(ino);
}

Node* InodeTable::findById(const QString& id) {
    return id.isEmpty() ? nullptr : byId_.find(idKey(id));
}

Node& InodeTable::create(const QString& id, bool isDir) {
    Node* node = allocate();
    node->ino = next_++;
    node->isDir = isDir;
    if (isDir) {
        node->more().children = std::make_unique<ChildSet>();
    }
    // Inserted after ino is set, since nodes_ hashes the number.
    nodes_.insert(node);
    if (!id.isEmpty()) {
        rekey(*node, id);
    }
    return *node;
}

Node& InodeTable::createLocal(bool isDir, SyncState sync) {
    Node& node = create(localIdentifier(), isDir);
    node.sync = sync;
    node.flags = kUserReadable | kUserWritable | (isDir ? int(kUserExecutable) : 0);
    node.capabilities =
        kAllowsReading | kAllowsWriting | kAllowsReparenting | kAllowsRenaming | kAllowsDeleting;
    return node;
}

Node& InodeTable::need(Inode ino) {
    Node* node = get(ino);
    if (!node) {
        throw Error::fromErrno(ENOENT);
    }
    return *node;
}

Node& InodeTable::needWritableFolder(Inode ino) {
    Node& folder = need(ino);
    if (!folder.isDir) {
        throw Error::fromErrno(ENOTDIR);
    }
    // A local folder has only its writable flag checked; a synced one needs both the flag and
    // kAllowsWriting.
    if (!folder.writable() || (!folder.isLocal() && !(folder.capabilities & kAllowsWriting))) {
        throw Error::fromErrno(EACCES);
    }
    return folder;
}

void InodeTable::unindexId(Node& node) {
    if (!node.id.isEmpty()) {
        byId_.erase(&node);
    }
}

void InodeTable::rekey(Node& node, const QString& id) {
    if (node.id == id) {
        return;
    }
    // The old entry goes while node.id still holds the value it was hashed under. A previous owner
    // of the new identifier is treated the same way and stays reachable by number.
    unindexId(node);
    if (Node* previous = findById(id); previous && previous != &node) {
        unindexId(*previous);
        previous->id.clear();
    }
    node.id = id;
    if (!id.isEmpty()) {
        byId_.insert(&node);
    }
}

QString InodeTable::localIdentifier() {
    return QStringLiteral("local:%1").arg(nextLocal_++);
}

Node* InodeTable::child(const Node& folder, const QString& name) {
    return folder.children() ? folder.children()->find(nameKey(name)) : nullptr;
}

Node* InodeTable::attach(Node& folder, Node& node, const QString& name) {
    Node* displaced = child(folder, name);
    if (displaced == &node) {
        displaced = nullptr;
    }
    // The node leaves its old folder before the name changes, as that set finds it by the old
    // name. Renaming a to b within one folder erases a here and inserts b below.
    if (node.parent != 0) {
        if (Node* old = get(node.parent); old && old->children()) {
            old->children()->erase(&node);
        }
    }
    if (displaced) {
        displaced->parent = 0;
        folder.children()->erase(displaced);
    }
    node.parent = folder.ino;
    node.name = name;
    folder.children()->insert(&node);
    return displaced;
}

void InodeTable::attachReplacing(Node& folder, Node& node, const QString& name) {
    if (Node* displaced = attach(folder, node, name)) {
        detachAndRelease(*displaced);
    }
}

void InodeTable::detachAndRelease(Node& node) {
    const Inode ino = node.ino;
    detach(node);
    releaseIfUnused(ino);
}

void InodeTable::detach(Node& node) {
    if (node.parent != 0) {
        if (Node* folder = get(node.parent); folder && folder->children()) {
            folder->children()->erase(&node);
        }
        node.parent = 0;
    }
    if (node.children()) {
        // The children are copied out and the set is cleared first, so nothing is erased from a
        // set that is being walked. With parent already 0, the nested detach only deals with what
        // lies below the child.
        const std::vector<Node*> below = node.children()->nodes();
        node.children()->clear();
        node.enumerated = false;
        for (Node* child : below) {
            child->parent = 0;
            detach(*child);
            releaseIfUnused(child->ino);
        }
    }
}

void InodeTable::forget(Inode ino, quint64 count) {
    Node* node = get(ino);
    if (!node) {
        return;
    }
    // Clamped because the count is unsigned: 3 lookups less 5 forgotten give 0, not a huge wrapped
    // number.
    node->lookups = count >= node->lookups ? 0 : node->lookups - count;
    releaseIfUnused(ino);
}

bool InodeTable::releaseIfUnused(Inode ino) {
    Node* node = get(ino);
    if (!node || ino == kRootInode || node->parent != 0 || node->lookups != 0 || node->openCount != 0) {
        return false;
    }
    // The node leaves both indexes before recycle wipes the identifier and number they hash. The
    // handler runs last and gets only the number, as the record may be reused.
    unindexId(*node);
    nodes_.erase(node);
    recycle(node);
    if (onErase_) {
        onErase_(ino);
    }
    return true;
}

// Climbs until the parent is the root: for Share/Docs/a.txt it returns the number of Share.
Inode InodeTable::shareOf(const Node& node) {
    const Node* current = &node;
    while (current && current->ino != kRootInode) {
        if (current->parent == kRootInode) {
            return current->ino;
        }
        if (current->parent == 0) {
            return 0;
        }
        current = get(current->parent);
    }
    return 0;
}

}  // namespace kestrune::fp::host
