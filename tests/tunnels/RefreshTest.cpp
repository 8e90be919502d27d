// The refresh pass and the stop sequence against the reference server's tunnel list, with a fake helper.
#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/TunnelService.h"
#include "app/tunnels/WindowsLogins.h"
#include "platform/log/Log.h"
#include "tests/support/Await.h"
#include "tests/support/TestServer.h"
#include "tests/tunnels/TunnelFixture.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

using tunnels::TunnelService;

// Runs whole refresh passes and stops of a TunnelService and checks what each leaves behind: the
// helper's mapping, the listeners, the icons, the stored logins and the log. serve() restarts the
// reference server with a new list and sets the account, so it comes before the first pass(),
// which runs one refresh to its end. The fake helper records the mappings it is sent, and its
// hooks let a test act in the middle of a pass or a stop. Logins are read back with `secret-tool`
// from the real secret store, which outlives a test, so tests that store them end with a stop.
QJsonObject target(const QString& name, const QString& host, QJsonArray ports, QJsonObject extra = {}) {
    QJsonObject t{{"name", name}, {"host", host}, {"ports", ports}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        t.insert(it.key(), it.value());
    }
    return t;
}

// The network-password items of a host as `secret-tool` shows them: `count` items; labels and secrets come
// on its standard output, the attributes of all of them on its error output.
struct LoginItems {
    int count = 0;
    QString text;
};
// Blocks until the tool has ended. Since it asks the store itself and not the service, it also
// sees items that the service did not create.
LoginItems loginItems(const QString& host) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), host});
    tool.waitForFinished(20000);
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    // A label on the very first line has no line break before it and is counted on its own: "label
    // = a\nlabel = b" gives 1 + 1 = 2.
    return LoginItems{
        int(out.count(QStringLiteral("\nlabel = ")) + (out.startsWith(QStringLiteral("label = ")) ? 1 : 0)),
        out + QString::fromUtf8(tool.readAllStandardError())};
}

// The service comes after the helper, the clock and the directory it was set up with, so it is
// destroyed before them.
class RefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mutex allows lines to be logged from other threads while a test reads them through
        // logged().
        log::setSink([this](log::Level, const QString& line) {
            QMutexLocker lock(&logMutex);
            logLines << line;
        });
        // One plain colour, so that a single pixel is enough to recognise the icon after its way
        // through the server.
        QImage icon(8, 8, QImage::Format_ARGB32);
        icon.fill(Qt::red);
        icon.save(QDir(server.rootPath()).filePath(QStringLiteral("icon.png")), "PNG");
        tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
        service = std::make_unique<TunnelService>(options);
        // Counts the signal instead of comparing lists: assigning an equal list again would not
        // show in the list itself.
        QObject::connect(service.get(), &TunnelService::targetsChanged, [this] { ++targetAssignments; });
    }
    // The sink captures this fixture, so it has to go before the members it writes to.
    void TearDown() override { log::setSink({}); }

    // The server's list from now on (the server restarts with it).
    void serve(const QJsonArray& targets) {
        // The configuration is changed while the server is down, and the account is rebuilt after
        // the start because it takes the server's URL from there.
        server.stop();
        server.config()["tunnels"] = QJsonObject{{QString::fromLatin1(TestServer::kUser), targets}};
        server.start();
        account = Account{server.url(), QString::fromLatin1(TestServer::kUser),
                          QString::fromLatin1(TestServer::kPassword), std::nullopt};
    }
    void pass() { await(service->refresh(account)); }
    QStringList logged() {
        QMutexLocker lock(&logMutex);
        return logLines;
    }

    TestServer server;
    FakeHelper helper;
    ManualClock clock;
    QTemporaryDir dir;
    Account account;
    std::unique_ptr<TunnelService> service;
    int targetAssignments = 0;
    QMutex logMutex;
    QStringList logLines;
};

