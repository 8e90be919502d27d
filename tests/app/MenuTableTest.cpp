// The tray menu as a table (texts, order, enabled state, separators, shortcut) for each state a user meets,
// compared with the expected table; the tray icon and tooltip per state. Each state's menu is also saved as
// a screenshot: of the whole screen with the tray icon when a real tray runs (scripts/tray-screenshots, Xvfb
// and trayer), else of the menu alone. Screenshots are for the eye; the tables are what is checked.
#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/ui/KestruneApp.h"
#include "app/ui/MenuContent.h"
#include "app/ui/StatusWindow.h"
#include "app/updater/UpdateSettings.h"
#include "app/updater/Updater.h"
#include "tests/app/AppFixtures.h"
#include "tests/app/UrlRecorder.h"
#include "tests/support/TestServer.h"
#include "tests/tunnels/TunnelFixture.h"
#include "tests/updater/UpdaterFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using test::await;
using test::settle;

// One row per entry: "---" separator; "= text" a readable text; "· text" a dimmed text; "> text" a command;
// "x text" a command that cannot be chosen; a shortcut follows in brackets as the menu shows it.
QStringList table(const QList<MenuEntry>& entries) {
    QStringList rows;
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
            case MenuEntry::Kind::separator:
                rows << QStringLiteral("---");
                continue;
            case MenuEntry::Kind::text:
                rows << (entry.readable ? QStringLiteral("= ") : QStringLiteral("· ")) + entry.text;
                continue;
            case MenuEntry::Kind::command:
                break;
        }
        QString row = (entry.enabled ? QStringLiteral("> ") : QStringLiteral("x ")) + entry.text;
        if (!entry.shortcut.isEmpty()) {
            row += QStringLiteral(" [") + entry.shortcut.toString(QKeySequence::NativeText) + u']';
        }
        rows << row;
    }
    return rows;
}

// The menu the tray shows holds exactly the table's entries.
void expectRendered(const QMenu& menu, const QList<MenuEntry>& entries) {
    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), entries.size());
    for (qsizetype i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i]->isSeparator(), entries[i].kind == MenuEntry::Kind::separator) << i;
        EXPECT_EQ(actions[i]->text(), entries[i].text) << i;
        EXPECT_EQ(actions[i]->isEnabled(),
                  entries[i].kind == MenuEntry::Kind::text ? entries[i].readable : entries[i].enabled)
            << i;
        EXPECT_EQ(actions[i]->shortcut(), entries[i].shortcut) << i;
    }
}

QString screenshotFolder() {
    const QString folder = qEnvironmentVariableIsSet("KESTRUNE_SCREENSHOT_DIR")
                               ? qEnvironmentVariable("KESTRUNE_SCREENSHOT_DIR")
                               : QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder;
}

