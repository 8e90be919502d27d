// The tunnels inside the application model (launch, timers, wake, sign-in, sign-out) and the tray's tunnel
// section.
#include "app/model/AppModel.h"
#include "app/ui/MenuContent.h"
#include "tests/app/AppFixtures.h"
#include "tests/app/UrlRecorder.h"
#include "tests/support/TestServer.h"
#include "tests/tunnels/TunnelFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

// Runs the application model against a real server process, while the test fires timers and wake
// events by hand. SetUp() builds the model but neither starts it nor signs in, so each test
// chooses its own way in.
class ModelTunnels : public ::testing::Test {
protected:
    void SetUp() override {
        // Two tunnels with one port each, so two listeners are expected. Only "intranet" has a
        // page and a shortcut: "buha" gets no desktop link, and its tray entry is disabled.
        server.config()["tunnels"] =
            QJsonObject{{QString::fromLatin1(TestServer::kUser),
                         QJsonArray{QJsonObject{{"name", "intranet"},
                                                {"host", "intranet.firma.local"},
                                                {"ports", QJsonArray{40080}},
                                                {"url", "http://intranet.firma.local/"},
                                                {"shortcut", "Intranet"},
                                                {"windowsAuth", true}},
                                    QJsonObject{{"name", "buha"},
                                                {"host", "buha.firma.local"},
                                                {"ports", QJsonArray{40081}},
                                                {"description", "Buchhaltung"}}}}};
        server.start();
        account = Account{server.url(), QString::fromLatin1(TestServer::kUser),
                          QString::fromLatin1(TestServer::kPassword), std::nullopt};
        // The helper writes into the same journal as the domains, so the order of their calls can
        // be compared by index.
        helper.journal = &domains.journal;
        tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
        model = std::make_unique<AppModel>(
            AppModelServices{
                &domains, &workspace, &timers, &clock, &AccountStore::secretStore(),
                LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"))},
            options);
    }
    void TearDown() override {
        // Lets work under way finish before the stored account is removed. The model is null when
        // SetUp() failed before building it.
        if (model) {
            settle(*model);
        }
        try {
            // The account store is not a member of the fixture, so a saved account could carry
            // over into the next test. A failing removal is ignored.
            await(Account::remove());
        } catch (...) {
        }
    }
    // Counts from the server's start, so tests with several steps compare differences.
    int listRequests() { return server.requestCount(QStringLiteral("GET /api/tunnels")); }
    QStringList texts() {
        QStringList out;
        // Flattens the section for comparison: separators become "---", and disabled entries get "
        // (aus)" appended.
        for (const MenuEntry& e : MenuContent::tunnelEntries(*model)) {
            out << (e.kind == MenuEntry::Kind::separator
                        ? QStringLiteral("---")
                        : e.text + (e.enabled ? QString() : QStringLiteral(" (aus)")));
        }
        return out;
    }

    TestServer server;
    Account account;
    MemoryDomains domains;
    ManualTimers timers;
    ManualClock clock{1'800'000'000.0};
    Workspace workspace;
    FakeHelper helper;
    QTemporaryDir dir;
    // Declared last and so destroyed first, while the services it holds pointers to still exist.
    std::unique_ptr<AppModel> model;
};

TEST_F(ModelTunnels, LaunchRefreshesTheTunnelsBeforeTheTimersStart) {
    await(Account::save(account));
    // -1 would mean that the helper was never called, so the 0 expected below proves both the call
    // and that no health timer was live at that moment.
    int healthTimersAtHelperCall = -1;
    helper.onCall = [&] { healthTimersAtHelperCall = timers.live(AppModel::kHealthInterval); };
    model->start();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(listRequests(), 1);
    EXPECT_EQ(healthTimersAtHelperCall, 0);
    EXPECT_EQ(timers.live(AppModel::kHealthInterval), 1);
    EXPECT_EQ(model->tunnels().listenerKeys().size(), 2);
}

TEST_F(ModelTunnels, HealthTimerAndWakeRefreshOnlyWhileConnected) {
    await(Account::save(account));
    model->start();
    ASSERT_TRUE(settle(*model));
    struct Case {
        const char* what;
        bool sharesFail;
        bool wake;
        int refreshes;
    };
    // The order matters: the third case still begins connected, and the health pass itself finds
    // the shares failing and leaves the tunnels alone. The fourth then wakes a model that is
    // already offline.
    const Case cases[] = {
        {"health timer, connected", false, false, 1},
        {"wake, connected", false, true, 1},
        {"health timer, offline", true, false, 0},
        {"wake, offline", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sharesFail) {
            // Only the share list fails. The tunnel endpoint still answers, so a count of 0 means
            // that the model did not ask.
            server.setFaults(QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 500}}});
        } else {
            server.clearFaults();
        }
        const int before = listRequests();
        if (c.wake) {
            Q_EMIT workspace.didWake();
        } else {
            timers.fire(AppModel::kHealthInterval);
        }
        ASSERT_TRUE(settle(*model));
        EXPECT_EQ(listRequests() - before, c.refreshes);
        // Listeners keep working whatever the state.
        EXPECT_EQ(model->tunnels().listenerKeys().size(), 2);
    }
}

