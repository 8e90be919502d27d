#include "platform/fileprovider/protocol/UnsentEditsJournal.h"

#include "base/Error.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sqlite3.h>

#include <memory>

namespace kestrune::fp {

QString unsentEditsJournalPath(const QString& domainIdentifier) {
    return domainDataDirectory(domainIdentifier) + QStringLiteral("/drive/unsent-edits.sqlite");
}

QJsonObject readUnsentEditsJournal(const QString& journalPath) {
    QJsonArray files;
    qint64 bytes = 0;
    if (QFileInfo::exists(journalPath)) {
        sqlite3* raw = nullptr;
        // Read-only, so that looking never creates or changes the drive's journal.
        const int opened =
            sqlite3_open_v2(QFile::encodeName(journalPath).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
        const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
        const auto unreadable = [&] {
            return Error(QString::fromLatin1(ErrorDomain::kPosix), EIO,
                         QStringLiteral("Die Liste der ungesendeten Änderungen (%1) ist nicht lesbar: %2")
                             .arg(journalPath, QString::fromUtf8(db ? sqlite3_errmsg(db.get()) : "")));
        };
        if (opened != SQLITE_OK) {
            throw unreadable();
        }
        sqlite3_busy_timeout(db.get(), 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db.get(), "SELECT name, size FROM edits ORDER BY key", -1, &statement,
                               nullptr) != SQLITE_OK) {
            throw unreadable();
        }
        const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> rows(statement, &sqlite3_finalize);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
            const qint64 size = sqlite3_column_int64(rows.get(), 1);
            bytes += size;
            files.append(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(name ? name : "")},
                                     {QStringLiteral("size"), double(size)},
                                     {QStringLiteral("sent"), 0.0},
                                     {QStringLiteral("uploading"), false},
                                     {QStringLiteral("lastError"), QString()}});
        }
        if (step != SQLITE_DONE) {
            throw unreadable();
        }
    }
    return QJsonObject{{QStringLiteral("pendingUploads"), int(files.size())},
                       {QStringLiteral("bytesLeft"), double(bytes)},
                       {QStringLiteral("files"), files}};
}

}  // namespace kestrune::fp
