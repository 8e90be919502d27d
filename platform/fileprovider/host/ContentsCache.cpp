/*
 * Keeps three records in step: a map from inode to copy, a set ordered by last use, and a running
 * byte total. A counter that goes up on each use gives every copy a unique stamp, so the set
 * starts with the copy unused for longest. Whatever changes a stamp, a size or the map must
 * correct the set or the total in the same step, because eviction relies on both. Eviction runs
 * when the limit changes, a last pin goes or a copy turns clean; growth alone does not start it.
 */
#include "platform/fileprovider/host/ContentsCache.h"

#include "platform/files/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace kestrune::fp::host {

ContentsCache::ContentsCache(QString directory, qint64 limitBytes, const std::vector<QString>& keep)
    : directory_(std::move(directory)), limit_(limitBytes) {
    QDir dir(directory_);
    if (dir.exists()) {
        QSet<QString> kept;
        for (const QString& path : keep) {
            kept.insert(QFileInfo(path).absoluteFilePath());
        }
        for (const QFileInfo& entry :
             dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            if (kept.contains(entry.absoluteFilePath())) {
                continue;
            }
            // isDir() follows symbolic links, so a link to a folder is removed as a link and the
            // folder it points to keeps its contents.
            if (entry.isDir() && !entry.isSymLink()) {
                QDir(entry.absoluteFilePath()).removeRecursively();
            } else {
                QFile::remove(entry.absoluteFilePath());
            }
        }
    }
    // Throws when the folder cannot be made private; the drive does not start then.
    platform::makePrivateFolder(directory_);
}

void ContentsCache::setLimitBytes(qint64 limitBytes) {
    limit_ = limitBytes;
    evict();
}

ContentsCache::Entry* ContentsCache::find(Inode ino) {
    auto it = entries_.find(ino);
    return it == entries_.end() ? nullptr : &it->second;
}

QString ContentsCache::newPath(Inode ino) {
    // Copies kept from an earlier run may carry the same inode number: their names are never reused.
    for (;;) {
        // The counter is shared by all inodes and moves on with each try, so two calls for one
        // inode differ even before a file is created: 7.1, then 7.2.
        const QString path = QStringLiteral("%1/%2.%3").arg(directory_).arg(ino).arg(++names_);
        if (!QFileInfo::exists(path)) {
            return path;
        }
    }
}

ContentsCache::Entry& ContentsCache::insert(Inode ino, const QString& path, QByteArray version, qint64 size) {
    // Open handles outlive the replacement, so their pins carry over; the dirty flag does not and
    // starts false.
    int pins = 0;
    if (Entry* old = find(ino)) {
        pins = old->pins;
        if (old->path != path) {
            unlinkFile(old->path);
        }
        total_ -= old->size;
        lru_.erase({old->used, ino});
        entries_.erase(ino);
    }
    Entry& entry = entries_[ino];
    entry.path = path;
    entry.version = std::move(version);
    entry.size = size;
    entry.pins = pins;
    entry.used = ++clock_;
    lru_.insert({entry.used, ino});
    total_ += size;
    return entry;
}

// Pins, version, dirty flag and place in the use order stay as they were.
QString ContentsCache::repoint(Inode ino, const QString& path, qint64 size) {
    Entry* entry = find(ino);
    if (!entry) {
        return {};
    }
    QString old = entry->path;
    entry->path = path;
    total_ += size - entry->size;
    entry->size = size;
    return old;
}

void ContentsCache::remove(Inode ino) {
    auto it = entries_.find(ino);
    if (it == entries_.end()) {
        return;
    }
    unlinkFile(it->second.path);
    total_ -= it->second.size;
    lru_.erase({it->second.used, ino});
    entries_.erase(it);
}

QString ContentsCache::release(Inode ino) {
    auto it = entries_.find(ino);
    if (it == entries_.end()) {
        return {};
    }
    QString path = it->second.path;
    total_ -= it->second.size;
    lru_.erase({it->second.used, ino});
    entries_.erase(it);
    return path;
}

void ContentsCache::touch(Inode ino) {
    if (Entry* entry = find(ino)) {
        // The set finds the pair by its old stamp, so it must go before the stamp changes.
        lru_.erase({entry->used, ino});
        entry->used = ++clock_;
        lru_.insert({entry->used, ino});
    }
}

void ContentsCache::pin(Inode ino) {
    if (Entry* entry = find(ino)) {
        ++entry->pins;
        touch(ino);
    }
}

void ContentsCache::unpin(Inode ino) {
    if (Entry* entry = find(ino); entry && entry->pins > 0) {
        --entry->pins;
        if (entry->pins == 0) {
            // This may remove the copy just unpinned, so an Entry pointer held across the call can
            // dangle.
            evict();
        }
    }
}

void ContentsCache::setDirty(Inode ino, bool dirty) {
    if (Entry* entry = find(ino)) {
        entry->dirty = dirty;
        if (!dirty) {
            evict();
        }
    }
}

void ContentsCache::setSize(Inode ino, qint64 size) {
    if (Entry* entry = find(ino)) {
        total_ += size - entry->size;
        entry->size = size;
    }
}

void ContentsCache::setVersion(Inode ino, QByteArray version) {
    if (Entry* entry = find(ino)) {
        entry->version = std::move(version);
    }
}

std::vector<Inode> ContentsCache::dirtyInodes() const {
    std::vector<Inode> inodes;
    for (const auto& [ino, entry] : entries_) {
        if (entry.dirty) {
            inodes.push_back(ino);
        }
    }
    return inodes;
}

void ContentsCache::evict() {
    auto it = lru_.begin();
    while (total_ > limit_ && it != lru_.end()) {
        const Inode ino = it->second;
        // Steps on first, since remove() erases the element the iterator stood on. With limit 100
        // and copies of 60 (pinned), 30 and 40, oldest first, the 60 is skipped and dropping the
        // 30 leaves 100, which fits.
        ++it;
        Entry& entry = entries_.at(ino);
        if (entry.pins == 0 && !entry.dirty) {
            remove(ino);
        }
    }
}

void ContentsCache::unlinkFile(const QString& path) {
    QFile::remove(path);
}

}  // namespace kestrune::fp::host
