#pragma once

#include "platform/fileprovider/host/InodeTable.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <set>
#include <vector>

namespace kestrune::fp::host {

// Main-thread only. The local copies of file contents, one file per inode in one folder, with a size bound.
// When the copies together exceed the bound, the least recently used ones are removed, but never a copy that
// is open or holds changes the server has not accepted yet.
class ContentsCache {
public:
    struct Entry {
        QString path;
        QByteArray version;  // the item's content version the bytes belong to
        qint64 size = 0;
        int pins = 0;        // open handles
        bool dirty = false;  // local changes not yet uploaded
        quint64 used = 0;
    };

    // Starts empty: copies left in `directory` by an earlier run are removed, except the files in `keep`
    // (working copies of unsent edits, taken over again once their items are known).
    ContentsCache(QString directory, qint64 limitBytes, const std::vector<QString>& keep = {});

    const QString& directory() const { return directory_; }
    qint64 totalBytes() const { return total_; }
    qint64 limitBytes() const { return limit_; }
    // A new bound (the user changed it): copies beyond it go at once.
    void setLimitBytes(qint64 limitBytes);

    Entry* find(Inode ino);
    // A fresh path in the cache folder for the contents of `ino`; nothing exists there yet.
    QString newPath(Inode ino);
    // Takes the file at `path` (inside the cache folder) as the copy of `ino`, replacing an older one. Does
    // not evict: the caller pins the copy first when it is about to be opened, then calls evict().
    Entry& insert(Inode ino, const QString& path, QByteArray version, qint64 size);
    void remove(Inode ino);
    // Forgets the copy of `ino` without removing its file, which the caller keeps (returned; empty if none).
    QString release(Inode ino);
    // Points the copy of `ino` at a new file (written by the caller) without removing the old one, which an
    // unsent edit may still need; returns the old path.
    QString repoint(Inode ino, const QString& path, qint64 size);

    void touch(Inode ino);
    void pin(Inode ino);
    void unpin(Inode ino);
    void setDirty(Inode ino, bool dirty);
    void setSize(Inode ino, qint64 size);
    void setVersion(Inode ino, QByteArray version);

    std::vector<Inode> dirtyInodes() const;

    // Removes least recently used copies until the total fits the bound (or only protected copies are left).
    void evict();

private:
    void unlinkFile(const QString& path);

    QString directory_;
    qint64 limit_;
    qint64 total_ = 0;
    quint64 clock_ = 0;
    quint64 names_ = 0;
    std::map<Inode, Entry> entries_;
    std::set<std::pair<quint64, Inode>> lru_;
};

}  // namespace kestrune::fp::host
