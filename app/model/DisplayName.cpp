/*
 * Derives the name and domain of an account's drive from its company or server.
 */
#include "DisplayName.h"

#include <QUrl>

namespace kestrune {

QString displayName(const Account& account) {
    if (account.company && !account.company->isEmpty()) {
        return *account.company;
    }
    // A bare host name parses as a path without a host, so it is returned as typed.
    const QUrl url(account.server, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) {
        return url.host();
    }
    return account.server;
}

fp::Domain domainOf(const Account& account) {
    return fp::Domain{domainIdentifier(account), displayName(account)};
}

}  // namespace kestrune
