// The model's transitions over in-memory domains, manual timers and clock, with the real secret store.
#include "AppFixtures.h"
#include "UrlRecorder.h"

#include "app/model/DisplayName.h"

namespace kestrune {
namespace {

using test::await;
using test::fault;
using test::settle;

// Nothing listens on port 1 of the loopback address: every request there fails without an answer.
const QString kDeadServer = QStringLiteral("https://127.0.0.1:1");

// The account is complete except that its server never answers, so a test can store, load and
// register it, and any health check on it ends as offline. The company is set, so it also becomes
// the domain's display name.
Account deadAccount(QString user = QStringLiteral("anna")) {
    return Account{kDeadServer, std::move(user), QStringLiteral("pw"), QStringLiteral("Halvorn IT")};
}

class Model : public ::testing::Test {
protected:
    // The secret store is the real one and outlives each test, so an account left behind would be
    // loaded by the next. Removing it before as well as after also covers a run that broke off
    // halfway.
    void SetUp() override { await(Account::remove()); }
    void TearDown() override { await(Account::remove()); }

    // The rig's model with `account` stored and loaded, nothing else started.
    void signInQuietly(const Account& account) {
        // Saving goes to the store directly and loading through the model, as at a launch, but
        // without registration or timers. The assertion below only leaves this helper when it
        // fails; the calling test still runs on.
        await(Account::save(account));
        ASSERT_TRUE(await(rig.model->loadAccount()));
    }

