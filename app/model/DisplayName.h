#pragma once

#include "access/Account.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

namespace kestrune {

// The name of an account's drive and of the connection in the tray menu: the company when present and not
// empty, else the server's host, else the server text as it is.
QString displayName(const Account& account);

// The account's file-provider domain, built afresh whenever it is needed.
fp::Domain domainOf(const Account& account);

}  // namespace kestrune
