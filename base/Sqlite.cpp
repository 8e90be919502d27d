/*
 * Wraps SQLite's C interface so that a result code other than success, a row or the end leaves as
 * an Error carrying the connection's message. A statement gets its connection from prepare() or
 * cached(), takes its bindings, is stepped row by row and read by column, and needs reset() before
 * another run. It points back at its Database to build errors, so the Database must outlive it.
 * The bind calls and reset() drop SQLite's result code.
 */
#include "base/Sqlite.h"

#include <QFile>

#include <sqlite3.h>

#include <cstring>
#include <memory>

namespace kestrune::sqlite {

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (owned_) {
            sqlite3_finalize(stmt_);
        }
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        // The source keeps its flag but holds a null statement now, and finalizing null does
        // nothing.
        owned_ = other.owned_;
    }
    return *this;
}

Statement::~Statement() {
    if (owned_) {
        sqlite3_finalize(stmt_);
    }
}

void Statement::bind(int index, const QString& text) {
    // Text, not a blob: the columns compare and collate as text.
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because utf8 is gone when this returns. The
    // length counts bytes: "ä" passes 2.
    sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int index, const QByteArray& blob) {
    sqlite3_bind_blob(stmt_, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int index, qint64 value) {
    sqlite3_bind_int64(stmt_, index, value);
}

void Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
}

void Statement::bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The statement is reset so that it holds no read of the database while the error travels.
    const Error failure = db_->error("Schreiben oder Lesen", rc);
    // The error was built first because its message belongs to the connection, and a later call
    // may replace it.
    sqlite3_reset(stmt_);
    throw failure;
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

QString Statement::text(int column) const {
    const QByteArrayView view = bytes(column);
    return QString::fromUtf8(view.data(), view.size());
}

QByteArray Statement::blob(int column) const {
    return QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt_, column)),
                      sqlite3_column_bytes(stmt_, column));
}

QByteArrayView Statement::bytes(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length is asked for after the text, since fetching the text may convert the value to
    // UTF-8 and change its size. NULL gives an empty view.
    return text ? QByteArrayView(text, sqlite3_column_bytes(stmt_, column)) : QByteArrayView();
}

qint64 Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Database::Database(const QString& path, int flags, ErrorDomain domain, QString context)
    : domain_(domain), context_(std::move(context)) {
    const QByteArray file = QFile::encodeName(path);
    const int rc = sqlite3_open_v2(file.constData(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const Error failure = error("Öffnen", rc);
        // A failed open can still leave a handle, and the destructor does not run when the
        // constructor throws.
        sqlite3_close(db_);
        db_ = nullptr;
        throw failure;
    }
}

Database::~Database() {
    for (Statement* statement : std::as_const(cached_)) {
        delete statement;
    }
    cached_.clear();
    sqlite3_close(db_);
}

void Database::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        throw error("Ausführen", rc);
    }
}

Statement Database::prepare(const char* sql) const {
    Statement statement;
    statement.db_ = this;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement.stmt_, nullptr);
    if (rc != SQLITE_OK) {
        throw error("Vorbereiten", rc);
    }
    return statement;
}

Statement& Database::cached(const char* sql) {
    // The key borrows the caller's bytes and is stored that way, so sql must stay in memory as
    // long as the cache, as a string literal does.
    const QByteArray key = QByteArray::fromRawData(sql, qsizetype(std::strlen(sql)));
    if (Statement* found = cached_.value(key)) {
        // Equal text yields the same object, so asking again while its rows are being read
        // restarts that reading.
        found->reset();
        return *found;
    }
    auto statement = std::make_unique<Statement>();
    statement->db_ = this;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement->stmt_, nullptr);
    if (rc != SQLITE_OK) {
        throw error("Vorbereiten", rc);
    }
    Statement* kept = statement.release();
    cached_.insert(key, kept);
    return *kept;
}

void Database::rollback() noexcept {
    // After some errors (a full disk, I/O) SQLite has rolled back already; then there is nothing to do.
    if (sqlite3_get_autocommit(db_) == 0) {
        // The result is ignored so that the error that caused the rollback is the one passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

Error Database::error(const char* what) const {
    // The extended code is finer than the primary one: a UNIQUE violation is 2067, whose low byte
    // is 19, SQLITE_CONSTRAINT.
    return error(what, db_ ? sqlite3_extended_errcode(db_) : SQLITE_ERROR);
}

Error Database::error(const char* what, int code) const {
    const QString message = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    // All three arguments are filled in at once, so a "%1" inside SQLite's message stays as it is.
    return Error(domain_, code,
                 QStringLiteral("%1: %2 (%3)").arg(context_, QString::fromUtf8(what), message));
}

}  // namespace kestrune::sqlite
