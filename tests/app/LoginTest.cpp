// Sign-in and the server probe against the reference server.
#include "AppFixtures.h"
#include "UrlRecorder.h"

#include "app/model/DisplayName.h"
#include "app/ui/LoginView.h"
#include "tests/support/HostileServer.h"
#include "tests/support/TestServer.h"

#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

namespace kestrune {
namespace {

using test::await;
using test::settle;
using test::TestServer;

const QString kPassword = QString::fromLatin1(TestServer::kPassword);
const QString kUser = QString::fromLatin1(TestServer::kUser);

// What login throws, as the form shows it; empty when it succeeds.
QString loginError(AppModel& model, const QString& server, const QString& user, const QString& password) {
    try {
        await(model.login(server, user, password));
        return {};
    } catch (const Error& error) {
        return error.description();
    }
}

// Spelled out here instead of asked of LoginItem, so the tests look at the file on disk
// independently of entryPath().
QString autostartEntry() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/de.halvorn-it.KestruneMac.desktop");
}

// Each test starts with no stored account, no autostart entry and a running server. The account is
// removed before and after, because the store outlives the fixture and a leftover from an aborted
// run would break the checks for an empty one.
class Login : public ::testing::Test {
protected:
    void SetUp() override {
        await(Account::remove());
        QFile::remove(autostartEntry());
        server.start();
    }
    void TearDown() override { await(Account::remove()); }

    QString host() const { return QStringLiteral("localhost:%1").arg(server.port()); }

    // Nothing of a failed attempt may be visible anywhere.
    void expectUntouched(test::ModelRig& rig) {
        // Covers memory, timers, drive, secret store, autostart and file manager. An empty journal
        // means that not even a removal of old drives was tried, so a sign-in has to pass its
        // checks before it touches any of these.
        EXPECT_EQ(rig.model->account(), std::nullopt);
        EXPECT_EQ(rig.model->state(), AppState::signedOut());
        EXPECT_EQ(rig.model->lastCheck(), std::nullopt);
        EXPECT_FALSE(rig.model->hasTimers());
        EXPECT_TRUE(rig.domains.journal.isEmpty()) << qPrintable(rig.domains.journal.join('|'));
        EXPECT_EQ(await(Account::load()), std::nullopt);
        EXPECT_FALSE(QFile::exists(autostartEntry()));
        EXPECT_TRUE(urls.opened.isEmpty());
    }

    // One recorder serves the whole test. What an earlier rig opened is still listed when
    // expectUntouched() looks at a later one.
    test::UrlRecorder urls;
    TestServer server;
};

TEST_F(Login, FailuresShowTheirTextAndChangeNothing) {
    struct Case {
        const char* name;
        QString server;
        QString user;
        QString password;
        QJsonArray faults;
        QString text;
        // Separates input that is refused before a request from answers the server gave. For
        // "nobody listens" it is false because that address is not this server.
        bool reachesServer;
    };
    // Shared by the 404 and the 401 case: a 401 from /api/info means a wrong server, while wrong
    // credentials have a text of their own.
    const QString notKestrune = QStringLiteral("Unter dieser Adresse antwortet kein Kestrune-Server.");
    const Case cases[] = {
        {"plain http",
         "http://" + host(),
         kUser,
         kPassword,
         {},
         QStringLiteral(
             "Ungültige Serveradresse. Kestrune verbindet sich nur verschlüsselt: bitte »https://« "
             "oder nur den Servernamen angeben."),
         false},
        {"blank address", " \t ", kUser, kPassword, {}, "Ungültige Serveradresse.", false},
        {"nobody listens",
         "https://127.0.0.1:1",
         kUser,
         kPassword,
         {},
         "Der Server ist nicht erreichbar. Adresse und Internetverbindung prüfen.",
         false},
        {"info answers 404", host(), kUser, kPassword,
         QJsonArray{QJsonObject{{"path", "/api/info"}, {"status", 404}}}, notKestrune, true},
        {"info answers 401", host(), kUser, kPassword,
         QJsonArray{QJsonObject{{"path", "/api/info"}, {"status", 401}}}, notKestrune, true},
        {"wrong password", host(), kUser, "falsch", {}, "Benutzername oder Passwort ist falsch.", true},
        {"user of blanks only", host(), "  ", kPassword, {}, "Benutzername oder Passwort ist falsch.", true},
        {"share list fails", host(), kUser, kPassword,
         QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 500}}}, "Serverfehler (500).", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setFaults(c.faults);
        // Set to zero for each case, so that the count checked below belongs to this attempt
        // alone.
        server.resetRequestCount();
        test::ModelRig rig;
        EXPECT_EQ(loginError(*rig.model, c.server, c.user, c.password), c.text);
        EXPECT_EQ(server.requestCount() > 0, c.reachesServer);
        expectUntouched(rig);
    }
}

