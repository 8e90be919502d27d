/*
 * Reads the SQLite file in which a drive records its offline items, deletes that file together
 * with the copies it names, and converts the offline counts to and from JSON. Both database
 * functions treat a missing file as nothing to do and open an existing one read-only. They differ
 * on failure: reading the marks throws to the caller, while forgetting them logs and carries on.
 */
#include "platform/fileprovider/protocol/OfflineMarksFile.h"

#include "base/Error.h"
#include "base/Sqlite.h"
#include "platform/fileprovider/protocol/detail/JsonCount.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace kestrune::fp {
QString offlineMarksFile(const QString& driveDataDirectory) {
    return driveDataDirectory + QStringLiteral("/offline.sqlite");
}

QList<OfflineMark> readOfflineMarks(const QString& marksFile) {
    QList<OfflineMark> marks;
    if (!QFileInfo::exists(marksFile)) {
        return marks;
    }
    try {
        // Read-only, so that looking never creates or changes the drive's file.
        sqlite::Database db(marksFile, SQLITE_OPEN_READONLY, ErrorDomain::kJournal,
                            QStringLiteral("Offline-Markierungen"));
        // The drive may be writing at this moment; SQLite then retries for up to 2 seconds before
        // it reports the database as busy.
        sqlite3_busy_timeout(db.raw(), 2000);
        sqlite::Statement rows = db.prepare("SELECT identifier, path FROM marks ORDER BY path");
        while (rows.step()) {
            marks.append(OfflineMark{rows.text(0), rows.text(1)});
        }
    } catch (const Error& error) {
        // Failures to open, prepare or step all arrive here and leave as one EIO error that names
        // the file. Marks gathered before the failure are dropped, so a caller never takes a
        // partial list for the whole one.
        throw Error(ErrorDomain::kPosix, EIO,
                    QStringLiteral("Die Liste der offline verfügbaren Objekte (%1) ist nicht lesbar: %2")
                        .arg(marksFile, error.description()));
    }
    return marks;
}

void forgetOfflineState(const QString& driveDataDirectory) {
    const QString file = offlineMarksFile(driveDataDirectory);
    if (!QFileInfo::exists(file)) {
        return;
    }
    try {
        sqlite::Database db(file, SQLITE_OPEN_READONLY, ErrorDomain::kJournal,
                            QStringLiteral("Offline-Markierungen"));
        sqlite3_busy_timeout(db.raw(), 2000);
        // The copies must be read before the database is removed below, because their paths are
        // taken from it.
        sqlite::Statement rows = db.prepare("SELECT copy FROM copies");
        const QString contents =
            QFileInfo(driveDataDirectory + QStringLiteral("/contents")).absoluteFilePath();
        while (rows.step()) {
            // Only files in the drive's own folder of copies: the file is ours, but its paths are never
            // trusted to point anywhere else.
            const QFileInfo copy(rows.text(0));
            // absolutePath() is the folder holding the copy, so only direct children match:
            // contents/a is deleted, contents/sub/a is left alone.
            if (copy.absolutePath() == contents) {
                QFile::remove(copy.absoluteFilePath());
            }
        }
    } catch (const Error& error) {
        // The error stops here, so the database files below are removed even when the list of
        // copies could not be read.
        log::error("Offline-Kopien löschen: %s", qUtf8Printable(error.description()));
    }
    // The empty suffix stands for the database itself. SQLite's side files go with it, since a
    // leftover journal could otherwise be taken for part of a new database of the same name.
    for (const QString& suffix :
         {QString(), QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        QFile::remove(file + suffix);
    }
}

QJsonObject OfflineReport::toJson() const {
    return QJsonObject{{QStringLiteral("files"), files},
                       {QStringLiteral("bytes"), double(bytes)},
                       {QStringLiteral("loading"), loading},
                       {QStringLiteral("loadingBytes"), double(loadingBytes)}};
}

std::optional<OfflineReport> OfflineReport::fromJson(const QJsonObject& object) {
    const std::optional<qint64> files = detail::jsonCount(object.value(QLatin1String("files")));
    const std::optional<qint64> bytes = detail::jsonCount(object.value(QLatin1String("bytes")));
    const std::optional<qint64> loading = detail::jsonCount(object.value(QLatin1String("loading")));
    const std::optional<qint64> loadingBytes = detail::jsonCount(object.value(QLatin1String("loadingBytes")));
    // The two file counts are stored as int, so 2147483648 is refused instead of being cut down by
    // the casts below; the byte counts keep the full qint64.
    constexpr qint64 kMaxCount = std::numeric_limits<int>::max();
    if (!files || !bytes || !loading || !loadingBytes || *files > kMaxCount || *loading > kMaxCount) {
        return std::nullopt;
    }
    return OfflineReport{int(*files), *bytes, int(*loading), *loadingBytes};
}

}  // namespace kestrune::fp