class MenuTable : public ::testing::Test {
protected:
    void SetUp() override {
        await(Account::remove());
        KestruneApp::installGermanTranslations(*QCoreApplication::instance());
        server.config()["tunnels"] =
            QJsonObject{{QString::fromLatin1(test::TestServer::kUser),
                         QJsonArray{QJsonObject{{"name", "intranet"},
                                                {"host", "intranet.firma.local"},
                                                {"ports", QJsonArray{40180}},
                                                {"url", "http://intranet.firma.local/"},
                                                {"shortcut", "Intranet"}},
                                    QJsonObject{{"name", "buha"},
                                                {"host", "buha.firma.local"},
                                                {"ports", QJsonArray{40181}},
                                                {"description", "Buchhaltung"}}}}};
        server.start();
        updater::UpdaterOptions updaterOptions;
        updaterOptions.settings = world.settings();
        updaterOptions.executablePath = world.dir.path() + QStringLiteral("/usr/bin/kestrune");
        updaterOptions.terminate = [] {};
        updater = std::make_unique<updater::Updater>(updaterOptions);
        tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
        model = std::make_unique<AppModel>(
            AppModelServices{
                &domains, &workspace, &timers, &clock, &AccountStore::secretStore(),
                LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune")),
                updater.get()},
            options);
        menu = std::make_unique<QMenu>();
        content = std::make_unique<MenuContent>(*model, menu.get(), [] {});
        tray = std::make_unique<QSystemTrayIcon>(MenuContent::trayIcon(TrayStatus::signedOut));
        tray->setContextMenu(menu.get());
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray->show();
        }
    }
    void TearDown() override {
        menu->hide();
        tray.reset();
        settle(*model);
        try {
            await(Account::remove());
        } catch (...) {
        }
    }

    void signIn() {
        await(model->login(server.url(), QString::fromLatin1(test::TestServer::kUser),
                           QString::fromLatin1(test::TestServer::kPassword)));
        ASSERT_TRUE(settle(*model));
    }

    // The menu as the tray shows it now, after the queued rebuild; also redraws the tray icon and saves the
    // screenshot `name`.
    QStringList shown(const QString& name) {
        QCoreApplication::processEvents();
        tray->setIcon(MenuContent::trayIcon(MenuContent::trayStatus(model->state(), model->sync())));
        tray->setToolTip(MenuContent::toolTip(*model));
        const QString file = screenshotFolder() + QStringLiteral("/tray-") + name + QStringLiteral(".png");
        if (QSystemTrayIcon::isSystemTrayAvailable() &&
            QGuiApplication::platformName() == QLatin1String("xcb")) {
            const QRect icon = tray->geometry();
            // Above the tray (at the bottom of the screen), so that both are in the picture.
            const QSize size = menu->sizeHint();
            menu->popup(icon.isValid() ? QPoint(icon.right() - size.width(), icon.top() - size.height() - 4)
                                       : QPoint(0, 0));
            QTest::qWait(400);
            QGuiApplication::primaryScreen()->grabWindow(0).save(file);
            menu->hide();
        } else {
            menu->adjustSize();
            menu->grab().save(file);
        }
        const QList<MenuEntry> entries = content->entries();
        expectRendered(*menu, entries);
        return table(entries);
    }

    QString version() const {
        return QStringLiteral("· Kestrune ") + updater::UpdateSettings::fromBuild().currentVersion();
    }

    test::TestServer server;
    test::UpdateWorld world;
    test::MemoryDomains domains;
    test::ManualTimers timers;
    ManualClock clock{1'800'000'000.0};
    Workspace workspace;
    test::UrlRecorder urls;
    test::FakeHelper helper;
    QTemporaryDir dir;
    std::unique_ptr<updater::Updater> updater;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<MenuContent> content;
    std::unique_ptr<QSystemTrayIcon> tray;
};

TEST_F(MenuTable, EachStateShowsItsEntries) {
    const QString quit = QStringLiteral("> Beenden [Strg+Q]");
    const QString folder = QStringLiteral("· Ordner: ") + domains.mountRoot;

    EXPECT_EQ(shown(QStringLiteral("signed-out")),
              (QStringList{"= Nicht angemeldet", "---", "> Nach Updates suchen", "---",
                           QStringLiteral(u"> Anmelden \u2026"), "---", version(), quit}));

    signIn();
    EXPECT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(
        shown(QStringLiteral("connected-tunnels")),
        (QStringList{"= Verbunden mit Muster GmbH", "> Laufwerke im Dateimanager öffnen", folder,
                     "> Jetzt aktualisieren", "> Hochladen anhalten", "---", "> Intranet öffnen",
                     "x Buchhaltung öffnen", "---", "> Nach Updates suchen", "---", "· Angemeldet als anna",
                     "> Abmelden und Anmeldedaten löschen", "---", version(), quit}));

    helper.missing = true;
    await(model->refreshTunnelsIfConnected());
    const QStringList helperMissing{
        "= Verbunden mit Muster GmbH",
        "> Laufwerke im Dateimanager öffnen",
        folder,
        "> Jetzt aktualisieren",
        "> Hochladen anhalten",
        "---",
        QStringLiteral(u"> Intranet, Buchhaltung einrichten \u2026 (Administrator)"),
        "---",
        "> Nach Updates suchen",
        "---",
        "· Angemeldet als anna",
        "> Abmelden und Anmeldedaten löschen",
        "---",
        version(),
        quit};
    EXPECT_EQ(shown(QStringLiteral("helper-missing")), helperMissing);

    world.publishManifest(
        R"({"component":"client-macos","version":"9.0.0","url":"https://localhost/K.zip","sha256":"00",)"
        R"("expires":"2999-01-01T00:00:00Z"})");
    await(model->checkForUpdates(false));
    QStringList updateAvailable = helperMissing;
    updateAvailable.insert(updateAvailable.indexOf("> Nach Updates suchen"),
                           "> Update auf 9.0.0 installieren");
    EXPECT_EQ(shown(QStringLiteral("update-available")), updateAvailable);

    // Uploads held: the drive says so (a line of its own, the orange icon), and the entry turns into the one
    // that resumes them.
    domains.syncReport = {1, 2048, {{"Angebot.odt", 2048, 0, false, {}}}};
    model->setUploadsPaused(true);
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(
        domains.journalOf(QStringLiteral("configure")).last(),
        QStringLiteral("configure %1 pause=an cache=10240").arg(domainOf(*model->account()).identifier));
    QStringList paused = updateAvailable;
    paused.insert(1, QStringLiteral("· Hochladen angehalten – 1 Änderung wartet"));
    paused.replace(paused.indexOf("> Hochladen anhalten"), QStringLiteral("> Hochladen fortsetzen"));
    EXPECT_EQ(shown(QStringLiteral("paused")), paused);
    EXPECT_EQ(MenuContent::trayStatus(model->state(), model->sync()), TrayStatus::paused);
    // Chosen in the menu, the same entry resumes them.
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String("pause")) {
            action->trigger();
        }
    }
    ASSERT_TRUE(settle(*model));
    domains.syncReport = {};
    await(model->refreshSync());
    EXPECT_FALSE(model->uploadsPaused());
    EXPECT_EQ(shown(QStringLiteral("resumed")), updateAvailable);

    // The server goes away: the status line warns (still readable), the drive entries stay.
    server.stop();
    await(model->checkServer());
    QStringList offline = updateAvailable;
    offline[0] = QStringLiteral(u"= \u26A0\uFE0E Server nicht erreichbar");
    EXPECT_EQ(shown(QStringLiteral("offline")), offline);
}