TEST_F(Login, ACertificateForAnotherHostIsNotAnUnreachableServer) {
    // The test certificate names localhost and 127.0.0.1 only.
    test::HostileServer wrongName(
        [](const test::HostileServer::Request&, QSslSocket* socket) { socket->disconnectFromHost(); },
        QStringLiteral("127.0.0.2"));
    test::ModelRig rig;
    const QString text = loginError(*rig.model, wrongName.url(QStringLiteral("127.0.0.2")), kUser, kPassword);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Das Zertifikat des Servers ist ungültig")))
        << qPrintable(text);
    // No request arrived, so neither the user name nor the password left the client before the
    // certificate was refused.
    EXPECT_TRUE(wrongName.requests().isEmpty());
    expectUntouched(rig);
}

TEST_F(Login, TheServersProductNameDecides) {
    struct Case {
        QJsonValue name;  // undefined: no "name" at all
        bool accepted;
    };
    // The name has to contain "kestrune" in upper or lower case: "Mein KESTRUNE-Server" passes,
    // "Dateiserver" does not. The refused cases stand first because expectUntouched() wants an
    // empty list of opened URLs, and an accepted sign-in may add to it.
    const Case cases[] = {
        {QJsonValue(QJsonValue::Undefined), false},
        {"Dateiserver", false},
        {"Mein KESTRUNE-Server", true},
        {"kestrune", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toString(QStringLiteral("(none)")).toStdString());
        TestServer other;
        // toObject() returns a copy, so the changed product has to be written back into the
        // config. That happens before start(), so the first answer already carries it.
        QJsonObject product = other.config()["product"].toObject();
        product.remove("name");
        if (!c.name.isUndefined()) {
            product["name"] = c.name;
        }
        other.config()["product"] = product;
        other.start();
        test::ModelRig rig;
        const QString error = loginError(*rig.model, other.url(), kUser, kPassword);
        if (c.accepted) {
            EXPECT_EQ(error, QString());
            EXPECT_EQ(rig.model->state(), AppState::connected());
        } else {
            EXPECT_EQ(error, QStringLiteral("Unter dieser Adresse antwortet kein Kestrune-Server."));
            expectUntouched(rig);
        }
        // Runs after a refusal as well. After an accepted case it clears the stored account, which
        // would otherwise outlive this rig.
        await(rig.model->signOut());
    }
}

