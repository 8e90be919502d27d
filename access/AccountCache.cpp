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

AccountCache::AccountCache() {
    setAccountStaleHandler([this](const Account* refused) {
        if (refused) {
            this->refused(*refused);
        } else {
            forget();
        }
    });
}

AccountCache::~AccountCache() {
    setAccountStaleHandler({});
}

QCoro::Task<std::optional<Account>> AccountCache::load() {
    assertMainThread();
    if (kept_) {
        std::optional<Account> kept = kept_;
        co_return kept;
    }
    const quint64 before = generation_;
    const bool watching = watch_ && watch_->isWatching();
    std::optional<Account> account = co_await Account::load();
    if (account && !watch_) {
        // Only now that the store has answered: subscribing on a bus that never answers would block. What was
        // just read may predate the subscription, so it is not kept; the next load's read is.
        watch_ = std::make_unique<credentials::CredentialWatch>();
        QObject::connect(watch_.get(), &credentials::CredentialWatch::changed, watch_.get(),
                         [this] { forget(); });
    } else if (account && watching && generation_ == before) {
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
