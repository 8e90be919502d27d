#include "platform/fileprovider/host/InodeTable.h"

#include "platform/fileprovider/protocol/FileProviderTypes.h"

namespace kestrune::fp::host {

bool Node::writable() const {
    return (flags & kUserWritable) != 0;
}

InodeTable::InodeTable(const QString& rootIdentifier) {
    Node& root = nodes_[kRootInode];
    root.ino = kRootInode;
    root.id = rootIdentifier;
    root.isDir = true;
    root.children = std::make_unique<QHash<QString, Inode>>();
    byId_.insert(rootIdentifier, kRootInode);
}

Node* InodeTable::get(Inode ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

Node* InodeTable::findById(const QString& id) {
    auto it = byId_.constFind(id);
    return it == byId_.constEnd() ? nullptr : get(*it);
}

Node& InodeTable::create(const QString& id, bool isDir) {
    const Inode ino = next_++;
    Node& node = nodes_[ino];
    node.ino = ino;
    node.isDir = isDir;
    if (isDir) {
        node.children = std::make_unique<QHash<QString, Inode>>();
    }
    if (!id.isEmpty()) {
        rekey(node, id);
    }
    return node;
}

void InodeTable::rekey(Node& node, const QString& id) {
    if (node.id == id) {
        return;
    }
    if (!node.id.isEmpty()) {
        auto it = byId_.find(node.id);
        if (it != byId_.end() && *it == node.ino) {
            byId_.erase(it);
        }
    }
    if (Node* previous = findById(id); previous && previous != &node) {
        previous->id.clear();
    }
    node.id = id;
    byId_.insert(id, node.ino);
}

QString InodeTable::localIdentifier() {
    return QStringLiteral("local:%1").arg(nextLocal_++);
}

Node* InodeTable::child(const Node& folder, const QString& name) {
    if (!folder.children) {
        return nullptr;
    }
    auto it = folder.children->constFind(name);
    return it == folder.children->constEnd() ? nullptr : get(*it);
}

Node* InodeTable::attach(Node& folder, Node& node, const QString& name) {
    Node* displaced = child(folder, name);
    if (displaced == &node) {
        displaced = nullptr;
    }
    if (node.parent != 0) {
        if (Node* old = get(node.parent); old && old->children) {
            auto it = old->children->find(node.name);
            if (it != old->children->end() && *it == node.ino) {
                old->children->erase(it);
            }
        }
    }
    if (displaced) {
        displaced->parent = 0;
        folder.children->remove(name);
    }
    node.parent = folder.ino;
    node.name = name;
    folder.children->insert(name, node.ino);
    return displaced;
}

void InodeTable::detach(Node& node) {
    if (node.parent != 0) {
        if (Node* folder = get(node.parent); folder && folder->children) {
            auto it = folder->children->find(node.name);
            if (it != folder->children->end() && *it == node.ino) {
                folder->children->erase(it);
            }
        }
        node.parent = 0;
    }
    if (node.children) {
        const auto below = node.children->values();
        node.children->clear();
        node.enumerated = false;
        for (Inode ino : below) {
            if (Node* child = get(ino)) {
                child->parent = 0;
                detach(*child);
                releaseIfUnused(ino);
            }
        }
    }
}

void InodeTable::forget(Inode ino, quint64 count) {
    Node* node = get(ino);
    if (!node) {
        return;
    }
    node->lookups = count >= node->lookups ? 0 : node->lookups - count;
    releaseIfUnused(ino);
}

bool InodeTable::releaseIfUnused(Inode ino) {
    Node* node = get(ino);
    if (!node || ino == kRootInode || node->parent != 0 || node->lookups != 0 || node->openCount != 0) {
        return false;
    }
    if (!node->id.isEmpty()) {
        auto it = byId_.find(node->id);
        if (it != byId_.end() && *it == ino) {
            byId_.erase(it);
        }
    }
    nodes_.erase(ino);
    if (onErase_) {
        onErase_(ino);
    }
    return true;
}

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