TEST_F(Login, SuccessStoresTheAccountAndBringsUpDriveTimersLoginItemAndFileManager) {
    test::ModelRig rig;
    // The password differs from the one used to sign in below, yet the checks expect the same
    // drive identifier. Changing a password therefore does not give the user a second drive.
    const Account typedBefore{"https://" + host(), kUser, QStringLiteral("altes-pw"),
                              QStringLiteral("Muster GmbH")};
    const fp::Domain own = domainOf(typedBefore);
    const fp::Domain other{QStringLiteral("kestrune-aaaaaaaaaaaa"), QStringLiteral("Andere")};
    // Two drives are left from before: one of another account and one with the identifier this
    // sign-in will use. Both have to go, so that exactly one remains.
    rig.domains.registered = {other, own};

    // No scheme, a trailing slash, the user name in blanks and a tab.
    EXPECT_EQ(loginError(*rig.model, host() + u'/', QStringLiteral(" anna\t"), kPassword), QString());

    const Account expected{"https://" + host(), kUser, kPassword, QStringLiteral("Muster GmbH")};
    EXPECT_EQ(rig.model->account(), expected);
    EXPECT_EQ(await(Account::load()), expected);
    EXPECT_EQ(rig.model->state(), AppState::connected());
    EXPECT_EQ(rig.model->lastCheck(), rig.clock.nowDateTime());
    // The account, state and check time above hold as soon as login() returns. The drive, timers
    // and file manager are looked at only after the model has settled.
    ASSERT_TRUE(settle(*rig.model));
    // replaceAll: the domain of the same identifier is removed and added again, under the company's name.
    EXPECT_EQ(
        rig.domains.journal.mid(0, 3),
        (QStringList{"remove " + other.identifier, "remove " + own.identifier, "add " + own.identifier}));
    EXPECT_EQ(rig.domains.registered,
              (QList<fp::Domain>{fp::Domain{own.identifier, QStringLiteral("Muster GmbH")}}));
    EXPECT_EQ(rig.timers.live(AppModel::kRefreshInterval), 1);
    EXPECT_EQ(rig.timers.live(AppModel::kHealthInterval), 1);
    QFile entry(autostartEntry());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("\nExec=/usr/bin/kestrune\n"));
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile(rig.domains.mountRoot)});
}

// One rig walks through connected, needsLogin, offline and connected again. Each step starts from
// the state the previous one left, so the order of the blocks matters.
TEST_F(Login, ProbeOutcomesAndTheErrorResolvedSignal) {
    test::ModelRig rig;
    ASSERT_EQ(loginError(*rig.model, server.url(), kUser, kPassword), QString());
    ASSERT_TRUE(settle(*rig.model));
    const QString id = domainOf(*rig.model->account()).identifier;
    const auto resolvedCount = [&] { return rig.domains.journalOf(QStringLiteral("errorResolved")).size(); };
    // Signing in may signal the drive itself, so later checks count from here instead of from
    // zero.
    const qsizetype afterLogin = resolvedCount();

    // Connected stays connected, without telling the drive anything.
    rig.clock.advance(300);
    rig.timers.fire(AppModel::kHealthInterval);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::connected());
    EXPECT_EQ(rig.model->lastCheck(), rig.clock.nowDateTime());
    EXPECT_EQ(resolvedCount(), afterLogin);

    // The password no longer works: needsLogin and the login window, at every probe.
    server.setFaults(QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 401}}});
    // lastCheck holds the last good answer. A refused probe must leave it alone although the clock
    // moves on.
    const QDateTime lastGood = *rig.model->lastCheck();
    rig.clock.advance(300);
    // The second probe finds the model in needsLogin already and still asks for the login window:
    // one request after the first, two after the second.
    for (int probe = 1; probe <= 2; ++probe) {
        rig.timers.fire(AppModel::kHealthInterval);
        ASSERT_TRUE(settle(*rig.model));
        EXPECT_EQ(rig.model->state(),
                  AppState::needsLogin(QStringLiteral("Passwort ungültig – bitte neu anmelden.")));
        EXPECT_EQ(rig.loginRequests, probe);
    }
    EXPECT_EQ(rig.model->lastCheck(), lastGood);

    // Any other failure: offline, no login window.
    server.setFaults(QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 503}}});
    rig.workspace.prepareForSleep(false);  // a wake probes as well
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::offline(QStringLiteral("Server nicht erreichbar")));
    EXPECT_EQ(rig.loginRequests, 2);

    // Back: connected again, and the drive hears once that its problem is gone.
    server.clearFaults();
    rig.clock.advance(60);
    await(rig.model->checkServer());
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::connected());
    EXPECT_EQ(rig.model->lastCheck(), rig.clock.nowDateTime());
    // One more than after the sign-in, over the whole test: going from needsLogin to offline is
    // not a recovery and sends no signal.
    EXPECT_EQ(resolvedCount(), afterLogin + 1);
    EXPECT_EQ(rig.domains.journal.filter(QStringLiteral("errorResolved")).last(), "errorResolved " + id);
}

