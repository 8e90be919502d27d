/*
 * Stores a target's login as two network-password items and deletes them again by host and label.
 * save() awaits remove() first, then one add per authentication type. Store failures end here:
 * those of an add are logged, those of a removal are dropped.
 */
#include "app/tunnels/WindowsLogins.h"

#include "app/tunnels/AddressPlan.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/credentials/NetworkPasswords.h"
#include "platform/log/Log.h"

namespace kestrune::tunnels {

// Half of the key that remove() matches on, so items saved under another wording would be left
// behind. Host "pc1" gives "pc1 (Kestrune)".
QString WindowsLogins::label(const TunnelTarget& target) {
    return target.host + QStringLiteral(" (Kestrune)");
}

QString WindowsLogins::comment(const TunnelTarget& target) {
    return QStringLiteral(u"Von Kestrune angelegt \u2013 Anmeldung an ") + targetLabel(target);
}

QCoro::Task<void> WindowsLogins::save(TunnelTarget target, Account account) {
    co_await remove(target);
    const QString user = windowsAccountName(target, account);
    for (const char* authtype : {"ntlm", "default"}) {
        credentials::NetworkPassword item{target.host,
                                          QStringLiteral("http"),
                                          80,
                                          QString::fromLatin1(authtype),
                                          user,
                                          target.domain.value_or(QString()),
                                          label(target),
                                          comment(target)};
        const QByteArray secret = account.password.toUtf8();
        // Still holds when add() throws, so an exception is logged below like a failed status.
        int status = credentials::status::kInternalComponent;
        try {
            status = co_await credentials::NetworkPasswords::add(item, secret);
        } catch (...) {
        }
        // A duplicate can occur because remove() swallows its failures and may leave an old item
        // in place; it is not logged.
        if (status != credentials::status::kSuccess && status != credentials::status::kDuplicateItem) {
            log::error("Windows-Anmeldung speichern: %d", status);
        }
    }
}

QCoro::Task<void> WindowsLogins::remove(TunnelTarget target) {
    try {
        co_await credentials::NetworkPasswords::remove(target.host, label(target));
    } catch (...) {
        // Nothing to delete or no store: the next save or sign-out tries again.
    }
}

}  // namespace kestrune::tunnels