TEST_F(RefreshTest, MapsEachHostOnceAndOpensAListenerPerPort) {
    // Three targets on two hosts: "srv" and "srv2" share one address, and "leer" has no ports, so
    // it is mapped but gets no listener.
    serve({target("srv", "srv.firma.local", {40022, 43389}), target("srv2", "srv.firma.local", {40080}),
           target("leer", "leer.firma.local", {})});
    pass();
    // Both hosts travel in a single call, since a call carries the whole mapping and not a change
    // to it.
    ASSERT_EQ(helper.calls.size(), 1);
    const QMap<QString, QString> expected{
        {QStringLiteral("srv.firma.local"), tunnels::loopbackAddress(QStringLiteral("srv.firma.local"))},
        {QStringLiteral("leer.firma.local"), tunnels::loopbackAddress(QStringLiteral("leer.firma.local"))}};
    EXPECT_EQ(helper.calls[0], expected);
    EXPECT_EQ(service->applied(), expected);
    QStringList keys = service->listenerKeys();
    // Sorting makes the comparison independent of the listeners' order. "srv2:40080" comes first
    // because '2' sorts before ':'.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"srv2:40080", "srv:40022", "srv:43389"}));
    EXPECT_FALSE(service->helperMissing());
    EXPECT_FALSE(service->lastError());
}

// Checks counters as well as the state, since a second pass that did all the work again would end
// with the same listeners.
TEST_F(RefreshTest, AnUnchangedListChangesNothing) {
    serve({target("srv", "srv.firma.local", {40022})});
    pass();
    pass();
    EXPECT_EQ(targetAssignments, 1) << "an equal list is not assigned again";
    EXPECT_EQ(helper.calls.size(), 1) << "the same mapping is not sent twice";
    EXPECT_EQ(service->listenerKeys(), QStringList{"srv:40022"});
}

