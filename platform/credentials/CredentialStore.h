#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>

namespace kestrune::credentials {

// Status numbers of the credential store. Where the platform keychain defines a code for the same outcome,
// its number is used, so that logs and error texts read the same on every platform.
namespace status {
inline constexpr int kSuccess = 0;
inline constexpr int kUserCanceled = -128;             // an unlock prompt was dismissed
inline constexpr int kInternalComponent = -2070;       // any other failure of the store
inline constexpr int kNotAvailable = -25291;           // no Secret Service reachable on the session bus
inline constexpr int kAuthFailed = -25293;             // unlocking failed
inline constexpr int kDuplicateItem = -25299;          // the item exists already
inline constexpr int kItemNotFound = -25300;           // no item matches the key
inline constexpr int kInteractionNotAllowed = -25308;  // locked, or no answer within the time-out
}  // namespace status

// Any thread, not shared. The key of a generic-password item.
struct ItemKey {
    QString service;
    QString account;
    QString accessGroup;
};

// Any thread, not shared.
struct ReadResult {
    int status = status::kItemNotFound;
    QByteArray data;  // the secret, only with kSuccess
};

// Main-thread only (callers await on the Qt thread; each call runs on a worker). Generic-password items in
// the user's Secret Service (libsecret), keyed by the attributes service, account and accessGroup. Every call
// gives up after `kTimeout` so that a hung or prompting keyring cannot freeze its caller; nothing is ever
// written anywhere else.
class CredentialStore {
public:
    static constexpr std::chrono::milliseconds kTimeout{5000};

    static QCoro::Task<ReadResult> read(ItemKey key);
    // Replaces the secret of the existing item (label and other properties stay); kItemNotFound when none.
    static QCoro::Task<int> update(ItemKey key, QByteArray secret);
    // Creates the item with `label` in the default collection.
    static QCoro::Task<int> add(ItemKey key, QByteArray secret, QString label);
    // Deletes every item of the key; kSuccess also when there was none.
    static QCoro::Task<int> remove(ItemKey key);
};

}  // namespace kestrune::credentials
