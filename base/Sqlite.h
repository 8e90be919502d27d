#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <exception>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

// The one way this project talks to SQLite. Its error policy: every failure (opening, preparing, stepping,
// a busy or full database, a broken constraint) is thrown as an Error of the owner's domain, with SQLite's
// result code and message; a transaction whose body or COMMIT fails is rolled back before the error passes
// on.
namespace kestrune::sqlite {

class Database;

// Any thread, not shared: used under its owner's lock. One prepared statement, finalized when it goes (unless
// it belongs to its database's cache).
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          stmt_(std::exchange(other.stmt_, nullptr)),
          owned_(other.owned_) {}
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const QString& text);
    void bind(int index, const QByteArray& blob);
    void bind(int index, qint64 value);
    void bind(int index, double value);
    void bindNull(int index);

    // The next row (true) or the end (false); throws Error on any other result.
    bool step();
    // Ready to run again, bindings cleared.
    void reset();

    QString text(int column) const;
    QByteArray blob(int column) const;
    QByteArrayView bytes(int column) const;  // valid until the next step
    qint64 integer(int column) const;
    double real(int column) const;
    bool isNull(int column) const;
    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Database;
    const Database* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = true;
};

// Any thread, not shared: used under its owner's lock. One connection. Errors carry `domain` and read
// "<context>: <what> (<SQLite's message>)".
class Database {
public:
    // Opens `path` with sqlite3_open_v2's `flags`; throws Error (code: SQLite's result) when it cannot.
    Database(const QString& path, int flags, ErrorDomain domain, QString context);
    // Finalizes the cached statements, then closes (a close with statements still prepared would fail and
    // leave the connection open).
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const char* sql);
    Statement prepare(const char* sql) const;
    // A statement prepared once per text and kept (reset before it is handed out again): preparing costs
    // more than running the small statements a reconciliation repeats per entry.
    Statement& cached(const char* sql);

    // BEGIN IMMEDIATE, body, COMMIT; a body or COMMIT that fails rolls back and passes the error on.
    template <class Body>
    decltype(auto) transaction(Body&& body) {
        exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                exec("COMMIT");
            } else {
                decltype(auto) result = body();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    Error error(const char* what) const;
    Error error(const char* what, int code) const;
    sqlite3* raw() const { return db_; }

private:
    void rollback() noexcept;

    sqlite3* db_ = nullptr;
    ErrorDomain domain_;
    QString context_;
    QHash<QByteArray, Statement*> cached_;
};

}  // namespace kestrune::sqlite
