#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

namespace kestrune {

// Any thread, not shared. The one set of credentials the system works with. The application creates it at
// sign-in and the drive process reads it for its server operations (a process may keep a copy in memory,
// see `setAccountStaleHandler`); both share it through one item of
// the user's secret store (service "de.halvorn-it.KestruneMac.account", account "default", the shared access
// group), whose secret is the JSON form of this record and nothing else.
struct Account {
    QString server;  // "https://" + host [+ ":" port] [+ base path], no trailing "/" or "/webdav"
    QString username;
    QString password;
    std::optional<QString> company;  // the server's licensedTo; absent and empty are different values

    friend bool operator==(const Account& a, const Account& b) = default;

    // {"server","username","password"[,"company"]}; "company" only when present.
    QByteArray toJson() const;
    // Nothing when the bytes are not such an object or a required key is missing or not a string.
    static std::optional<Account> fromJson(const QByteArray& json);

    // The stored record, or nothing (no item, unreadable item, undecodable JSON). Never throws; secret-store
    // failures other than a missing item are logged as "Schlüsselbund lesen: %d".
    static QCoro::Task<std::optional<Account>> load();
    // Replaces the stored record, creating the item on first use. Throws Error(OSStatus, status,
    // "Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden (<status>).").
    static QCoro::Task<void> save(Account account);
    // Deletes the stored record; a missing one is no failure. Throws Error(OSStatus, status,
    // "Zugangsdaten konnten nicht aus dem Schlüsselbund gelöscht werden (<status>).") otherwise: the record
    // is still there, and the next start would sign in with it.
    static QCoro::Task<void> remove();
};

// Told, on the main thread, whenever a copy of the stored account kept in memory may be out of date: this
// process saved or removed the record (`refused` is null), or the server answered 401 to a request made with
// `*refused`. One per process, installed by whoever keeps such a copy (the drive's account cache); without
// one nothing is told. Passing an empty function removes it.
using AccountStaleHandler = std::function<void(const Account* refused)>;
void setAccountStaleHandler(AccountStaleHandler handler);
// Calls the installed handler, if any.
void accountMayBeStale(const Account* refused);

// The address the user typed, normalised to "https://host[:port][/path]"; nothing when it is not such an
// address (empty, plain http, upper-case scheme, no host).
std::optional<QString> normalizeServer(const QString& text);

// "kestrune-" + 12 lower-case hex digits derived from server and user name, case-insensitively; password and
// company do not take part.
QString domainIdentifier(const Account& account);

}  // namespace kestrune