TEST_F(Login, AProbeThatOutlivesItsAccountChangesNothing) {
    test::ModelRig rig;
    ASSERT_EQ(loginError(*rig.model, server.url(), kUser, kPassword), QString());
    ASSERT_TRUE(settle(*rig.model));
    // The answer is held back for 1500 ms, so that signing out can overtake the probe.
    server.setFaults(QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 401}, {"delayMs", 1500}}});

    // Spawned, not awaited: the probe has to be under way while signOut() runs.
    rig.model->spawn([&] { return rig.model->checkServer(); });
    await(rig.model->signOut());
    ASSERT_TRUE(settle(*rig.model));
    // Had the late 401 been applied, the state would be needsLogin and there would be a second
    // request for the login window.
    EXPECT_EQ(rig.model->state(), AppState::signedOut());
    EXPECT_EQ(rig.model->account(), std::nullopt);
    EXPECT_EQ(rig.loginRequests, 1) << "only sign-out asked for the login window";
}

TEST_F(Login, TheFormEmptiesThePasswordAndClosesAfterSuccess) {
    test::ModelRig rig;
    int done = 0;
    LoginView view(*rig.model, [&] { ++done; });
    view.serverField()->setText(server.url());
    view.usernameField()->setText(kUser);
    view.passwordField()->setText(kPassword);
    await(view.submit());
    EXPECT_EQ(done, 1);
    EXPECT_EQ(view.error(), std::nullopt);
    EXPECT_FALSE(view.isBusy());
    // The password is dropped once it has been used, while the server field keeps what was typed,
    // scheme included.
    EXPECT_EQ(view.passwordField()->text(), QString());
    EXPECT_EQ(view.serverField()->text(), server.url());

    // After a sign-out the form keeps server and user; reopening shows the stored address without scheme.
    view.serverField()->clear();
    await(view.fillFromAccount());
    EXPECT_EQ(view.serverField()->text(), host());
    EXPECT_EQ(view.usernameField()->text(), kUser);
    await(rig.model->signOut());
}

