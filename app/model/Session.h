#pragma once

#include "access/Account.h"
#include "app/model/AccountStore.h"
#include "app/model/AppState.h"
#include "app/model/DomainService.h"
#include "base/Error.h"
#include "base/SessionGuard.h"
#include "platform/loginitem/LoginItem.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

namespace kestrune {

// Runs a task of the model, absorbing whatever it throws (AppModel::spawn).
using TaskSpawner = std::function<void(std::function<QCoro::Task<void>()>)>;

// Main-thread only. Who is signed in and how the connection stands: the account, the state the tray shows,
// the account in the secret store, the account's drive domain and the start at login. The steps of signing
// in and out that concern the account itself live here; AppModel puts them together with the drive status,
// the health checks and the tunnels. Every assignment to an observable field emits its signal and
// `changed()`.
class Session : public QObject {
    Q_OBJECT
public:
    // `requestLogin` opens or brings forward the login window (may do nothing). All references must outlive
    // the session.
    Session(DomainService& domains, AccountStore& accounts, LoginItem loginItem, QString settingsFile,
            TaskSpawner spawn, std::function<void()> requestLogin, QObject* parent = nullptr);

    const std::optional<Account>& account() const { return account_; }
    const AppState& state() const { return state_; }
    void setState(AppState state);
    void setAccount(std::optional<Account> account);
    // Asks for the login window.
    void requestLogin();

    // Signing in and signing out each begin a new session; a step of an earlier sign-in or sign-out that
    // resumes afterwards finds its guard no longer current and leaves the rest to the newer one.
    SessionGuard beginSession() {
        ++epoch_;
        return guard();
    }
    SessionGuard guard() { return SessionGuard(this, &epoch_); }

    // account = the stored one, state = connected with it, signedOut without. Returns whether one is stored.
    QCoro::Task<bool> loadAccount();
    // The account in the secret store, read afresh.
    QCoro::Task<std::optional<Account>> storedAccount() { return accounts_.load(); }

    // Makes the account's domain the application's only one (replaceAll also replaces a domain of the same
    // identifier), then tells its drive that the error is resolved and to look for changes. A failure sets
    // the offline state with its description.
    QCoro::Task<void> registerDomain(Account account, bool replaceAll);
    // Tells the drive of `account`, if it runs, that its error is resolved (it reads the account again).
    void tellDriveErrorResolved(const Account& account);

    // Signing in, step one: the account the form's fields make. Throws the error the form shows when the
    // address is not one.
    static Account candidate(const QString& server, const QString& username, const QString& password);
    // Whether `candidate` is the signed-in user on the same server (the password may differ).
    bool isSignedInAs(const Account& candidate) const;
    // Signing in, step two: checks that a Kestrune server answers at the address and takes the credentials,
    // then stores the account (with the server's company). Throws the error the form shows; nothing of the
    // session changes.
    QCoro::Task<Account> verifyAndStore(Account candidate);

    // Signing out, the session's part: removes every domain (failures are passed over), deletes the stored
    // account, removes the start at login and clears the account. Returns why the stored account could not
    // be deleted, if it could not (then it is still there). Stops after the step at which `signingOut` no
    // longer holds: the account stored and the domain registered since are a newer sign-in's.
    QCoro::Task<std::optional<Error>> removeAccount(SessionGuard signingOut);
    // Signing out, the last step: shows signedOut and asks for the login window. With `removal` (from
    // removeAccount) the state carries a warning that the next start signs in again, and that text is thrown.
    void finishSignOut(const std::optional<Error>& removal);

    // Starting at login: on unless switched off; the autostart entry exists only while signed in with it on.
    bool autostartEnabled() const;
    // Stores the choice and adds or removes the entry at once. Throws Error when the entry cannot be
    // written; the choice is stored either way.
    void setAutostartEnabled(bool on);
    // Adds the autostart entry after a sign-in when it is wanted; a failure is passed over.
    void registerLoginItem();

Q_SIGNALS:
    void accountChanged();
    void stateChanged();
    void settingsChanged();
    void changed();

private:
    DomainService& domains_;
    AccountStore& accounts_;
    LoginItem loginItem_;
    QString settingsFile_;
    TaskSpawner spawn_;
    std::function<void()> requestLogin_;
    std::optional<Account> account_;
    AppState state_ = AppState::signedOut();
    quint64 epoch_ = 0;  // moved on by beginSession()
};

// The value of a switch in the settings file (`file` empty: the fallback).
bool readSetting(const QString& file, const char* key, bool fallback);
void writeSetting(const QString& file, const char* key, bool on);

}  // namespace kestrune
