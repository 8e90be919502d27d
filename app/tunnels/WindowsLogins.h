#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace kestrune::tunnels {

// Main-thread only. The Windows logins of tunnel targets: two network-password items per target host (NTLM
// and default authentication, protocol http, port 80) holding the account's password, labelled
// "<host> (Kestrune)", so that remote-desktop and file-share clients find the company login for the host.
class WindowsLogins {
public:
    // Deletes the target's items, then adds both anew (a changed password or name takes effect). A failed
    // add is logged with its status; the other item is still tried. Never throws.
    static QCoro::Task<void> save(TunnelTarget target, Account account);
    // Deletes every item of the target's host with this application's label; items of the host with another
    // label stay. Never throws.
    static QCoro::Task<void> remove(TunnelTarget target);

    static QString label(const TunnelTarget& target);
    // "Von Kestrune angelegt – Anmeldung an " + the target's label.
    static QString comment(const TunnelTarget& target);
};

}  // namespace kestrune::tunnels