// The menu open in the tray must survive the model's changes: lines that stay keep their QAction (changed in
// place), and only lines that come or go are inserted or removed.
TEST_F(MenuTable, ChangesKeepTheActionsOfLinesThatStay) {
    signIn();
    QCoreApplication::processEvents();
    const auto byId = [&] {
        QMap<QString, QAction*> out;
        for (QAction* action : menu->actions()) {
            out.insert(action->objectName(), action);
        }
        return out;
    };
    const QMap<QString, QAction*> before = byId();
    ASSERT_TRUE(before.contains(QStringLiteral("status")));

    // An upload starts and goes on, the server goes away: texts change, one line comes.
    domains.syncReport = {1, 200 << 20, {{"Film.mp4", 200 << 20, 0, true, {}}}};
    await(model->refreshSync());
    QCoreApplication::processEvents();
    domains.syncReport.bytesLeft = 100 << 20;
    await(model->refreshSync());
    QCoreApplication::processEvents();
    QAction* sync = byId().value(QStringLiteral("sync"));
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->text(), QStringLiteral("1 Änderung wird übertragen… (noch 100,0 MB)"));
    server.stop();
    await(model->checkServer());
    QCoreApplication::processEvents();
    const QMap<QString, QAction*> during = byId();
    for (auto it = before.begin(); it != before.end(); ++it) {
        EXPECT_EQ(during.value(it.key()), it.value()) << qPrintable(it.key());
    }
    EXPECT_EQ(during.value(QStringLiteral("sync")), sync);
    EXPECT_EQ(during.value(QStringLiteral("status"))->text(),
              QStringLiteral(u"\u26A0\uFE0E Server nicht erreichbar"));
    EXPECT_EQ(sync->text(), QStringLiteral("1 Änderung wartet auf Verbindung"));
    expectRendered(*menu, content->entries());

    // The upload is through: its line goes, the others stay where they were.
    domains.syncReport = {};
    await(model->refreshSync());
    QCoreApplication::processEvents();
    const QMap<QString, QAction*> after = byId();
    EXPECT_FALSE(after.contains(QStringLiteral("sync")));
    for (auto it = before.begin(); it != before.end(); ++it) {
        EXPECT_EQ(after.value(it.key()), it.value()) << qPrintable(it.key());
    }
    expectRendered(*menu, content->entries());
    // A chosen entry runs what the latest entries say: "Jetzt aktualisieren" now stamps its time.
    after.value(QStringLiteral("refresh"))->trigger();
    ASSERT_TRUE(settle(*model));
    QCoreApplication::processEvents();
    EXPECT_EQ(
        byId().value(QStringLiteral("refreshed"))->text(),
        QStringLiteral("Zuletzt aktualisiert: ") + clock.nowDateTime().toLocalTime().toString(u"HH:mm"));
}

