#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>
#include <optional>

namespace kestrune {

// Any thread, not shared. The one set of credentials the system works with. The application creates it at
// sign-in and the drive process reads it for its server operations (kept in memory by AccountCache until the
// store reports a change or the server refuses it); both share it through one item of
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
    // Deletes the stored record ("delete"); never throws, the outcome is not reported.
    static QCoro::Task<void> remove();
};

// The address the user typed, normalised to "https://host[:port][/path]"; nothing when it is not such an
// address (empty, plain http, upper-case scheme, no host).
std::optional<QString> normalizeServer(const QString& text);

// "kestrune-" + 12 lower-case hex digits derived from server and user name, case-insensitively; password and
// company do not take part.
QString domainIdentifier(const Account& account);

}  // namespace kestrune
