// The login form, the login window and the tray menu, rendered offscreen; screenshots go to
// <build>/screenshots for a look by eye.
#include "AppFixtures.h"
#include "UrlRecorder.h"

#include "app/model/StatusTexts.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/LoginView.h"
#include "app/ui/MenuContent.h"
#include "base/BuildSettings.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

namespace kestrune {
namespace {

using test::await;
using test::settle;

// A loopback address on a port where normally nothing listens: the connection is refused at once,
// without any network. The https scheme matters, because a plain http address is rejected before a
// connection is tried.
const QString kDeadServer = QStringLiteral("https://127.0.0.1:1");

// grab() renders the widget even if it was never shown, so adjustSize() first gives it the size
// its contents ask for. A picture that cannot be saved fails the test but does not stop it.
void saveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    widget.adjustSize();
    EXPECT_TRUE(widget.grab().save(folder + u'/' + name)) << qPrintable(name);
}

class Views : public ::testing::Test {
protected:
    // The account store outlives a single test, so it is emptied before and after each one. The
    // rig is already built when SetUp runs, as gtest constructs the fixture first.
    void SetUp() override { await(Account::remove()); }
    void TearDown() override { await(Account::remove()); }

    // Declared before the rig and so destroyed after it: a folder or page opened by the model is
    // recorded for as long as the model lives.
    test::UrlRecorder urls;
    test::ModelRig rig;
};

TEST_F(Views, ConnectIsEnabledOnlyWhenNoFieldIsEmpty) {
    LoginView view(*rig.model, {});
    struct Case {
        const char *server, *user, *password;
        bool enabled;
    };
    const Case cases[] = {
        {"", "", "", false},       {"host", "", "", false},     {"", "anna", "pw", false},
        {"host", "", "pw", false}, {"host", "anna", "", false}, {"host", "anna", "pw", true},
        {" ", " ", " ", true},  // blanks count as filled
    };
    // One view goes through the whole table, so each row sets all three fields and nothing remains
    // from the row before.
    for (const Case& c : cases) {
        view.serverField()->setText(c.server);
        view.usernameField()->setText(c.user);
        view.passwordField()->setText(c.password);
        EXPECT_EQ(view.connectButton()->isEnabled(), c.enabled)
            << "'" << c.server << "' '" << c.user << "' '" << c.password << "'";
    }
    view.show();
    saveScreenshot(view, QStringLiteral("login-filled.png"));
    view.serverField()->clear();
    view.usernameField()->clear();
    view.passwordField()->clear();
    saveScreenshot(view, QStringLiteral("login-empty.png"));
}

TEST_F(Views, AFailedAttemptShowsTheErrorAndKeepsTheTexts) {
    // Counts calls of the form's completion callback. It has to stay at 0, since neither attempt
    // in this test succeeds.
    int done = 0;
    LoginView view(*rig.model, [&] { ++done; });
    view.show();
    view.serverField()->setText(kDeadServer);
    // The blanks around the name are deliberate: after the failure the field must still show
    // exactly what was typed, not a trimmed form.
    view.usernameField()->setText(QStringLiteral(" anna "));
    view.passwordField()->setText(QStringLiteral("pw"));

    // Return in the password field presses "Verbinden"; while the attempt runs, nothing can be changed.
    QTest::keyClick(view.passwordField(), Qt::Key_Return);
    // Checked right after the key press with no wait in between, so the form has to lock itself
    // while handling the key, before any answer from the server.
    EXPECT_TRUE(view.isBusy());
    EXPECT_FALSE(view.connectButton()->isEnabled());
    EXPECT_FALSE(view.serverField()->isEnabled());
    EXPECT_EQ(view.error(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isBusy(); }, 20'000));

    const QString unreachable =
        QStringLiteral("Der Server ist nicht erreichbar. Adresse und Internetverbindung prüfen.");
    EXPECT_EQ(view.error(), unreachable);
    // The label is checked for its text and for being visible, because a hidden label could carry
    // the right text unseen.
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("error"))->text(), unreachable);
    EXPECT_TRUE(view.findChild<QLabel*>(QStringLiteral("error"))->isVisible());
    EXPECT_EQ(view.serverField()->text(), kDeadServer);
    EXPECT_EQ(view.usernameField()->text(), QStringLiteral(" anna "));
    EXPECT_EQ(view.passwordField()->text(), QStringLiteral("pw"));
    EXPECT_TRUE(view.connectButton()->isEnabled());
    EXPECT_EQ(done, 0);
    saveScreenshot(view, QStringLiteral("login-error.png"));