TEST_F(RefreshTest, ListChangesFollowTheServer) {
    struct Step {
        const char* what;
        QJsonArray list;
        QStringList keys;
        // Counted from the start of the test, not per step.
        int helperCalls;
    };
    // The steps build on each other with the same service. Changing only the ports leaves the
    // host's mapping alone, so the count stays at 1 for three steps; the new host makes it 2, and
    // withdrawing everything is a call of its own, the third.
    const Step steps[] = {
        {"two ports", {target("srv", "srv.firma.local", {40022, 43389})}, {"srv:40022", "srv:43389"}, 1},
        {"one port dropped", {target("srv", "srv.firma.local", {43389})}, {"srv:43389"}, 1},
        {"ports outside the range are skipped",
         {target("srv", "srv.firma.local", {0, 43389, 70000})},
         {"srv:43389"},
         1},
        {"another host", {target("neu", "neu.firma.local", {40443})}, {"neu:40443"}, 2},
        {"empty list withdraws everything", {}, {}, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        serve(step.list);
        pass();
        QStringList keys = service->listenerKeys();
        keys.sort();
        EXPECT_EQ(keys, step.keys);
        EXPECT_EQ(helper.calls.size(), step.helperCalls);
    }
    // Withdrawing means sending an empty mapping.
    EXPECT_TRUE(helper.calls.last().isEmpty());
    EXPECT_TRUE(service->applied().isEmpty());
    EXPECT_TRUE(service->targets().isEmpty());
    // The log names the port as the list gave it. Cut to 16 bits, 70000 would have become 4464, a
    // valid port that nobody asked for.
    EXPECT_TRUE(logged().filter(QStringLiteral("Lauscher srv:70000")).size() >= 1);
    EXPECT_TRUE(logged().filter(QStringLiteral("Lauscher srv:0")).size() >= 1);
}

TEST_F(RefreshTest, AMissingHelperStopsThePassAfterTheList) {
    helper.missing = true;
    // The target also asks for a login and an icon, so the checks below can show that the pass
    // ended before either was touched.
    serve({target("srv", "srv.firma.local", {40022},
                  {{"windowsAuth", true}, {"shortcutIcon", true}, {"icon", "icon.png"}})});
    pass();
    EXPECT_EQ(service->targets().size(), 1);
    EXPECT_TRUE(service->helperMissing());
    EXPECT_TRUE(service->listenerKeys().isEmpty());
    EXPECT_TRUE(helper.calls.isEmpty());
    // A missing helper is reported through helperMissing() alone and is not an error.
    EXPECT_FALSE(service->lastError());
    EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/tunnels/srv/icon")), 0);
    EXPECT_EQ(loginItems(QStringLiteral("srv.firma.local")).count, 0);

    // Installing the helper takes effect at the next pass.
    helper.missing = false;
    pass();
    EXPECT_FALSE(service->helperMissing());
    EXPECT_EQ(service->listenerKeys(), QStringList{"srv:40022"});
    // The second pass stored logins for this host; the stop deletes them so that they do not reach
    // later tests.
    await(service->stop());
}

TEST_F(RefreshTest, ARefusalShowsUntilAPassSucceeds) {
    serve({target("srv", "srv.firma.local", {40022})});
    // The fake helper answers with this error until it is reset. The service shows its text behind
    // the prefix "Hilfsdienst: ".
    helper.refusal = Error(ErrorDomain::kHelper, HelperCode::kRefused, QStringLiteral("ungültige Einträge"));
    pass();
    EXPECT_EQ(service->lastError(), QStringLiteral("Hilfsdienst: ungültige Einträge"));
    EXPECT_TRUE(service->listenerKeys().isEmpty());
    // A refused mapping does not count as applied, so the next pass has something to send again.
    EXPECT_TRUE(service->applied().isEmpty());
    EXPECT_TRUE(logged().contains(QStringLiteral("Hilfsdienst: ungültige Einträge")));

    helper.refusal.reset();
    pass();
    EXPECT_EQ(helper.calls.size(), 2) << "the refused mapping is offered again";
    EXPECT_FALSE(service->lastError());
    EXPECT_EQ(service->listenerKeys(), QStringList{"srv:40022"});
}

// Another user listening first on one of a host's addresses would receive what the user's programs send to
// that host's name: the host stays out of the mapping while the address is taken, and the user is told.
TEST_F(RefreshTest, AnAddressTakenByAnotherUserKeepsItsHostOutOfTheMapping) {
    // Listening under another user id takes root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const QString srv = QStringLiteral("srv.firma.local");
    const QString web = QStringLiteral("web.firma.local");
    const QString srvAddress = tunnels::loopbackAddress(srv);
    const QMap<QString, QString> onlyWeb{{web, tunnels::loopbackAddress(web)}};
    const QMap<QString, QString> both{{srv, srvAddress}, {web, tunnels::loopbackAddress(web)}};
    struct Case {
        const char* when;
        bool whileMappingIsSent;  // taken after the pass looked, before its listener binds
        QList<QMap<QString, QString>> calls;
    };
    // In the first case the pass sees the taken address and leaves the host out from the start. In
    // the second it has already sent both hosts when its listener cannot bind, so a second call
    // takes the host back. The order matters: the first case needs nothing applied yet, because a
    // mapping that is already in place is not sent again.
    const Case cases[] = {
        {"taken before the pass", false, {onlyWeb}},
        {"taken while the mapping is sent", true, {both, onlyWeb}},
    };
    // Only port 40023 will be taken. 40022 shows that one taken port is enough to keep the whole
    // host out of the mapping.
    serve({target("srv", srv, {40022, 40023}), target("web", web, {40080})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        {
            // Owns the other user's listener; the end of this block frees the address for the pass
            // that follows.
            std::unique_ptr<otheruser::ListenerAs> other;
            const auto takeAddress = [&] {
                other = std::make_unique<otheruser::ListenerAs>(otheruser::kNobody, srvAddress, 40023);
            };
            if (c.whileMappingIsSent) {
                helper.onCall = [&] {
                    // The helper is called twice in this case; the address is taken during the
                    // first call only.
                    if (!other) {
                        takeAddress();
                    }
                };
            } else {
                takeAddress();
            }
            // Leaves only this pass's calls and log lines for the exact comparisons below.
            helper.calls.clear();
            {
                QMutexLocker lock(&logMutex);
                logLines.clear();
            }
            pass();
            // The hook refers to locals of this block and must not outlive them.
            helper.onCall = nullptr;
            // Without the other listener in place the checks below would prove nothing.
            ASSERT_TRUE(other && other->listening());
            EXPECT_EQ(helper.calls, c.calls);
            EXPECT_EQ(service->applied(), onlyWeb);
            QStringList keys = service->listenerKeys();
            keys.sort();
            // The free port of the unmapped host still has its listener.
            EXPECT_EQ(keys, (QStringList{"srv:40022", "web:40080"}));
            const QString where = QStringLiteral("%1:40023").arg(srvAddress);
            ASSERT_TRUE(service->lastError());
            EXPECT_TRUE(service->lastError()->contains(where)) << service->lastError()->toStdString();
            EXPECT_TRUE(service->lastError()->contains(QStringLiteral("Benutzer 65534")));
            const QStringList lines = logged().filter(where);
            // Told once per pass, also when the pass had to send a second mapping.
            ASSERT_EQ(lines.size(), 1) << logged().join(u'\n').toStdString();
            EXPECT_TRUE(lines[0].contains(QStringLiteral("Benutzer 65534"))) << lines[0].toStdString();
        }
        // Once the address is free again, the next pass maps the host and opens its listener.
        helper.calls.clear();
        pass();
        EXPECT_EQ(helper.calls, (QList<QMap<QString, QString>>{both}));
        EXPECT_EQ(service->applied(), both);
        EXPECT_TRUE(service->listenerKeys().contains(QStringLiteral("srv:40023")));
        EXPECT_FALSE(service->lastError());
        // The next case starts without the host's listener.
        serve({target("web", web, {40080})});
        // Dropping the host closes its listener on 40023, which would otherwise keep the other
        // user from binding there. It also leaves only the web host applied for the next case.
        pass();
        serve({target("srv", srv, {40022, 40023}), target("web", web, {40080})});
    }
}

// A pass that was still waiting when the user signed out ends there: nothing of it is mapped, opened or
// stored for the account that is gone.
TEST_F(RefreshTest, ASignOutDuringAPassEndsThatPass) {
    const QString host = QStringLiteral("rdp.firma.local");
    const QMap<QString, QString> mapping{{host, tunnels::loopbackAddress(host)}};
    struct Case {
        const char* waitingFor;
        bool list;  // else the helper call
        QList<QMap<QString, QString>> calls;
    };
    // While the list is pending nothing has been sent, so there is nothing to take back. Once the
    // helper has the mapping, an empty one must follow.
    const Case cases[] = {
        {"the list", true, {}},
        {"the helper, which took the mapping", false, {mapping, {}}},
    };
    // Asks for a login and a shortcut, the two things a pass could leave outside the process.
    serve({target(
        "rdp", host, {43389},
        {{"windowsAuth", true}, {"shortcut", "Intranet"}, {"url", "https://intranet.firma.local/"}})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitingFor);
        helper.calls.clear();
        std::optional<QCoro::Task<void>> signingOut;
        if (c.list) {
            // Read before the pass starts, so the wait below is for this pass's request and not an
            // earlier one.
            const int before = server.requestCount(QStringLiteral("GET /api/tunnels"));
            // The delay keeps the list pending long enough for the sign-out to happen in between.
            server.setFaults(
                QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/tunnels"}, {"delayMs", 1500}}});
            // The task starts at once and is awaited only after the stop, so the pass is still
            // waiting for the list when the user signs out.
            auto passing = service->refresh(account);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return server.requestCount(QStringLiteral("GET /api/tunnels")) > before; }, 10000));
            await(service->stop());
            await(std::move(passing));
        } else {
            // Signs out from within the helper call. The stop's task is only started here and
            // awaited after the pass, because the helper call has to return before the pass can go
            // on.
            helper.onCall = [&] {
                // Taking the mapping back calls the helper again; without this check that call
                // would start another stop.
                if (!signingOut) {
                    signingOut = service->stop();
                }
            };
            pass();
            helper.onCall = nullptr;
            ASSERT_TRUE(signingOut);
            await(std::move(*signingOut));
        }
        EXPECT_EQ(helper.calls, c.calls) << "a mapping that landed after the sign-out is taken back";
        EXPECT_TRUE(service->applied().isEmpty());
        EXPECT_TRUE(service->targets().isEmpty());
        EXPECT_TRUE(service->listenerKeys().isEmpty());
        EXPECT_EQ(loginItems(host).count, 0);
        // No shortcut was written to the desktop folder inside the temporary directory.
        EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("Desktop"))).entryList(QDir::Files).isEmpty());
    }
    // The next session's pass does everything again.
    pass();
    EXPECT_EQ(service->listenerKeys(), QStringList{"rdp:43389"});
    // Two items belong to one login, so this shows that the earlier sign-outs do not keep the next
    // session from storing it.
    EXPECT_EQ(loginItems(host).count, 2);
    await(service->stop());
}

