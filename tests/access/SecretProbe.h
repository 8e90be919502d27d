#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kestrune::test {

// Main-thread only. Looks at the account item in the Secret Service directly, bypassing the code under test.
struct StoredItem {
    QString label;
    QByteArray secret;
    QString accessGroup;
};

// Every item with the account's key (service "de.halvorn-it.KestruneMac.account", account "default"),
// whatever its schema name or access group.
QList<StoredItem> accountItems();
// Renames every such item, as a user could in a keyring manager.
void relabelAccountItems(const QString& label);

}  // namespace kestrune::test