    // The next attempt clears the error while it runs.
    view.serverField()->setText(QStringLiteral("http://klartext.example"));
    // The form is still unlocked from the first failure, so it can be submitted again. This
    // address fails for its scheme, and its message replaces the one about the unreachable server.
    QCoro::Task<void> attempt = view.submit();
    await(std::move(attempt));
    EXPECT_EQ(view.error(),
              QStringLiteral("Ungültige Serveradresse. Kestrune verbindet sich nur verschlüsselt: bitte "
                             "»https://« oder nur den Servernamen angeben."));
    // Neither failed attempt may leave an account in the model.
    EXPECT_EQ(rig.model->account(), std::nullopt);
}

TEST_F(Views, TheFormFillsServerAndUserFromTheModelOrTheStoredAccount) {
    const Account stored{QStringLiteral("https://speicher.example:8443/https://x"), QStringLiteral("berta"),
                         QStringLiteral("pw"), std::nullopt};
    struct Case {
        const char* name;
        bool storeAccount, loadIntoModel;
        QString server, user;
    };
    const Case cases[] = {
        {"neither", false, false, QStringLiteral("getippt"), QStringLiteral("jemand")},
        {"stored only", true, false, QStringLiteral("speicher.example:8443/x"), QStringLiteral("berta")},
        {"model", true, true, QStringLiteral("speicher.example:8443/x"), QStringLiteral("berta")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty store and a model of its own, so an account from the row
        // before cannot fill the form.
        await(Account::remove());
        test::ModelRig local;
        if (c.storeAccount) {
            await(Account::save(stored));
        }
        if (c.loadIntoModel) {
            ASSERT_TRUE(await(local.model->loadAccount()));
            await(Account::remove());  // the model's account wins over the store
        }
        LoginView view(*local.model, {});
        // Texts typed beforehand show both outcomes: they stay when there is no account, and
        // server and user are replaced when there is one.
        view.serverField()->setText(QStringLiteral("getippt"));
        view.usernameField()->setText(QStringLiteral("jemand"));
        view.passwordField()->setText(QStringLiteral("geheim"));
        await(view.fillFromAccount());
        EXPECT_EQ(view.serverField()->text(), c.server);
        EXPECT_EQ(view.usernameField()->text(), c.user);
        // The stored password is "pw", yet the field keeps "geheim": filling the form leaves the
        // password alone.
        EXPECT_EQ(view.passwordField()->text(), QStringLiteral("geheim"));
    }
}

TEST_F(Views, TheLoginWindowIsCreatedOnceAndOnlyHidden) {
    AppDelegate delegate(*rig.model);
    delegate.applicationDidFinishLaunching();  // no stored account: the model asks for the window
    ASSERT_TRUE(settle(*rig.model));
    // The pointer is kept to show later that the window that comes back is the same object.
    QWidget* window = delegate.loginWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrune"));
    EXPECT_EQ(window->size(), QSize(420, 360));

    // A typed text serves as a mark: a window built anew would come back without it.
    delegate.loginView()->serverField()->setText(QStringLiteral("laufwerk.example"));
    window->close();
    EXPECT_FALSE(window->isVisible());
    rig.model->showLogin();  // "Anmelden …" brings the same window back with its contents
    EXPECT_EQ(delegate.loginWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(delegate.loginView()->serverField()->text(), QStringLiteral("laufwerk.example"));
}

// QIcon has no comparison, so icons are compared by the pixels they draw at 32 x 32.
QImage iconImage(const AppState& state) {
    return MenuContent::statusIcon(state).pixmap(32, 32).toImage();
}

// Turns entries into short strings, so that a whole menu can be compared at once and a failure is
// readable: a text becomes "[Nicht angemeldet]", a separator "---", and a command keeps its bare
// text.
QStringList describe(const QList<MenuEntry>& entries) {
    QStringList out;
    for (const MenuEntry& e : entries) {
        switch (e.kind) {
            case MenuEntry::Kind::separator:
                out << QStringLiteral("---");
                break;
            case MenuEntry::Kind::text:
                out << QStringLiteral("[") + e.text + u']';
                break;
            case MenuEntry::Kind::command:
                out << e.text;
                break;
        }
    }
    return out;
}

TEST_F(Views, TheMenuFollowsTheModelsState) {
    int quits = 0;
    QMenu menu;
    MenuContent content(*rig.model, &menu, [&] { ++quits; });
    // Taken from the build settings, so a new product version does not break the expected menu.
    const QString version = QStringLiteral("[Kestrune ") + BuildSettings::defaults().productVersion + u']';

    EXPECT_EQ(describe(content.entries()),
              (QStringList{"[Nicht angemeldet]", "---", "Nach Updates suchen", "---",
                           QStringLiteral(u"Anmelden \u2026"), "---", version, "Beenden"}));
    // Signed out and offline share one icon.
    EXPECT_EQ(iconImage(rig.model->state()), iconImage(AppState::offline("x")));
    saveScreenshot(menu, QStringLiteral("menu-signed-out.png"));

    // "Anmelden …" asks for the login window, "Beenden" quits with Ctrl+Q.
    const QList<QAction*> actions = menu.actions();
    // The checks below use fixed positions: 0 is the status line, 4 the login entry and 7 the quit
    // entry. A menu of another length must stop the test here.
    ASSERT_EQ(actions.size(), 8);
    EXPECT_TRUE(actions[0]->isEnabled()) << "the status line is drawn readable, not greyed";
    actions[4]->trigger();
    EXPECT_EQ(rig.loginRequests, 1);
    EXPECT_EQ(actions[7]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    actions[7]->trigger();
    EXPECT_EQ(quits, 1);

    await(Account::save(
        Account{kDeadServer, QStringLiteral("anna"), QStringLiteral("pw"), QStringLiteral("Halvorn IT")}));
    // Saving changes only the store; loading brings the account into the model, which the menu
    // follows.
    ASSERT_TRUE(await(rig.model->loadAccount()));
    QCoreApplication::processEvents();  // the menu is rebuilt on the next turn of the loop
    // The status line is left out, so the same list serves for the connected and the offline menu.
    const QStringList signedIn{"Laufwerke im Dateimanager öffnen",
                               "Jetzt aktualisieren",
                               "Hochladen anhalten",
                               "---",
                               "Nach Updates suchen",
                               "---",
                               "[Angemeldet als anna]",
                               "Abmelden und Anmeldedaten löschen",
                               "---",
                               version,
                               "Beenden"};
    EXPECT_EQ(describe(content.entries()), QStringList{"[Verbunden mit Halvorn IT]"} + signedIn);
    // The status line and the eleven entries of the list above.
    EXPECT_EQ(menu.actions().size(), 12);
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("Verbunden mit Halvorn IT"));
    EXPECT_NE(iconImage(rig.model->state()), iconImage(AppState::signedOut()));
    saveScreenshot(menu, QStringLiteral("menu-connected.png"));

    // "Jetzt aktualisieren" probes: the dead server turns the status line into a warning; the drive
    // entries stay while an account is present.
    menu.actions()[2]->trigger();
    ASSERT_TRUE(settle(*rig.model));
    QCoreApplication::processEvents();
    // It also says when it last ran.
    QStringList refreshed = signedIn;
    // Position 2 of this list comes right after the refresh entry. The new line moves what follows
    // by one, so in the menu, which also has the status line, signing out is now at 9 instead of
    // 8. The time comes from the rig's clock, not the system's.
    refreshed.insert(2, QStringLiteral("[Zuletzt aktualisiert: ") +
                            rig.clock.nowDateTime().toLocalTime().toString(u"HH:mm") + u']');
    EXPECT_EQ(describe(content.entries()),
              QStringList{QStringLiteral(u"[\u26A0\uFE0E Server nicht erreichbar]")} + refreshed);
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral(u"\u26A0\uFE0E Server nicht erreichbar"));
    saveScreenshot(menu, QStringLiteral("menu-offline.png"));

    // Signing out from the menu.
    menu.actions()[9]->trigger();
    // Signing out goes on after the click, so the model has to settle before the loop turns once
    // more to rebuild the menu.
    ASSERT_TRUE(settle(*rig.model));
    QCoreApplication::processEvents();
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("Nicht angemeldet"));
    // The account must be gone from the store too, not just from the menu.
    EXPECT_EQ(await(Account::load()), std::nullopt);
}

TEST(StatusLine, TextsPerState) {
    // The second argument is the name shown when connected. In this state the line is made of the
    // warning sign and the given reason, and the name does not appear.
    EXPECT_EQ(
        texts::statusLine(AppState::needsLogin(QStringLiteral("Passwort ungültig – bitte neu anmelden.")),
                          QStringLiteral("egal")),
        QStringLiteral(u"\u26A0\uFE0E Passwort ungültig – bitte neu anmelden."));
    // With an empty name the fixed part stays as it is, including the blank at its end.
    EXPECT_EQ(texts::statusLine(AppState::connected(), QString()), QStringLiteral("Verbunden mit "));
    EXPECT_EQ(texts::statusLine(AppState::signedOut(), QStringLiteral("x")),
              QStringLiteral("Nicht angemeldet"));
    // Signed out, but the stored password is still there: the warning, not a calm "Nicht angemeldet".
    EXPECT_EQ(texts::statusLine(AppState::signedOut(QStringLiteral("Abgemeldet, aber: …")), QString()),
              QStringLiteral(u"\u26A0\uFE0E Abgemeldet, aber: …"));
}

}  // namespace
}  // namespace kestrune