// A new session's pass that runs while the sign-out still waits for the helper to take the mapping back keeps
// all it set up: the rest of that sign-out belongs to the session before.
TEST_F(RefreshTest, APassOfTheNextSessionOutlivesTheStopBeforeIt) {
    const QString host = QStringLiteral("rdp.firma.local");
    const QMap<QString, QString> mapping{{host, tunnels::loopbackAddress(host)}};
    serve({target("rdp", host, {43389}, {{"windowsAuth", true}})});
    pass();
    ASSERT_EQ(service->applied(), mapping);
    bool signedInAgain = false;
    // Runs while the helper holds its answer back. When the stop sends the empty mapping, a
    // complete new pass takes place before that stop continues.
    helper.hold = [&](const QMap<QString, QString>& map) -> QCoro::Task<void> {
        // The flag limits this to the first withdrawal and later proves that it took place.
        if (map.isEmpty() && !signedInAgain) {
            signedInAgain = true;
            co_await service->refresh(account);
        }
    };
    await(service->stop());
    // The last stop of the test must run without a new session in between.
    helper.hold = nullptr;
    ASSERT_TRUE(signedInAgain);
    EXPECT_EQ(helper.calls, (QList<QMap<QString, QString>>{mapping, {}, mapping}))
        << "the next session sends its mapping after the withdrawal, though it is the same";
    EXPECT_EQ(service->applied(), mapping);
    EXPECT_EQ(service->targets().size(), 1);
    EXPECT_EQ(service->listenerKeys(), QStringList{"rdp:43389"});
    // The first stop resumed after the new pass had stored its logins and must not have deleted
    // them.
    EXPECT_EQ(loginItems(host).count, 2);
    // With no new session in between, the same stop removes everything, logins included.
    await(service->stop());
    EXPECT_TRUE(service->applied().isEmpty());
    EXPECT_EQ(loginItems(host).count, 0);
}

