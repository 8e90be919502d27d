/*
 * Loads both tables into maps at construction, answers lookups from those maps, and carries
 * changes back to SQLite in two ways. Changes to marks go to the database first and then to the
 * map, within the call. Changes to copy records alter the map at once and only note the identifier
 * in unwritten_; a timer or the destructor later has flushCopies write what the map then holds for
 * it.
 */
#include "platform/fileprovider/host/OfflineMarks.h"

#include "platform/fileprovider/protocol/OfflineMarksFile.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"

#include <sqlite3.h>

namespace kestrune::fp::host {

OfflineMarks::OfflineMarks(const QString& file) {
    db_ = std::make_unique<sqlite::Database>(file,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                             ErrorDomain::kJournal, QStringLiteral("Offline-Markierungen"));
    // A mark the user set is not lost with a power cut, like an unsent edit.
    db_->exec("PRAGMA journal_mode=DELETE");
    db_->exec("PRAGMA synchronous=FULL");
    // The tables have to exist before the SELECTs below are prepared: SQLite refuses to prepare a
    // statement on a missing table.
    for (const char* table : kOfflineMarksTables) {
        db_->exec(table);
    }
    platform::makePrivateFile(file);
    sqlite::Statement marks = db_->prepare("SELECT identifier, path FROM marks");
    while (marks.step()) {
        marks_[marks.text(0)] = marks.text(1);
    }
    sqlite::Statement copies = db_->prepare("SELECT identifier, copy, version, size FROM copies");
    while (copies.step()) {
        copies_[copies.text(0)] = Copy{copies.text(1), copies.blob(2), copies.integer(3)};
    }
    // Each start() while the timer runs begins the 500 ms anew, so changes at 0, 300 and 600 ms
    // are written together at about 1100 ms.
    flush_.setSingleShot(true);
    flush_.setInterval(500);
    QObject::connect(&flush_, &QTimer::timeout, [this] {
        // An exception must not escape from a slot into Qt's event loop.
        try {
            flushCopies();
        } catch (const Error& error) {
            log::error("Offline-Kopien vermerken: %s", qUtf8Printable(error.description()));
        }
    });
}

// Writes what the timer has not got to yet. An exception leaving a destructor would end the
// program, hence the catch.
OfflineMarks::~OfflineMarks() {
    try {
        flushCopies();
    } catch (const Error& error) {
        log::error("Offline-Kopien vermerken: %s", qUtf8Printable(error.description()));
    }
}

void OfflineMarks::mark(const QString& identifier, const QString& path) {
    sqlite::Statement& insert = db_->cached("INSERT OR REPLACE INTO marks (identifier, path) VALUES (?, ?)");
    insert.bind(1, identifier);
    insert.bind(2, path);
    insert.step();
    // Reached only once the row is written, so a throw above leaves the map as it was.
    marks_[identifier] = path;
}

void OfflineMarks::unmark(const QString& identifier) {
    sqlite::Statement& remove = db_->cached("DELETE FROM marks WHERE identifier = ?");
    remove.bind(1, identifier);
    remove.step();
    marks_.erase(identifier);
}

// An unmarked identifier is ignored, so moving an item cannot mark it, and an unchanged path costs
// no synced write.
void OfflineMarks::setPath(const QString& identifier, const QString& path) {
    const auto it = marks_.find(identifier);
    if (it != marks_.end() && it->second != path) {
        mark(identifier, path);
    }
}

const OfflineMarks::Copy* OfflineMarks::copy(const QString& identifier) const {
    const auto it = copies_.find(identifier);
    return it == copies_.end() ? nullptr : &it->second;
}

void OfflineMarks::keepCopy(const QString& identifier, const Copy& copy) {
    // Path, version and size must all match; an equal record neither becomes unwritten nor
    // postpones a pending flush.
    if (const Copy* known = this->copy(identifier); known && *known == copy) {
        return;
    }
    copies_[identifier] = copy;
    unwritten_.insert(identifier);
    flush_.start();
}

void OfflineMarks::dropCopy(const QString& identifier) {
    if (!copies_.count(identifier)) {
        return;
    }
    copies_.erase(identifier);
    unwritten_.insert(identifier);
    flush_.start();
}

void OfflineMarks::flushCopies() {
    if (unwritten_.empty()) {
        return;
    }
    db_->transaction([this] {
        for (const QString& identifier : unwritten_) {
            // The map's present state decides, not the history: a copy kept and dropped again
            // before the flush comes down to one DELETE.
            if (const Copy* kept = copy(identifier)) {
                sqlite::Statement& insert = db_->cached(
                    "INSERT OR REPLACE INTO copies (identifier, copy, version, size) VALUES (?, ?, ?, ?)");
                insert.bind(1, identifier);
                insert.bind(2, kept->path);
                insert.bind(3, kept->version);
                insert.bind(4, kept->size);
                insert.step();
            } else {
                sqlite::Statement& remove = db_->cached("DELETE FROM copies WHERE identifier = ?");
                remove.bind(1, identifier);
                remove.step();
            }
        }
    });
    // Cleared only after the transaction has gone through; when it throws, the identifiers remain
    // for the next flush.
    unwritten_.clear();
}

std::vector<QString> OfflineMarks::copyPaths() const {
    std::vector<QString> paths;
    paths.reserve(copies_.size());
    for (const auto& [identifier, copy] : copies_) {
        paths.push_back(copy.path);
    }
    return paths;
}

}  // namespace kestrune::fp::host
