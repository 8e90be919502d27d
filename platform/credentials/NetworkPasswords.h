#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

namespace kestrune::credentials {

// Any thread, not shared. A login for a network server, stored with the desktop's network-password schema
// ("org.gnome.keyring.NetworkPassword") so that programs looking logins up by server find it.
struct NetworkPassword {
    QString server;
    QString protocol;  // e.g. "http"
    int port = 0;
    QString authtype;  // e.g. "ntlm", "default"
    QString user;
    QString domain;  // left out when empty
    QString label;
    QString comment;  // kept as an attribute beside the schema's own
};

// Main-thread only (callers await on the Qt thread; each call runs on a worker with the store's time-out).
// Network-password items in the user's default Secret Service collection. Items there are readable by the
// user's other programs without a prompt while the collection is unlocked.
class NetworkPasswords {
public:
    // Adds the item; an item with the same attributes is replaced. Answers a status of CredentialStore.h.
    static QCoro::Task<int> add(NetworkPassword item, QByteArray secret);
    // Deletes every network-password item of `server` whose label is `label` (others of the server stay).
    // Answers kSuccess when at least one was deleted, kItemNotFound when none matched, or the failure.
    static QCoro::Task<int> remove(QString server, QString label);
};

}  // namespace kestrune::credentials