TEST_F(RefreshTest, AFailedListKeepsEverythingAsItWas) {
    serve({target("srv", "srv.firma.local", {40022})});
    pass();
    // The server now answers the list request with an error, which must not be taken for an empty
    // list: that would withdraw everything.
    server.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/tunnels"}, {"status", 500}}});
    pass();
    EXPECT_EQ(service->targets().size(), 1);
    EXPECT_EQ(service->listenerKeys(), QStringList{"srv:40022"});
    EXPECT_EQ(targetAssignments, 1);
    // The failure shows in the log, once for the one failed pass.
    EXPECT_EQ(logged().filter(QStringLiteral("Tunnel-Ziele: ")).size(), 1);
}

TEST_F(RefreshTest, IconsAreFetchedOnceAndOnlyWhenAsked) {
    // The four targets differ in what they ask for: no flag, a flag set to false, a flag with an
    // icon, and a flag for which the server has no icon.
    serve({target("ohne", "a.firma.local", {40001}, {{"icon", "icon.png"}}),
           target("aus", "b.firma.local", {40002}, {{"shortcutIcon", false}, {"icon", "icon.png"}}),
           target("mit", "c.firma.local", {40003}, {{"shortcutIcon", true}, {"icon", "icon.png"}}),
           target("kaputt", "d.firma.local", {40004}, {{"shortcutIcon", true}})});
    pass();
    pass();
    EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/tunnels/ohne/icon")), 0);
    EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/tunnels/aus/icon")), 0);
    EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/tunnels/mit/icon")), 1);
    // One request in each of the two passes.
    EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/tunnels/kaputt/icon")), 2)
        << "a failure is retried";
    EXPECT_EQ(service->icons().keys(), QStringList{"mit"});
    EXPECT_EQ(service->icons().value(QStringLiteral("mit")).pixelColor(0, 0), QColor(Qt::red));
}

