#pragma once

#include "access/Account.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace kestrune {

namespace credentials {
class CredentialWatch;
}

// Main-thread only. The stored account of this process, read from the secret store once and kept in memory
// instead of being read for every server operation (a read is a dozen and a half bus messages). What is kept
// is dropped when the secret store reports a change of any of its items, when this process saves or removes
// the account, and when the server refuses it (`refused`, after a 401; both reach it through the
// account's stale handler, which the cache installs when it is made), so a new password or a sign-out
// applies to the next operation as before. The store is watched from its first successful read on (only a
// store that answers shows the bus does); without change reports nothing is kept and every load reads the
// store. Absence is never kept: an account stored later is found by the next load.
class AccountCache {
public:
    // The one cache of the process.
    static AccountCache& instance();

    // The account as Account::load() would return it.
    QCoro::Task<std::optional<Account>> load();
    // The server refused `account` (401): the next load reads the store again.
    void refused(const Account& account);
    // Drops what is kept.
    void forget();

    AccountCache(const AccountCache&) = delete;
    AccountCache& operator=(const AccountCache&) = delete;

private:
    AccountCache();
    ~AccountCache();

    std::unique_ptr<credentials::CredentialWatch> watch_;
    std::optional<Account> kept_;
    // Counts forgets, so that a read still in flight when the store changed does not keep what it read.
    quint64 generation_ = 0;
};

}  // namespace kestrune
