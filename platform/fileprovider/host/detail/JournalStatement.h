#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

// The journal of unsent changes in SQLite: its error and one statement type, for the files that share it.
namespace kestrune::fp::host::detail {

inline constexpr auto kJournalDomain = "de.halvorn-it.Kestrune.Journal";

inline Error journalError(sqlite3* db, const char* what) {
    const QString detail = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString();
    return Error(QString::fromLatin1(kJournalDomain), 1,
                 QStringLiteral("Journal der ungesendeten Änderungen: %1 (%2)")
                     .arg(QString::fromLatin1(what), detail));
}

// Any thread, not shared. One prepared statement, finalized on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw journalError(db, "Abfrage");
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, const QByteArray& blob) {
        sqlite3_bind_blob(stmt_, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, qint64 value) { sqlite3_bind_int64(stmt_, index, value); }
    void bindNull(int index) { sqlite3_bind_null(stmt_, index); }

    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            throw journalError(db_, "Schreiben");
        }
        return false;
    }
    QString text(int column) const {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column)),
                                 sqlite3_column_bytes(stmt_, column));
    }
    QByteArray blob(int column) const {
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt_, column)),
                          sqlite3_column_bytes(stmt_, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kestrune::fp::host::detail