TEST_F(RefreshTest, WindowsLoginsAreKeptUntilStop) {
    const QString host = QStringLiteral("rdp.firma.local");
    // The domain appears in the stored user as FIRMA\anna, and the description at the end of the
    // item's comment.
    serve({target("rdp", host, {43389},
                  {{"windowsAuth", true}, {"domain", "FIRMA"}, {"description", "Terminalserver"}})});
    pass();
    pass();
    LoginItems items = loginItems(host);
    ASSERT_EQ(items.count, 2) << "two items, also after a second pass";
    const QString both = items.text;
    // The text holds both items together, so a line only has to appear in one of them; the two
    // authtype lines cannot come from the same item.
    for (const QString& line :
         {QStringLiteral("label = rdp.firma.local (Kestrune)"), QStringLiteral("secret = anna-pw"),
          QStringLiteral("attribute.authtype = ntlm"), QStringLiteral("attribute.authtype = default"),
          QStringLiteral("attribute.user = FIRMA\\anna"), QStringLiteral("attribute.protocol = http"),
          QStringLiteral("attribute.port = 80"),
          QStringLiteral(u"attribute.comment = Von Kestrune angelegt \u2013 Anmeldung an "
                         u"Terminalserver")}) {
        EXPECT_TRUE(both.contains(line)) << qPrintable(line) << "\n" << qPrintable(both);
    }

    // An item of the same server under another label is not ours.
    QProcess store;
    store.start(QStringLiteral("secret-tool"),
                {QStringLiteral("store"), QStringLiteral("--label=Fremd"), QStringLiteral("xdg:schema"),
                 QStringLiteral("org.gnome.keyring.NetworkPassword"), QStringLiteral("server"), host,
                 QStringLiteral("user"), QStringLiteral("jemand")});
    // The tool reads the secret from its standard input; closing the channel marks its end,
    // without which the tool would keep waiting.
    store.write("geheim");
    store.closeWriteChannel();
    ASSERT_TRUE(store.waitForFinished(20000));

    // The empty list leaves the logins; stop after a list with the target deletes them.
    serve({});
    pass();
    // The service's two items and the foreign one.
    EXPECT_EQ(loginItems(host).count, 3);
    serve({target("rdp", host, {43389}, {{"windowsAuth", true}})});
    pass();
    await(service->stop());
    items = loginItems(host);
    // Both items of the service are gone. The foreign one stays although it names the same server,
    // so the server's name alone does not decide what is deleted.
    ASSERT_EQ(items.count, 1);
    EXPECT_TRUE(items.text.contains(QStringLiteral("label = Fremd")));
}

TEST_F(RefreshTest, StopWithdrawsTheMappingAndKeepsWhatOutlivesASignOut) {
    serve({target("srv", "srv.firma.local", {40022}, {{"shortcutIcon", true}, {"icon", "icon.png"}})});
    pass();
    ASSERT_EQ(service->listenerKeys().size(), 1);
    await(service->stop());
    EXPECT_TRUE(service->listenerKeys().isEmpty());
    EXPECT_TRUE(service->targets().isEmpty());
    EXPECT_TRUE(service->applied().isEmpty());
    // The pass sent the mapping and the stop an empty one.
    ASSERT_EQ(helper.calls.size(), 2);
    EXPECT_TRUE(helper.calls[1].isEmpty());
    // Icons and the account stay after a sign-out, unlike the targets, the listeners and the
    // mapping.
    EXPECT_EQ(service->icons().size(), 1);
    EXPECT_TRUE(service->account());

    // Without the helper file nothing can be withdrawn; `applied` keeps the mapping for later.
    pass();
    helper.missing = true;
    await(service->stop());
    // The third call is the mapping of the pass just before; the stop without a helper added none.
    EXPECT_EQ(helper.calls.size(), 3);
    EXPECT_FALSE(service->applied().isEmpty());

    // The next pass rebuilds everything, without fetching the icon again.
    helper.missing = false;
    pass();
    EXPECT_EQ(service->listenerKeys().size(), 1);
    // One request over all three passes, because the icon outlived both stops.
    EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/tunnels/srv/icon")), 1);
}

}  // namespace
}  // namespace kestrune::test
