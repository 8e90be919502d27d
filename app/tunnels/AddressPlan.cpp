/*
 * Derives a tunnel target's loopback address, Windows account name and label from the given
 * records alone, with no state or lookups, so equal input gives equal results.
 */
#include "app/tunnels/AddressPlan.h"

namespace kestrune::tunnels {

QString loopbackAddress(const QString& host) {
    quint32 hash = 0x811C9DC5u;
    // Upper-casing gives "srv01" and "SRV01" one address. The multiplication below relies on
    // wrapping at 32 bits.
    for (const QChar unit : host.toUpper()) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    // The ranges keep the last part clear of 0, 1 and 255. A hash of 0x12345678 gives 46 + 1 and
    // 146 + 2, hence 127.77.47.148.
    const quint32 third = ((hash >> 8) % 250) + 1;
    const quint32 fourth = (hash % 250) + 2;
    return QStringLiteral("127.77.%1.%2").arg(third).arg(fourth);
}

QString windowsAccountName(const TunnelTarget& target, const Account& account) {
    if (target.login && !target.login->isEmpty()) {
        return *target.login;
    }
    // A name with "@" or "\" already says where it belongs. Otherwise domain "FIRMA" and user
    // "anna" give "FIRMA\anna".
    if (target.domain && !account.username.contains(u'@') && !account.username.contains(u'\\')) {
        return *target.domain + u'\\' + account.username;
    }
    return account.username;
}

QString targetLabel(const TunnelTarget& target) {
    if (target.shortcut) {
        return *target.shortcut;
    }
    if (target.description) {
        return *target.description;
    }
    return target.name;
}

}  // namespace kestrune::tunnels