// The window for desktops without a tray: the menu's lines as labels and buttons, then the transfers seen.
TEST_F(MenuTable, StatusWindowShowsTheMenuAndTheTransfers) {
    StatusWindow window(*model, [] {});
    const auto shownWindow = [&](const QString& name) {
        QCoreApplication::processEvents();
        window.refresh();
        window.resize(520, window.sizeHint().height() + 60);
        window.grab().save(screenshotFolder() + QStringLiteral("/window-") + name + QStringLiteral(".png"));
        return window.table();
    };
    const QString none =
        QStringLiteral("Noch keine Übertragungen gesehen (es zählen die seit dem Start dieses Programms).");
    const auto settings = [](bool paused) {
        return QStringList{"Einstellungen",
                           "[x] Beim Anmelden starten",
                           "[ ] Lesezeichen im Dateimanager",
                           QStringLiteral("[%1] Hochladen anhalten (Änderungen bleiben lokal gespeichert)")
                               .arg(paused ? QStringLiteral("x") : QStringLiteral(" ")),
                           "Speicher für lokale Kopien: 10,0 GB",
                           "Letzte Übertragungen"};
    };
    EXPECT_EQ(shownWindow(QStringLiteral("signed-out")),
              (QStringList{"= Nicht angemeldet", "---", "> Nach Updates suchen", "---",
                           QStringLiteral(u"> Anmelden \u2026"), "---", version(), "> Beenden"} +
               settings(false) + QStringList{none}));

    signIn();
    const QStringList connectedLines{"= Verbunden mit Muster GmbH",
                                     "> Laufwerke im Dateimanager öffnen",
                                     QStringLiteral("· Ordner: ") + domains.mountRoot,
                                     "> Jetzt aktualisieren",
                                     "---",
                                     "> Intranet öffnen",
                                     "x Buchhaltung öffnen",
                                     "---",
                                     "> Nach Updates suchen",
                                     "---",
                                     "· Angemeldet als anna",
                                     "> Abmelden und Anmeldedaten löschen",
                                     "---",
                                     version(),
                                     "> Beenden"};
    EXPECT_EQ(shownWindow(QStringLiteral("connected")), connectedLines + settings(false) + QStringList{none});

    // A file on its way: the line counts what is left.
    domains.syncReport = {1, 3 << 20, {{"Präsentation.odp", 4 << 20, 1 << 20, true, {}}}};
    await(model->refreshSync());
    QStringList uploading = connectedLines;
    uploading.insert(1, QStringLiteral("· 1 Änderung wird übertragen… (noch 3,0 MB)"));
    const QString started = clock.nowDateTime().toLocalTime().toString(u"HH:mm");
    EXPECT_EQ(shownWindow(QStringLiteral("uploading")),
              uploading + settings(false) +
                  QStringList{"Präsentation.odp | 4,0 MB | wird übertragen | " + started});

    // Two files on their way, one of them refused by the server; then one arrives.
    const QString time = clock.nowDateTime().toLocalTime().toString(u"HH:mm");
    domains.syncReport = {
        2,
        3 << 20,
        {{"Angebot.odt", 2 << 20, 0, true, {}}, {"Bild.png", 1 << 20, 0, false, "Serverfehler (507)."}}};
    await(model->refreshSync());
    QStringList sending = connectedLines;
    sending.insert(1, QStringLiteral(u"· \u26A0\uFE0E Hochladen fehlgeschlagen: Bild.png"));
    const QStringList transfers{"Angebot.odt | 2,0 MB | wird übertragen | " + time,
                                "Bild.png | 1,0 MB | fehlgeschlagen: Serverfehler (507). | " + time};
    EXPECT_EQ(shownWindow(QStringLiteral("transfers")), sending + settings(false) + transfers);
    // One arrives: the drive names it among its last finished uploads, with when.
    clock.advance(120);
    const QString later = clock.nowDateTime().toLocalTime().toString(u"HH:mm");
    domains.syncReport = {1,
                          1 << 20,
                          {{"Bild.png", 1 << 20, 0, false, "Serverfehler (507)."}},
                          false,
                          {{"Angebot.odt", 2 << 20, clock.nowDateTime().toMSecsSinceEpoch()}}};
    await(model->refreshSync());
    QStringList failed = connectedLines;
    failed.insert(1, QStringLiteral(u"· \u26A0\uFE0E Hochladen fehlgeschlagen: Bild.png"));
    const QStringList done{"Angebot.odt | 2,0 MB | fertig | " + later,
                           "Bild.png | 1,0 MB | fehlgeschlagen: Serverfehler (507). | " + time};
    EXPECT_EQ(shownWindow(QStringLiteral("transfer-done")), failed + settings(false) + done);

    // Uploads held, from the window's own switch: the line says so, the files wait.
    window.findChild<QCheckBox*>(QStringLiteral("pause"))->click();
    ASSERT_TRUE(settle(*model));
    await(model->refreshSync());
    QStringList held = connectedLines;
    held.insert(1, QStringLiteral("· Hochladen angehalten – 1 Änderung wartet"));
    EXPECT_EQ(shownWindow(QStringLiteral("paused")), held + settings(true) + done);
    window.findChild<QCheckBox*>(QStringLiteral("pause"))->click();
    ASSERT_TRUE(settle(*model));

    // The server goes away: the window says so as the menu does.
    domains.syncReport = {};
    await(model->refreshSync());
    server.stop();
    await(model->checkServer());
    const QStringList offline = shownWindow(QStringLiteral("offline"));
    EXPECT_EQ(offline.first(), QStringLiteral(u"= \u26A0\uFE0E Server nicht erreichbar"));
    EXPECT_TRUE(offline.contains(QStringLiteral("> Abmelden und Anmeldedaten löschen")));
}