// Signing in while signed in: a stale login window, a second start or `kestrune login` with the same user on
// the same server must not remount the drive (a shell inside it lost its folder, and a file copied in just
// before vanished from it); another account goes through the sign-out question first.
TEST_F(Login, SigningInAgainKeepsTheDriveOrAsksBeforeSwitching) {
    test::ModelRig rig;
    ASSERT_EQ(loginError(*rig.model, server.url(), kUser, kPassword), QString());
    ASSERT_TRUE(settle(*rig.model));
    const QString id = domainOf(*rig.model->account()).identifier;
    // The first sign-in has opened the drive already, so the later check compares with this count.
    const qsizetype opened = urls.opened.size();

    // The password stopped working and came back: signing in again (the address typed differently) only
    // tells the drive that the problem is gone.
    server.setFaults(QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 401}}});
    await(rig.model->checkServer());
    ASSERT_EQ(rig.model->state().kind(), AppState::Kind::needsLogin);
    server.clearFaults();
    // Cleared so that the comparison below covers everything the second sign-in does to the drive.
    // A single "remove" or "add" would mean a remount.
    rig.domains.journal.clear();
    ASSERT_EQ(loginError(*rig.model, host(), kUser, kPassword), QString());
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::connected());
    EXPECT_EQ(rig.domains.journal, QStringList{"errorResolved " + id})
        << qPrintable(rig.domains.journal.join('|'));
    EXPECT_EQ(urls.opened.size(), opened) << "the file manager does not open again";
    // A second sign-in must not stack another health timer on the running one.
    EXPECT_EQ(rig.timers.live(AppModel::kHealthInterval), 1);

    // Another user with an edit the server has not taken: refused with the sign-out question's text, and
    // nothing changes.
    const QString other = QString::fromLatin1(TestServer::kOtherUser);
    const QString otherPassword = QString::fromLatin1(TestServer::kOtherPassword);
    // The drive now reports one unsent file. It stays in place for the confirmed switch below, so
    // there the last argument alone makes the difference.
    rig.domains.syncReport = {1, 10, {{"Entwurf.odt", 10, 0, true, {}}}, {}};
    rig.domains.journal.clear();
    // Caught by hand because both the code and the text matter. Without ADD_FAILURE a switch that
    // went through would pass this block unnoticed.
    try {
        await(rig.model->login(server.url(), other, otherPassword));
        ADD_FAILURE() << "switching with an unsent edit went ahead";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(ErrorDomain::kProcess, AppModel::kSwitchRiskCode))
            << qPrintable(error.description());
        EXPECT_TRUE(error.description().contains(QStringLiteral("noch nicht auf den Server übertragen")));
    }
    // Memory and secret store have to agree on the old user. If just one of them had changed, the
    // next start would come up with a different account than the running app.
    EXPECT_EQ(rig.model->account()->username, kUser);
    EXPECT_EQ(await(Account::load())->username, kUser);
    EXPECT_TRUE(rig.domains.journalOf(QStringLiteral("remove")).isEmpty());

    // Confirmed: the old drive goes, the new one comes.
    await(rig.model->login(server.url(), other, otherPassword, true));
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->account()->username, other);
    EXPECT_EQ(rig.domains.journalOf(QStringLiteral("remove")), QStringList{"remove " + id});
    EXPECT_EQ(rig.domains.registered.size(), 1);
    EXPECT_NE(rig.domains.registered.first().identifier, id);
    // Signing out deletes this entry, so a switch, which takes the old account's drive away, has
    // to end with the entry in place for the new one.
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    await(rig.model->signOut());
    EXPECT_FALSE(QFile::exists(autostartEntry())) << "signing out leaves nothing to start at login";
}

// Runs in a child process whose session bus does not exist, so the secret store cannot be written.
TEST(LoginWithoutSecretStore, ChildSide) {
    // The missing bus has to be in the environment when the process starts, so a normal run skips
    // this test.
    if (qEnvironmentVariableIsEmpty("KESTRUNE_APP_CHILD")) {
        GTEST_SKIP() << "runs only as the child of LoginWithoutSecretStore.SaveFailureChangesNothing";
    }
    // Uses its own server instead of the Login fixture, whose SetUp() would already call
    // Account::remove() on the unreachable store.
    TestServer server;
    server.start();
    test::ModelRig rig;
    EXPECT_EQ(loginError(*rig.model, server.url(), kUser, kPassword),
              QStringLiteral("Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden (-25291)."));
    EXPECT_EQ(rig.model->account(), std::nullopt);
    EXPECT_EQ(rig.model->state(), AppState::signedOut());
    // The credentials are saved before the drive is touched. In the other order a failed save
    // would leave a drive without an account.
    EXPECT_TRUE(rig.domains.journal.isEmpty());
    EXPECT_FALSE(rig.model->hasTimers());
}

TEST(LoginWithoutSecretStore, SaveFailureChangesNothing) {
    // Keeps a child from starting children of its own, should it ever run with a wider filter.
    if (!qEnvironmentVariableIsEmpty("KESTRUNE_APP_CHILD")) {
        GTEST_SKIP();
    }
    // A copy of the parent's environment with two entries changed. The parent's own bus address
    // stays as it is for the other tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRUNE_APP_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kein-bus"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=LoginWithoutSecretStore.ChildSide")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // The exit code is 0 as well when the test is skipped or the filter matches nothing. One
    // passed test proves that the child ran its checks.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

}  // namespace
}  // namespace kestrune