    // Declared before the rig, so it is constructed first and destroyed last: the recorder is in
    // place for as long as the model lives.
    test::UrlRecorder urls;
    test::ModelRig rig;
};

TEST_F(Model, LaunchWithoutAccountShowsSignedOutAndAsksForLoginOnly) {
    // A domain left from earlier is registered on purpose. The empty journal below then shows that
    // a launch without an account neither removes nor signals it; with no domain there, that check
    // would prove little.
    rig.domains.registered << fp::Domain{QStringLiteral("kestrune-000000000000"), QStringLiteral("Alt")};
    rig.model->start();
    ASSERT_TRUE(settle(*rig.model));

    EXPECT_EQ(rig.model->state(), AppState::signedOut());
    EXPECT_EQ(rig.model->account(), std::nullopt);
    EXPECT_EQ(rig.loginRequests, 1);
    EXPECT_TRUE(rig.domains.journal.isEmpty()) << qPrintable(rig.domains.journal.join('|'));
    EXPECT_FALSE(rig.model->hasTimers());
    EXPECT_EQ(rig.model->lastCheck(), std::nullopt);
}

TEST_F(Model, LaunchWithUnreachableServerShowsConnectedFirstThenOfflineAndStartsTimers) {
    const Account account = deadAccount();
    // Only stored, not loaded: start() has to find the account by itself.
    await(Account::save(account));
    std::vector<AppState> seen;
    // The state is read inside the slot, which runs directly on the signal, so each entry is the
    // state at that moment. Reading it after settling would show just the last one.
    QObject::connect(rig.model.get(), &AppModel::stateChanged, [&] { seen.push_back(rig.model->state()); });

    rig.model->start();
    ASSERT_TRUE(settle(*rig.model));

    // A lower bound, since more signals than the two transitions do no harm. It has to be an
    // ASSERT, because front() on an empty vector is undefined.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), AppState::connected());
    EXPECT_EQ(rig.model->state(), AppState::offline(QStringLiteral("Server nicht erreichbar")));
    EXPECT_EQ(rig.model->account(), account);
    EXPECT_EQ(rig.timers.live(AppModel::kRefreshInterval), 1);
    EXPECT_EQ(rig.timers.live(AppModel::kHealthInterval), 1);
    EXPECT_EQ(rig.loginRequests, 0);
    // A probe without an answer does not count as a check, so the time stays unset although the
    // health check ran.
    EXPECT_EQ(rig.model->lastCheck(), std::nullopt);
    // Registered before the probe; the registration's signals went to the new domain.
    EXPECT_EQ(rig.domains.registered, QList<fp::Domain>{domainOf(account)});
    EXPECT_EQ(rig.domains.journalOf(QStringLiteral("errorResolved")).size(), 1);
}

TEST_F(Model, RegistrationKeepsOrReplacesTheSameDomainAndRemovesAllOthers) {
    const Account account = deadAccount();
    const fp::Domain own = domainOf(account);
    const fp::Domain other{QStringLiteral("kestrune-aaaaaaaaaaaa"), QStringLiteral("Andere")};
    // The same identifier in other letter case is another domain.
    const fp::Domain upper{own.identifier.toUpper(), QStringLiteral("Groß")};
    struct Case {
        bool replaceAll;
        QStringList journal;
    };
    // Removals follow the order of the registered list, and the add comes last. Without replaceAll
    // the account's own domain is not removed but is still added again; with it, the own domain is
    // removed in its turn, between the two others.
    const Case cases[] = {
        {false, {"remove " + other.identifier, "remove " + upper.identifier, "add " + own.identifier}},
        {true,
         {"remove " + other.identifier, "remove " + own.identifier, "remove " + upper.identifier,
          "add " + own.identifier}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replaceAll);
        test::ModelRig local;
        local.domains.registered = {other, own, upper};
        await(local.model->registerDomain(account, c.replaceAll));
        ASSERT_TRUE(settle(*local.model));
        QStringList changes = local.domains.journal;
        // Keeps just the removals and adds, so their number marks where the signals must begin.
        // With replaceAll false the journal has five entries, three of them changes, and mid(3)
        // must be exactly the two signals. A signal sent before the add would shift that tail and
        // fail the comparison.
        changes.removeIf([](const QString& l) { return !l.startsWith("remove") && !l.startsWith("add"); });
        EXPECT_EQ(changes, c.journal);
        EXPECT_EQ(local.domains.registered, QList<fp::Domain>{own});
        // Success: the error-resolved signal, then the working-set signal, to the new domain.
        EXPECT_EQ(local.domains.journal.mid(changes.size()),
                  (QStringList{"errorResolved " + own.identifier, "workingSet " + own.identifier}));
        EXPECT_EQ(local.model->state(), AppState::signedOut()) << "registration alone changes no state";
    }
}

TEST_F(Model, RegistrationIgnoresRemovalErrorsAndReportsListOrAddFailures) {
    const Account account = deadAccount();
    struct Case {
        const char* name;
        std::optional<Error> list, add, remove;
        bool failed;
    };
    // A failed removal is tolerated because the add can still succeed; a failed listing or add
    // leaves the drive unregistered and has to reach the user.
    const Case cases[] = {
        {"removal fails", std::nullopt, std::nullopt, fault("Entfernen klemmt"), false},
        {"listing fails", fault("Registry kaputt"), std::nullopt, std::nullopt, true},
        {"adding fails", std::nullopt, fault("Einhängen abgelaufen"), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::ModelRig local;
        // One foreign domain, so that the removal failure has a removal to hit.
        local.domains.registered = {fp::Domain{QStringLiteral("kestrune-aaaaaaaaaaaa"), QStringLiteral("A")}};
        local.domains.listFailure = c.list;
        local.domains.addFailure = c.add;
        local.domains.removeFailure = c.remove;
        await(local.model->registerDomain(account, true));
        ASSERT_TRUE(settle(*local.model));
        if (c.failed) {
            // Each failing case sets exactly one of the two errors, so the choice always finds a
            // filled optional. A new case with failed = true needs a list or add error too, or
            // this dereferences an empty one.
            const QString description = (c.list ? c.list : c.add)->description();
            EXPECT_EQ(local.model->state(),
                      AppState::offline(QStringLiteral("Finder-Einbindung fehlgeschlagen: ") + description));
            // State and log carry the same description behind different prefixes. Comparing the
            // whole list also shows that the failure is logged once.
            EXPECT_EQ(log.lines(), QStringList{QStringLiteral("E Domain registrieren: ") + description});
            EXPECT_TRUE(local.domains.journalOf(QStringLiteral("errorResolved")).isEmpty());
            // A listing failure adds nothing; an add failure came after the removals.
            EXPECT_EQ(local.domains.journalOf(QStringLiteral("add")).size(), c.list ? 0 : 1);
        } else {
            EXPECT_EQ(local.model->state(), AppState::signedOut());
            EXPECT_TRUE(log.lines().isEmpty()) << qPrintable(log.lines().join('|'));
            EXPECT_EQ(local.domains.journalOf(QStringLiteral("add")).size(), 1);
        }
    }
}

TEST_F(Model, FailedSignalAfterRegistrationIsLoggedOnlyForErrorResolved) {
    test::LogCapture log;
    // Both signals sent after a registration meet this failure, yet one log line is expected: the
    // working-set signal fails silently here, while one requested through signalWorkingSet() is
    // logged.
    rig.domains.signalFailure = fault("Socket weg");
    await(rig.model->registerDomain(deadAccount(), false));
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("E signalErrorResolved: Socket weg")});
}

TEST_F(Model, TimersFireTheirActionsAndWakeIsObservedOnce) {
    const Account account = deadAccount();
    signInQuietly(account);
    // Put into the list directly rather than through registerDomain(), so the journal is still
    // empty when the first timer fires.
    rig.domains.registered = {domainOf(account)};

    rig.model->startTimers();
    rig.model->startTimers();  // replaces the timers; the wake observer stays single
    EXPECT_EQ(rig.timers.live(AppModel::kRefreshInterval), 1);
    EXPECT_EQ(rig.timers.live(AppModel::kHealthInterval), 1);
    EXPECT_TRUE(rig.workspace.isWatchingWake());

    // The refresh timer only signals the working set. The state stays connected although the
    // server is dead, because no probe is made; that is left to the health timer below.
    rig.timers.fire(AppModel::kRefreshInterval);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.domains.journal, QStringList{"workingSet " + domainOf(account).identifier});
    EXPECT_EQ(rig.model->state(), AppState::connected());