TEST_F(ModelTunnels, SignInRefreshesAndSignOutWithdrawsBeforeTheDrivesGo) {
    const QString link = dir.filePath(QStringLiteral("Desktop/Intranet.desktop"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Desktop"))));
    await(model->login(account.server, account.username, account.password));
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->tunnels().targets().size(), 2);
    // One call carries the entries of both tunnels.
    EXPECT_EQ(helper.calls.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(link));

    // Drops the sign-in's entries, so the positions below belong to the sign-out alone.
    domains.journal.clear();
    await(model->signOut());
    ASSERT_TRUE(settle(*model));
    const qsizetype withdrawn = domains.journal.indexOf(QStringLiteral("helper 0"));
    const QStringList removals = domains.journalOf(QStringLiteral("remove"));
    ASSERT_GE(withdrawn, 0) << qPrintable(domains.journal.join(u','));
    ASSERT_FALSE(removals.isEmpty());
    // The helper's entries must be withdrawn before the first drive is removed; both lookups are
    // asserted above, so neither index is -1 here.
    EXPECT_LT(withdrawn, domains.journal.indexOf(removals.first()));
    EXPECT_TRUE(model->tunnels().targets().isEmpty());
    EXPECT_TRUE(model->tunnels().listenerKeys().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(link)) << "the tunnel's desktop link goes with the account";
}

// Signing in again while the sign-out still waits for the helper: the sign-in comes last and stands. The rest
// of the sign-out (links, domain, stored account, state) belongs to the session before it.
TEST_F(ModelTunnels, ASignInWhileTheSignOutWaitsOnTheHelperStands) {
    const QString link = dir.filePath(QStringLiteral("Desktop/Intranet.desktop"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Desktop"))));
    await(model->login(account.server, account.username, account.password));
    ASSERT_TRUE(settle(*model));
    const QMap<QString, QString> mapping = model->tunnels().applied();
    ASSERT_EQ(mapping.size(), 2);
    bool signedInAgain = false;
    // Called while the helper handles a request. An empty map is the sign-out's withdrawal, and
    // only the first one starts a sign-in. The flag is set before the co_await because that login
    // calls the helper again, and a further withdrawal must not start another.
    helper.hold = [&](const QMap<QString, QString>& map) -> QCoro::Task<void> {
        if (map.isEmpty() && !signedInAgain) {
            signedInAgain = true;
            co_await model->login(account.server, account.username, account.password);
        }
    };
    domains.journal.clear();
    await(model->signOut());
    // The function refers to locals of this test, so it must not stay in the fixture's helper.
    helper.hold = nullptr;
    ASSERT_TRUE(settle(*model));
    // Without this check the test could pass without the two operations ever having overlapped.
    ASSERT_TRUE(signedInAgain);
    EXPECT_TRUE(model->account());
    EXPECT_TRUE(model->state().isConnected());
    EXPECT_EQ(model->tunnels().applied(), mapping);
    // The last word to the helper has to be the full mapping, not the sign-out's empty one.
    EXPECT_EQ(helper.calls.last(), mapping);
    EXPECT_EQ(model->tunnels().listenerKeys().size(), 2);
    EXPECT_TRUE(QFileInfo::exists(link));
    EXPECT_TRUE(domains.journalOf(QStringLiteral("remove")).isEmpty())
        << qPrintable(domains.journal.join(u','));
    EXPECT_EQ(domains.registered.size(), 1);
    const std::optional<Account> stored = await(Account::load());
    EXPECT_TRUE(stored);
    // Exactly one: the older session's timer must not run on beside the new one, nor may the
    // sign-out's remainder stop the new one.
    EXPECT_EQ(timers.live(AppModel::kHealthInterval), 1);
    await(model->signOut());
}

TEST_F(ModelTunnels, TheTrayShowsTheTunnelSection) {
    EXPECT_TRUE(texts().isEmpty()) << "nothing without an account";

    // Without the helper the section shrinks to a single set-up entry naming both tunnels.
    helper.missing = true;
    await(model->login(account.server, account.username, account.password));
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(
        texts(),
        (QStringList{"---", QStringLiteral(u"Intranet, Buchhaltung einrichten \u2026 (Administrator)")}));

    helper.missing = false;
    // A refusal is shown differently from an absent helper: the tunnels stay listed and the reason
    // follows as a warning line.
    helper.refusal = Error(ErrorDomain::kHelper, HelperCode::kRefused, QStringLiteral("ungültige Einträge"));
    await(model->tunnels().refresh(account));
    EXPECT_EQ(texts(), (QStringList{"---", QStringLiteral("Intranet öffnen"),
                                    QStringLiteral("Buchhaltung öffnen (aus)"),
                                    QStringLiteral(u"\u26A0\uFE0E Hilfsdienst: ungültige Einträge")}));

    // The warning lasts only until a refresh succeeds.
    helper.refusal.reset();
    await(model->tunnels().refresh(account));
    EXPECT_EQ(texts(), (QStringList{"---", QStringLiteral("Intranet öffnen"),
                                    QStringLiteral("Buchhaltung öffnen (aus)")}));

    // Choosing a tunnel opens its page with the desktop's handler.
    UrlRecorder browser(QStringLiteral("http"));
    // Runs the action of each command entry; the one recorded address shows that nothing but the
    // intranet page was opened.
    for (const MenuEntry& e : MenuContent::tunnelEntries(*model)) {
        if (e.kind == MenuEntry::Kind::command) {
            e.action();
        }
    }
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(QStringLiteral("http://intranet.firma.local/"))});
    await(model->signOut());
}

}  // namespace
}  // namespace kestrune::test
