#include "platform/fileprovider/protocol/UnsentEditsJournal.h"

#include "base/Error.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sqlite3.h>

namespace kestrune::fp {

QString unsentEditsJournalPath(const QString& domainIdentifier) {
    return domainDataDirectory(domainIdentifier) + QStringLiteral("/drive/unsent-edits.sqlite");
}

QJsonObject readUnsentEditsJournal(const QString& journalPath) {
    QJsonArray files;
    qint64 bytes = 0;
    if (QFileInfo::exists(journalPath)) {
        const auto unreadable = [&](sqlite3* db) {
            return Error(QString::fromLatin1(ErrorDomain::kPosix), EIO,
                         QStringLiteral("Die Liste der ungesendeten Änderungen (%1) ist nicht lesbar: %2")
                             .arg(journalPath, QString::fromUtf8(db ? sqlite3_errmsg(db) : "")));
        };
        sqlite3* db = nullptr;
        // Read-only, so that looking never creates or changes the drive's journal.
        if (sqlite3_open_v2(QFile::encodeName(journalPath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK) {
            const Error error = unreadable(db);
            sqlite3_close(db);
            throw error;
        }
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name, size FROM edits ORDER BY key", -1, &rows, nullptr) !=
            SQLITE_OK) {
            const Error error = unreadable(db);
            sqlite3_close(db);
            throw error;
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
            const qint64 size = sqlite3_column_int64(rows, 1);
            bytes += size;
            files.append(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(name ? name : "")},
                                     {QStringLiteral("size"), double(size)},
                                     {QStringLiteral("sent"), 0.0},
                                     {QStringLiteral("uploading"), false},
                                     {QStringLiteral("lastError"), QString()}});
        }
        sqlite3_finalize(rows);
        if (step != SQLITE_DONE) {
            const Error error = unreadable(db);
            sqlite3_close(db);
            throw error;
        }
        sqlite3_close(db);
    }
    return QJsonObject{{QStringLiteral("pendingUploads"), int(files.size())},
                       {QStringLiteral("bytesLeft"), double(bytes)},
                       {QStringLiteral("files"), files}};
}

}  // namespace kestrune::fp