    rig.timers.fire(AppModel::kHealthInterval);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::offline(QStringLiteral("Server nicht erreichbar")));

    // Cleared so that whatever follows can come only from the sleep and wake signals.
    rig.domains.journal.clear();
    rig.workspace.prepareForSleep(true);  // going to sleep is not a wake
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_TRUE(rig.domains.journal.isEmpty());
    // A single entry is the proof that the second startTimers() added no second observer: two
    // would signal the working set twice.
    rig.workspace.prepareForSleep(false);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.domains.journal, QStringList{"workingSet " + domainOf(account).identifier});
}

TEST_F(Model, WorkingSetAndOpeningTheDriveNeedAManagerAndLogTheirFailures) {
    const Account account = deadAccount();
    signInQuietly(account);

    // No domain registered: both are skipped silently.
    test::LogCapture log;
    rig.model->signalWorkingSet();
    rig.model->openInFinder();
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_TRUE(rig.domains.journal.isEmpty());
    EXPECT_TRUE(urls.opened.isEmpty());

    rig.domains.registered = {domainOf(account)};
    rig.model->openInFinder();
    ASSERT_TRUE(settle(*rig.model));
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(urls.opened[0], QUrl::fromLocalFile(rig.domains.mountRoot));

    // Both failures are set before either call, and the log must list them in call order. Neither
    // may change the state, and without a root folder no further URL is opened, so the count stays
    // at one.
    rig.domains.signalFailure = fault("Prozess antwortet nicht");
    rig.domains.rootFailure = fault("Ordner unbekannt");
    rig.model->signalWorkingSet();
    rig.model->openInFinder();
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("E Aktualisieren: Prozess antwortet nicht"),
                                        QStringLiteral("E Finder öffnen: Ordner unbekannt")}));
    EXPECT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(rig.model->state(), AppState::connected());
}

// The secret store as the model sees it, with a deletion that fails as an unreachable Secret Service makes it
// fail (the account stays stored).
struct StoreWithFailingRemoval final : AccountStore {
    QCoro::Task<void> remove() override {
        throw Error(
            ErrorDomain::kOSStatus, -25291,
            QStringLiteral("Zugangsdaten konnten nicht aus dem Schlüsselbund gelöscht werden (-25291)."));
        // Never reached, but it makes the function a coroutine. Without it the exception would
        // leave the call itself, before any task exists, instead of being stored in the task and
        // rethrown where it is awaited.
        co_return;
    }
};

