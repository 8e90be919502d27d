#include "platform/fileprovider/protocol/UnsentEditsJournal.h"

#include "base/Error.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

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

QJsonObject readUnsentEditsJournal(const QString& journalPath) {
    QJsonArray files;
    qint64 bytes = 0;
    if (QFileInfo::exists(journalPath)) {
        try {
            // Read-only, so that looking never creates or changes the drive's journal.
            sqlite::Database db(journalPath, SQLITE_OPEN_READONLY, QString::fromLatin1(ErrorDomain::kPosix),
                                QStringLiteral("Journal"));
            sqlite3_busy_timeout(db.raw(), 2000);
            sqlite::Statement rows = db.prepare("SELECT name, size FROM edits ORDER BY key");
            while (rows.step()) {
                const qint64 size = rows.integer(1);
                bytes += size;
                files.append(QJsonObject{{QStringLiteral("name"), rows.text(0)},
                                         {QStringLiteral("size"), double(size)},
                                         {QStringLiteral("sent"), 0.0},
                                         {QStringLiteral("uploading"), false},
                                         {QStringLiteral("lastError"), QString()}});
            }
        } catch (const Error& error) {
            throw Error(QString::fromLatin1(ErrorDomain::kPosix), EIO,
                        QStringLiteral("Die Liste der ungesendeten Änderungen (%1) ist nicht lesbar: %2")
                            .arg(journalPath, error.description()));
        }
    }
    return QJsonObject{{QStringLiteral("pendingUploads"), int(files.size())},
                       {QStringLiteral("bytesLeft"), double(bytes)},
                       {QStringLiteral("files"), files}};
}

}  // namespace kestrune::fp
