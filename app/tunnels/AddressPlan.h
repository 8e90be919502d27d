#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"

#include <QString>

namespace kestrune::tunnels {

// The fixed loopback address of a tunnel host: "127.77.<1…250>.<2…251>" from the 32-bit FNV-1a hash of the
// upper-cased host name's UTF-16 code units. Depends on the host name only, so it survives restarts.
QString loopbackAddress(const QString& host);

// The account name of a target's Windows login: its non-empty `login`; else, with a `domain` (even an empty
// one) and a user name without "@" and "\", domain + "\" + user name; else the user name.
QString windowsAccountName(const TunnelTarget& target, const Account& account);

// The text a target is shown and commented with: `shortcut`, else `description`, else `name`.
QString targetLabel(const TunnelTarget& target);

}  // namespace kestrune::tunnels
