/*
 * Maps handle numbers to open descriptors and folder listings, and keeps openCount and the cache's
 * pins in step with the file handles. A handle opened with a stream starts without a pin,
 * pinLanded gives it one, and closeFile returns only a pin the handle holds. Files and folders
 * draw their numbers from one counter, so no number stands for both.
 */
#include "platform/fileprovider/host/OpenHandles.h"

#include <unistd.h>

namespace kestrune::fp::host {

OpenHandles::~OpenHandles() {
    closeAllFiles();
}

quint64 OpenHandles::openFile(Node& node, int fd, bool writable,
                              std::shared_ptr<ContentFetcher::Stream> stream) {
    ++node.openCount;
    const quint64 id = next_++;
    const bool pinned = !stream;
    files_[id] = File{node.ino, fd, writable, pinned, std::move(stream)};
    return id;
}

OpenHandles::File* OpenHandles::file(quint64 fh) {
    const auto found = files_.find(fh);
    return found == files_.end() ? nullptr : &found->second;
}

void OpenHandles::closeFile(quint64 fh, Node* node) {
    const auto found = files_.find(fh);
    if (found == files_.end()) {
        return;
    }
    ::close(found->second.fd);
    // Copied out first, since erase() invalidates the iterator.
    const bool pinned = found->second.pinned;
    const Inode ino = found->second.ino;
    files_.erase(found);
    if (node) {
        --node->openCount;
        if (pinned) {
            cache_.unpin(ino);
        }
    }
}

void OpenHandles::pinLanded(Inode ino) {
    // Pins are counted per handle: two unpinned handles on the inode take two pins, matched by one
    // unpin each in closeFile.
    for (auto& [id, handle] : files_) {
        if (handle.ino == ino && !handle.pinned) {
            cache_.pin(ino);
            handle.pinned = true;
        }
    }
}

void OpenHandles::closeAllFiles() {
    for (auto& [id, handle] : files_) {
        ::close(handle.fd);
    }
    // With the entries gone, a later closeFile finds nothing and cannot close a descriptor number
    // that has been reused.
    files_.clear();
}

quint64 OpenHandles::openFolder(const Node& folder) {
    Entries entries;
    entries.reserve(folder.children()->size() + 2);
    entries.emplace_back(QByteArrayLiteral("."), folder.ino);
    // A folder whose parent is 0 names itself as "..".
    entries.emplace_back(QByteArrayLiteral(".."), folder.parent ? folder.parent : folder.ino);
    for (const Node* child : *folder.children()) {
        entries.emplace_back(child->name.toUtf8(), child->ino);
    }
    const quint64 id = next_++;
    folders_.emplace(id, std::move(entries));
    return id;
}

const OpenHandles::Entries* OpenHandles::folderEntries(quint64 fh) const {
    const auto found = folders_.find(fh);
    return found == folders_.end() ? nullptr : &found->second;
}

void OpenHandles::closeFolder(quint64 fh) {
    folders_.erase(fh);
}

}  // namespace kestrune::fp::host
