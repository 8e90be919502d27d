/*
 * Builds the path of a drive's journal from its domain and sums up the unsent edits found there.
 * The path helpers only join strings and touch no file; the reader opens the database, adds up its
 * rows and closes it before it returns.
 */
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"

#include "base/Error.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

#include <QFile>
#include <QFileInfo>

#include "base/Sqlite.h"

#include <sqlite3.h>

#include <memory>

namespace kestrune::fp {

QString driveDataDirectory(const QString& domainIdentifier) {
    return domainDataDirectory(domainIdentifier) + QStringLiteral("/drive");
}

QString unsentEditsJournalFile(const QString& driveDataDirectory) {
    return driveDataDirectory + QStringLiteral("/unsent-edits.sqlite");
}

QString unsentEditsJournalPath(const QString& domainIdentifier) {
    return unsentEditsJournalFile(driveDataDirectory(domainIdentifier));
}

SyncReport readUnsentEditsJournal(const QString& journalPath) {
    SyncReport report;
    if (QFileInfo::exists(journalPath)) {
        try {
            // Read-only, so that looking never creates or changes the drive's journal.
            sqlite::Database db(journalPath, SQLITE_OPEN_READONLY, ErrorDomain::kJournal,
                                QStringLiteral("Journal"));
            // A lock held by another connection is waited on for up to 2 seconds before the read
            // fails.
            sqlite3_busy_timeout(db.raw(), 2000);
            sqlite::Statement rows = db.prepare("SELECT name, size FROM edits ORDER BY key");
            while (rows.step()) {
                SyncReport::File file;
                file.name = rows.text(0);
                file.size = rows.integer(1);
                // Two edits of 100 and 250 bytes give bytesLeft 350 and, below, pendingUploads 2.
                report.bytesLeft += file.size;
                report.files.append(file);
            }
        } catch (const Error& error) {
            // Rethrown with the journal's path; an empty report instead would look like nothing
            // left to send.
            throw Error(ErrorDomain::kPosix, EIO,
                        QStringLiteral("Die Liste der ungesendeten Änderungen (%1) ist nicht lesbar: %2")
                            .arg(journalPath, error.description()));
        }
    }
    report.pendingUploads = int(report.files.size());
    return report;
}

}  // namespace kestrune::fp
