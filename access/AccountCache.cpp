#include "access/AccountCache.h"

#include "base/Mutex.h"
#include "platform/credentials/CredentialWatch.h"

#include <QObject>

namespace kestrune {

AccountCache& AccountCache::instance() {
    // Never destroyed: its bus connection may not be torn down after Qt's own at exit.
    static auto* cache = new AccountCache();
    return *cache;
}

AccountCache::AccountCache() : watch_(std::make_unique<credentials::CredentialWatch>()) {
    QObject::connect(watch_.get(), &credentials::CredentialWatch::changed, watch_.get(),
                     [this] { forget(); });
}

AccountCache::~AccountCache() = default;

QCoro::Task<std::optional<Account>> AccountCache::load() {
    assertMainThread();
    if (kept_) {
        std::optional<Account> kept = kept_;
        co_return kept;
    }
    const quint64 before = generation_;
    std::optional<Account> account = co_await Account::load();
    if (account && watch_->isWatching() && generation_ == before) {
        kept_ = account;
    }
    co_return account;
}

void AccountCache::refused(const Account& account) {
    if (kept_ && *kept_ == account) {
        forget();
    }
}

void AccountCache::forget() {
    kept_.reset();
    ++generation_;
}

}  // namespace kestrune
