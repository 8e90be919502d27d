/*
 * Keeps the sign-in record in the user's secret store and derives values from it. The record
 * travels as JSON: saving serialises it and writes it under one fixed key, loading reads that key
 * and parses the bytes strictly. Saving and removing also tell the one installed handler that
 * copies in memory may be out of date. Two plain functions turn typed text into a server address
 * and an account into a stable identifier.
 */
#include "access/Account.h"

#include "base/BuildSettings.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/log/Log.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace kestrune {

namespace {

using credentials::CredentialStore;
namespace status = credentials::status;

// Linux has no per-process entitlements that could name further access groups, so every process uses the
// fixed shared group of the maker's team. Resolved once, safely under concurrent first use.
const QString& sharedAccessGroup() {
    static const QString group =
        BuildSettings::defaults().teamIdentifier + QStringLiteral(".de.halvorn-it.KestruneMac.shared");
    return group;
}

// Reading, updating, adding and removing all use this key; with any part changed, a record stored
// earlier would no longer be found.
credentials::ItemKey accountKey() {
    return {QStringLiteral("de.halvorn-it.KestruneMac.account"), QStringLiteral("default"),
            sharedAccessGroup()};
}

// A missing or null field gives nothing and leaves `ok` alone; a value of another type clears it.
// `ok` is never set to true here, so one flag can collect the outcome of several calls.
std::optional<QString> stringField(const QJsonObject& object, QLatin1String key, bool* ok) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    if (!value.isString()) {
        *ok = false;
        return std::nullopt;
    }
    return value.toString();
}

AccountStaleHandler& staleHandler() {
    static AccountStaleHandler handler;
    return handler;
}

}  // namespace

void setAccountStaleHandler(AccountStaleHandler handler) {
    assertMainThread();
    staleHandler() = std::move(handler);
}

void accountMayBeStale(const Account* refused) {
    // save() and remove() call this after their awaits, so they too must be resumed on the main
    // thread.
    assertMainThread();
    if (const AccountStaleHandler& handler = staleHandler()) {
        handler(refused);
    }
}

QByteArray Account::toJson() const {
    QJsonObject object{{QStringLiteral("server"), server},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("password"), password}};
    // An empty company is still written, so it reads back as empty and not as absent.
    if (company) {
        object.insert(QStringLiteral("company"), *company);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Account> Account::fromJson(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    bool ok = true;
    auto server = stringField(object, QLatin1String("server"), &ok);
    auto username = stringField(object, QLatin1String("username"), &ok);
    auto password = stringField(object, QLatin1String("password"), &ok);
    auto company = stringField(object, QLatin1String("company"), &ok);
    // Company may be absent, but a company of the wrong type clears `ok` and rejects the whole
    // record.
    if (!ok || !server || !username || !password) {
        return std::nullopt;
    }
    return Account{*server, *username, *password, company};
}

QCoro::Task<std::optional<Account>> Account::load() {
    const credentials::ReadResult result = co_await CredentialStore::read(accountKey());
    if (result.status == status::kItemNotFound) {
        co_return std::nullopt;
    }
    if (result.status != status::kSuccess) {
        log::error("Schlüsselbund lesen: %d", result.status);
        co_return std::nullopt;
    }
    co_return fromJson(result.data);
}

QCoro::Task<void> Account::save(Account account) {
    const QByteArray json = account.toJson();
    // Update comes first and add follows only when there is no item yet, so an existing record is
    // replaced in place; any other failure goes straight to the check below.
    int result = co_await CredentialStore::update(accountKey(), json);
    if (result == status::kItemNotFound) {
        result = co_await CredentialStore::add(accountKey(), json, QStringLiteral("Kestrune"));
    }
    // Whatever this process kept is stale now, also when the save failed half way.
    accountMayBeStale(nullptr);
    if (result != status::kSuccess) {
        throw Error(ErrorDomain::kOSStatus, result,
                    QStringLiteral("Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden (%1).")
                        .arg(result));
    }
}

QCoro::Task<void> Account::remove() {
    const int result = co_await CredentialStore::remove(accountKey());
    // Told before the status is checked, so the throw below cannot skip it.
    accountMayBeStale(nullptr);
    if (result != status::kSuccess && result != status::kItemNotFound) {
        throw Error(ErrorDomain::kOSStatus, result,
                    QStringLiteral("Zugangsdaten konnten nicht aus dem Schlüsselbund gelöscht werden (%1).")
                        .arg(result));
    }
}

std::optional<QString> normalizeServer(const QString& text) {
    QString value = text.trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    const QString lower = value.toLower();
    if (!lower.startsWith(QLatin1String("http://")) && !lower.startsWith(QLatin1String("https://"))) {
        value.prepend(QLatin1String("https://"));
    }
    // Slashes go first, or the suffix test would miss "host/webdav/". That input becomes
    // "host/webdav" and then, less the 7 characters of the suffix, "host".
    while (value.endsWith(QLatin1Char('/'))) {
        value.chop(1);
    }
    if (value.toLower().endsWith(QLatin1String("/webdav"))) {
        value.chop(7);
    }
    // The scheme is checked as written: QUrl would lower-case an "HTTPS" that the address must not have.
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || !value.startsWith(QLatin1String("https://")) || url.host().isEmpty()) {
        return std::nullopt;
    }
    return value;
}

QString domainIdentifier(const Account& account) {
    // The separator keeps server "ab" with user "c" apart from server "a" with user "bc".
    const QString text = account.server.toLower() + QLatin1Char('|') + account.username.toLower();
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    // Six bytes of the digest make the 12 hex digits. Any change to the text or the cut gives
    // existing accounts a different identifier.
    return QStringLiteral("kestrune-") + QString::fromLatin1(digest.left(6).toHex());
}

}  // namespace kestrune
