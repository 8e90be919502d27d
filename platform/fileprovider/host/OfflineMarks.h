#pragma once

#include "base/Sqlite.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace kestrune::fp::host {

// Main-thread only. The items marked "offline verfügbar" in this drive and the local copies kept for them
// across starts, in the drive's own SQLite file (OfflineMarksFile.h). A mark is on disk when the call
// returns; the records of copies are written together a moment later (one synced transaction, not one per
// downloaded file: a lost record only costs a download). Reads come from memory.
class OfflineMarks {
public:
    // A local copy of a marked file: the bytes of `version` of the item, in the drive's folder of copies.
    struct Copy {
        QString path;
        QByteArray version;
        qint64 size = 0;
        friend bool operator==(const Copy&, const Copy&) = default;
    };

    // Opens (or makes) the file; throws Error when it cannot.
    explicit OfflineMarks(const QString& file);
    ~OfflineMarks();

    bool any() const { return !marks_.empty(); }
    bool isMarked(const QString& identifier) const { return marks_.count(identifier) != 0; }
    // The marked items' identifiers with their paths below the drive's folder.
    const std::map<QString, QString>& marks() const { return marks_; }
    // Throw Error when the file cannot be written (nothing changes then).
    void mark(const QString& identifier, const QString& path);
    void unmark(const QString& identifier);
    void setPath(const QString& identifier, const QString& path);

    const Copy* copy(const QString& identifier) const;
    const std::map<QString, Copy>& copies() const { return copies_; }
    void keepCopy(const QString& identifier, const Copy& copy);
    void dropCopy(const QString& identifier);
    // The files of the kept copies, which the contents cache keeps at start.
    std::vector<QString> copyPaths() const;
    // Writes the records of copies that changed; throws Error (they stay pending).
    void flushCopies();

private:
    std::unique_ptr<sqlite::Database> db_;
    std::map<QString, QString> marks_;
    std::map<QString, Copy> copies_;
    std::set<QString> unwritten_;  // records of copies changed since the last flush
    QTimer flush_;
};

}  // namespace kestrune::fp::host