// "Beenden" and a stopped `kestrune run` take the tunnel names back and stop the drives; the account stays.
TEST_F(MenuTable, ShutdownWithdrawsTheTunnelMappingAndStopsTheDrives) {
    signIn();
    ASSERT_FALSE(model->tunnels().applied().isEmpty());
    const qsizetype calls = helper.calls.size();
    await(model->shutdown());
    ASSERT_EQ(helper.calls.size(), calls + 1);
    EXPECT_TRUE(helper.calls.last().isEmpty()) << "an empty map withdraws every name";
    EXPECT_EQ(domains.journalOf(QStringLiteral("stopAll")).size(), 1);
    EXPECT_FALSE(model->hasTimers());
    EXPECT_NE(await(Account::load()), std::nullopt);
}

TEST_F(MenuTable, IconAndTooltipFollowTheState) {
    const AppModel::SyncSummary idle;
    AppModel::SyncSummary sending;
    sending.pending = 2;
    AppModel::SyncSummary failed = sending;
    failed.failed << QStringLiteral("Bericht.odt");
    AppModel::SyncSummary held = sending;
    held.paused = true;
    const struct {
        AppState state;
        AppModel::SyncSummary sync;
        TrayStatus status;
    } cases[] = {
        {AppState::signedOut(), idle, TrayStatus::signedOut},
        {AppState::needsLogin(QStringLiteral("x")), sending, TrayStatus::needsLogin},
        {AppState::offline(QStringLiteral("x")), failed, TrayStatus::offline},
        {AppState::connected(), failed, TrayStatus::uploadFailed},
        {AppState::connected(), held, TrayStatus::paused},
        {AppState::connected(), sending, TrayStatus::syncing},
        {AppState::connected(), idle, TrayStatus::connected},
    };
    QList<QImage> images;
    for (const auto& c : cases) {
        EXPECT_EQ(MenuContent::trayStatus(c.state, c.sync), c.status);
        images << MenuContent::trayIcon(c.status).pixmap(32, 32).toImage();
        images.last().save(screenshotFolder() + QStringLiteral("/icon-%1.png").arg(int(c.status)));
    }
    // Signed out and offline share the warning icon; every other status has one of its own.
    EXPECT_EQ(images[0], images[2]);
    for (int i = 1; i < images.size(); ++i) {
        for (int j = i + 1; j < images.size(); ++j) {
            EXPECT_NE(images[i], images[j]) << i << " " << j;
        }
    }

    EXPECT_EQ(MenuContent::toolTip(*model), QStringLiteral("Kestrune\nNicht angemeldet"));
    signIn();
    EXPECT_EQ(MenuContent::toolTip(*model), QStringLiteral("Kestrune\nVerbunden mit Muster GmbH"));
}

}  // namespace
}  // namespace kestrune
