#pragma once

#include "access/Account.h"

#include <QCoro/QCoroTask>
#include <optional>

namespace kestrune {

// Main-thread only. Where the model keeps the signed-in account: the user's secret store (Account::load,
// save, remove), behind one seam so that a build for another store changes only this class.
class AccountStore {
public:
    virtual ~AccountStore() = default;
    virtual QCoro::Task<std::optional<Account>> load() { return Account::load(); }
    virtual QCoro::Task<void> save(Account account) { return Account::save(std::move(account)); }
    virtual QCoro::Task<void> remove() { return Account::remove(); }

    // The secret store itself.
    static AccountStore& secretStore();
};

inline AccountStore& AccountStore::secretStore() {
    static AccountStore store;
    return store;
}

}  // namespace kestrune
