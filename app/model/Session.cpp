#include "app/model/Session.h"

#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "app/model/DisplayName.h"
#include "app/model/LoginError.h"
#include "platform/log/Log.h"

#include <QNetworkReply>
#include <QSettings>

namespace kestrune {
namespace {

constexpr auto kAutostartKey = "autostart";

const QString kRegistrationFailedPrefix = QStringLiteral("Finder-Einbindung fehlgeschlagen: ");
const QString kAccountNotRemovedPrefix = QStringLiteral("Abgemeldet, aber: ");
const QString kAccountNotRemovedSuffix = QStringLiteral(
    " Beim nächsten Start meldet Kestrune sich damit wieder an; bitte den Eintrag "
    "»Kestrune« im Schlüsselbund löschen oder erneut abmelden.");

Error caughtError() {
    return currentExceptionAsError(std::current_exception());
}

// Tells the drive that its account problem is solved; nothing waits for the answer, a failure is logged.
QCoro::Task<void> tellErrorResolved(DomainActions& actions) {
    try {
        co_await actions.signalErrorResolved();
    } catch (...) {
        log::error("signalErrorResolved: %s", qUtf8Printable(caughtError().description()));
    }
}

// Spaces and tabs only: a line break typed into the field is part of the name.
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

}  // namespace

bool readSetting(const QString& file, const char* key, bool fallback) {
    if (file.isEmpty()) {
        return fallback;
    }
    return QSettings(file, QSettings::IniFormat).value(QLatin1String(key), fallback).toBool();
}

void writeSetting(const QString& file, const char* key, bool on) {
    if (file.isEmpty()) {
        return;
    }
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(QLatin1String(key), on);
    settings.sync();
}

Session::Session(DomainService& domains, AccountStore& accounts, LoginItem loginItem, QString settingsFile,
                 TaskSpawner spawn, std::function<void()> requestLogin, QObject* parent)
    : QObject(parent),
      domains_(domains),
      accounts_(accounts),
      loginItem_(std::move(loginItem)),
      settingsFile_(std::move(settingsFile)),
      spawn_(std::move(spawn)),
      requestLogin_(std::move(requestLogin)) {}

void Session::setAccount(std::optional<Account> account) {
    account_ = std::move(account);
    Q_EMIT accountChanged();
    Q_EMIT changed();
}

void Session::setState(AppState state) {
    state_ = std::move(state);
    Q_EMIT stateChanged();
    Q_EMIT changed();
}

void Session::requestLogin() {
    if (requestLogin_) {
        requestLogin_();
    }
}

QCoro::Task<bool> Session::loadAccount() {
    std::optional<Account> stored = co_await accounts_.load();
    setAccount(stored);
    setState(stored ? AppState::connected() : AppState::signedOut());
    co_return stored.has_value();
}

QCoro::Task<void> Session::registerDomain(Account account, bool replaceAll) {
    const fp::Domain domain = domainOf(account);
    std::optional<Error> failure;
    try {
        const QList<fp::Domain> listed = co_await domains_.domains();
        for (const fp::Domain& existing : listed) {
            if (!replaceAll && existing.identifier == domain.identifier) {
                continue;
            }
            try {
                co_await domains_.removeDomain(existing);
            } catch (...) {
                // A domain that cannot be removed does not stop the new one from being added.
            }
        }
        co_await domains_.addDomain(domain);
    } catch (...) {
        failure = caughtError();
    }
    if (failure) {
        log::error("Domain registrieren: %s", qUtf8Printable(failure->description()));
        setState(AppState::offline(kRegistrationFailedPrefix + failure->description()));
        co_return;
    }
    if (std::shared_ptr<DomainActions> actions = domains_.managerForDomain(domain)) {
        spawn_([actions]() -> QCoro::Task<void> {
            co_await tellErrorResolved(*actions);
            try {
                co_await actions->signalWorkingSet();
            } catch (...) {
                // The drive's change pass runs on its own schedule as well; a lost signal costs nothing.
            }
        });
    }
}

void Session::tellDriveErrorResolved(const Account& account) {
    std::shared_ptr<DomainActions> actions = domains_.managerForDomain(domainOf(account));
    if (!actions) {
        return;
    }
    spawn_([actions]() -> QCoro::Task<void> { co_await tellErrorResolved(*actions); });
}

Account Session::candidate(const QString& server, const QString& username, const QString& password) {
    const std::optional<QString> normalized = normalizeServer(server);
    if (!normalized) {
        if (server.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
            // The one mistake that looks right: say what is missing.
            const Error bad = makeError(APIError::badServer);
            throw Error(
                bad.domain(), bad.code(),
                bad.description() + QStringLiteral(" Kestrune verbindet sich nur verschlüsselt: bitte "
                                                   "»https://« oder nur den Servernamen angeben."));
        }
        throw makeError(APIError::badServer);
    }
    return Account{*normalized, trimSpacesAndTabs(username), password, std::nullopt};
}

bool Session::isSignedInAs(const Account& candidate) const {
    return account_ && account_->server == candidate.server && account_->username == candidate.username;
}

QCoro::Task<Account> Session::verifyAndStore(Account candidate) {
    KestruneAPI api(candidate);
    ServerInfo info;
    std::optional<Error> probeFailure;
    try {
        info = co_await api.info();
    } catch (...) {
        probeFailure = caughtError();
    }
    if (probeFailure) {
        // Only a request that got no answer at all means "unreachable"; any answer that is not the
        // server's info means something else listens at that address.
        // A certificate problem is not an unreachable server: its own text says what is wrong.
        if (probeFailure->is(ErrorDomain::kNetwork, QNetworkReply::SslHandshakeFailedError)) {
            throw *probeFailure;
        }
        throw LoginError::make(probeFailure->inDomain(ErrorDomain::kNetwork) ? LoginError::unreachable
                                                                             : LoginError::notKestrune);
    }
    if (!info.name || !info.name->toLower().contains(QLatin1String("kestrune"))) {
        throw LoginError::make(LoginError::notKestrune);
    }
    co_await api.shares();
    candidate.company = info.licensedTo;
    co_await accounts_.save(candidate);
    co_return candidate;
}

QCoro::Task<std::optional<Error>> Session::removeAccount(SessionGuard signingOut) {
    try {
        const QList<fp::Domain> listed = co_await domains_.domains();
        for (const fp::Domain& domain : listed) {
            if (!signingOut.current()) {
                break;
            }
            try {
                co_await domains_.removeDomain(domain);
            } catch (...) {
                // Go on with the others; the stored account is deleted regardless.
            }
        }
    } catch (...) {
        // Without a list nothing can be removed; signing out goes on.
    }
    if (!signingOut.current()) {
        co_return std::nullopt;
    }
    // Left in the store, the account signs in again at the next start: the user must hear of it.
    std::optional<Error> removal;
    try {
        co_await accounts_.remove();
    } catch (...) {
        removal = caughtError();
        log::error("Abmelden: %s", qUtf8Printable(removal->description()));
    }
    if (!signingOut.current()) {
        co_return std::nullopt;
    }
    // Without an account there is nothing to start at login.
    loginItem_.unregisterItem();
    setAccount(std::nullopt);
    co_return removal;
}

void Session::finishSignOut(const std::optional<Error>& removal) {
    if (!removal) {
        setState(AppState::signedOut());
        requestLogin();
        return;
    }
    const QString warning = kAccountNotRemovedPrefix + removal->description() + kAccountNotRemovedSuffix;
    setState(AppState::signedOut(warning));
    requestLogin();
    throw Error(removal->domain(), removal->code(), warning);
}

bool Session::autostartEnabled() const {
    return readSetting(settingsFile_, kAutostartKey, true);
}

void Session::setAutostartEnabled(bool on) {
    writeSetting(settingsFile_, kAutostartKey, on);
    Q_EMIT settingsChanged();
    Q_EMIT changed();
    if (!on) {
        loginItem_.unregisterItem();
    } else if (account_) {
        loginItem_.registerItem();
    }
}

void Session::registerLoginItem() {
    try {
        if (autostartEnabled()) {
            loginItem_.registerItem();
        }
    } catch (...) {
        // Starting at login is a convenience; signing in has succeeded either way.
    }
}

}  // namespace kestrune