TEST_F(Model, SignOutRemovesDomainsAndTheStoredAccountEvenWhenListingFails) {
    struct Case {
        const char* name;
        QList<fp::Domain> registered;
        std::optional<Error> list, remove;
        int removals;
    };
    const fp::Domain a{QStringLiteral("kestrune-aaaaaaaaaaaa"), QStringLiteral("A")};
    const fp::Domain b{QStringLiteral("kestrune-bbbbbbbbbbbb"), QStringLiteral("B")};
    // The last number counts attempted removals, not successful ones: with two domains and a
    // failing removal it is still 2, as the first failure does not stop the second. When listing
    // fails the model does not know what to remove, so it is 0 although one domain is registered.
    const Case cases[] = {
        {"two domains", {a, b}, std::nullopt, std::nullopt, 2},
        {"removals fail", {a, b}, std::nullopt, fault("besetzt"), 2},
        {"no domain", {}, std::nullopt, std::nullopt, 0},
        {"listing fails", {a}, fault("Registry kaputt"), std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::ModelRig local;
        await(Account::save(deadAccount()));
        ASSERT_TRUE(await(local.model->loadAccount()));
        local.model->startTimers();
        local.domains.registered = c.registered;
        local.domains.listFailure = c.list;
        local.domains.removeFailure = c.remove;

        await(local.model->signOut());

        EXPECT_EQ(local.domains.journalOf(QStringLiteral("remove")).size(), c.removals);
        // Read from the store, not from the model, since a model that merely forgot the account
        // would sign in again at the next launch.
        EXPECT_EQ(await(Account::load()), std::nullopt);
        EXPECT_EQ(local.model->account(), std::nullopt);
        EXPECT_EQ(local.model->state(), AppState::signedOut());
        EXPECT_FALSE(local.model->hasTimers());
        // Looks at the timers themselves, in addition to what the model says about them: a timer
        // dropped from its books but still running would show here.
        EXPECT_EQ(
            local.timers.live(AppModel::kRefreshInterval) + local.timers.live(AppModel::kHealthInterval), 0);
        EXPECT_EQ(local.loginRequests, 1);
        EXPECT_TRUE(log.lines().isEmpty()) << qPrintable(log.lines().join('|'));
    }
}

// A stored password that could not be deleted would sign in again at the next start: the sign-out finishes
// everything else and then says so, in the state the tray and login window show and in what it throws.
TEST_F(Model, SignOutThatCannotDeleteThePasswordSaysSo) {
    // Declared before the rig that gets its address, so it outlives the model using it.
    StoreWithFailingRemoval store;
    test::LogCapture log;
    test::ModelRig local(&store);
    const fp::Domain a{QStringLiteral("kestrune-aaaaaaaaaaaa"), QStringLiteral("A")};
    await(Account::save(deadAccount()));
    ASSERT_TRUE(await(local.model->loadAccount()));
    local.model->startTimers();
    local.domains.registered = {a};

    // The store's own message is embedded between the model's opening words and its advice. The
    // log line checked at the end has the bare store message instead.
    const QString expected = QStringLiteral(
        "Abgemeldet, aber: Zugangsdaten konnten nicht aus dem Schlüsselbund gelöscht werden (-25291). Beim "
        "nächsten Start meldet Kestrune sich damit wieder an; bitte den Eintrag »Kestrune« im Schlüsselbund "
        "löschen oder erneut abmelden.");
    std::optional<Error> thrown;
    try {
        await(local.model->signOut());
    } catch (const Error& error) {
        thrown = error;
    }
    ASSERT_TRUE(thrown);
    // Domain and code of the store's error are kept; only the text is replaced by the longer one.
    EXPECT_EQ(*thrown, Error(ErrorDomain::kOSStatus, -25291, expected));
    EXPECT_EQ(local.model->state(), AppState::signedOut(expected));
    // The failed deletion must not cut the rest short: the drive is removed, the timers stop, the
    // model forgets the account and login is requested once, just as in a sign-out that succeeds.
    EXPECT_EQ(local.domains.journalOf(QStringLiteral("remove")).size(), 1);
    EXPECT_EQ(local.model->account(), std::nullopt);
    EXPECT_FALSE(local.model->hasTimers());
    EXPECT_EQ(local.loginRequests, 1);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("E Abmelden: Zugangsdaten konnten nicht aus dem "
                                                      "Schlüsselbund gelöscht werden (-25291).")});
}

TEST(DisplayName, CompanyThenHostThenServerText) {
    struct Case {
        QString server;
        std::optional<QString> company;
        QString expected;
    };
    const Case cases[] = {
        {"https://files.example.de:8443/sub", QStringLiteral("Halvorn IT"), "Halvorn IT"},
        {"https://files.example.de:8443/sub", QString(), "files.example.de"},
        {"https://files.example.de", std::nullopt, "files.example.de"},
        {"kein url", std::nullopt, "kein url"},
    };
    for (const Case& c : cases) {
        const Account account{c.server, "anna", "pw", c.company};
        EXPECT_EQ(displayName(account), c.expected) << qPrintable(c.server);
        EXPECT_EQ(domainOf(account).displayName, c.expected);
        EXPECT_EQ(domainOf(account).identifier, domainIdentifier(account));
    }
}

}  // namespace
}  // namespace kestrune
