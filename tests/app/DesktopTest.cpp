// What a new user meets on the desktop: one instance per session (real processes), the command line
// handing its sign-in and sign-out to the running instance, Qt's German texts, the login window after a
// refused password, the notification after sign-in (a notification service on the test's session bus), the
// drive folder when no file manager starts, and the server's return noticed soon.
#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/model/InstanceRequests.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/KestruneApp.h"
#include "app/ui/LoginView.h"
#include "app/ui/MenuContent.h"
#include "app/ui/StatusWindow.h"
#include "app/updater/UpdateSettings.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/SingleInstance.h"
#include "tests/app/AppFixtures.h"
#include "tests/app/UrlRecorder.h"
#include "tests/support/TestServer.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::Outcome;
using test::settle;

// Child processes inherit the test's whole environment and swap nothing but the platform plugin,
// so their windows need no display while everything else stays as the test sees it.
QProcessEnvironment appEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Runs the program once to its end. The input is what it reads as typed text: login below gets its
// password this way, as one line ending in a newline.
Outcome kestrune(const QStringList& args, const QByteArray& input = {}) {
    return test::runKestrune(args, input, appEnvironment());
}

// A long-running instance (the tray or `run --no-tray`), ended with SIGTERM by the destructor.
struct Running {
    // A started process is not yet a listening one: waitForStarted() returns as soon as the
    // program runs. Callers have to wait for answers() before they send commands, or those would
    // find no instance.
    explicit Running(const QStringList& args) {
        process.setProcessEnvironment(appEnvironment());
        process.start(QStringLiteral(KESTRUNE_APP), args);
        process.waitForStarted();
    }
    // Gives the instance 20 seconds to end by itself before killing it. The second wait collects
    // the killed process, so that no child outlives this object. Tests rely on this at a closing
    // brace: the next instance may start because the previous one is gone.
    ~Running() {
        process.terminate();
        if (!process.waitForFinished(20'000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    // Waits until the instance answers on its socket.
    bool answers() {
        // Polls with the event loop running between attempts. One attempt may take 2 seconds, the
        // whole wait 30; an empty reply means that nobody holds the socket yet.
        return QTest::qWaitFor(
            [&] {
                // An error while asking counts as "not yet", so an instance caught halfway through
                // its start costs another attempt instead of failing the test.
                try {
                    return desktop::SingleInstance::ask(desktop::SingleInstance::defaultFolder(),
                                                        QJsonObject{{"command", "hello"}}, 2s)
                        .has_value();
                } catch (...) {
                    return false;
                }
            },
            30'000);
    }
    QProcess process;
};

// Both holders live in this process and share one folder, so the claim has to tell objects apart,
// not just processes.
TEST(SingleInstance, OnlyOneHolderAtATimeAndTheNextTakesOverWhenItEnds) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("kestrune"));
    // The folder does not exist yet. Asking there has to give an empty result rather than throw,
    // since that is how a caller learns that it is alone.
    EXPECT_EQ(desktop::SingleInstance::ask(folder, QJsonObject{{"command", "hello"}}, 1s), std::nullopt);
    auto first = std::make_unique<desktop::SingleInstance>(folder);
    ASSERT_TRUE(first->claim([](QJsonObject) -> QCoro::Task<QJsonObject> { co_return QJsonObject{}; }));
    // Checks the read bits for group and others: the folder holds the session's socket, which
    // other users should not be able to find by listing it.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    desktop::SingleInstance second(folder);
    // An empty handler is enough here, because the test sends no request to the second holder.
    EXPECT_FALSE(second.claim({}));
    // Destroying the first holder releases the claim. The second object, refused a moment ago,
    // must then succeed without being built anew.
    first.reset();
    EXPECT_TRUE(second.claim({}));
}

// Runs through three situations in order: a headless instance, a tray instance, and none. The
// inner blocks matter, because the end of a block ends its instance before the next step starts.
TEST(SessionInstance, ASecondStartHandsOverAndTheCommandLineGoesThroughTheRunningOne) {
    // A stored account left by an earlier test would let the instances start signed in, and the
    // expectations about the login window further down need them signed out.
    await(Account::remove());
    test::TestServer server;
    server.start();
    {
        Running headless({QStringLiteral("run"), QStringLiteral("--no-tray")});
        ASSERT_TRUE(headless.answers());

        // Both starts meet a headless instance and fail with code 1, but the message depends on
        // what was asked for: another headless run is told that one is there, a tray start that
        // the running one has no tray.
        const struct {
            QStringList args;
            int code;
            QString stderrPart;
        } refused[] = {
            {{"run", "--no-tray"}, 1, "Kestrune läuft in dieser Sitzung bereits (»kestrune run --no-tray«)"},
            {{}, 1, "Kestrune läuft in dieser Sitzung bereits ohne Tray"},
        };
        for (const auto& c : refused) {
            const Outcome run = kestrune(c.args);
            EXPECT_EQ(run.code, c.code) << qPrintable(c.args.join(' '));
            EXPECT_TRUE(run.err.contains(c.stderrPart)) << qPrintable(run.err);
        }
        // Sign-in and sign-out are the running instance's, which owns the drive.
        const Outcome wrong = kestrune({"login", "--server", server.url(), "--user", "anna"}, "falsch\n");
        // The refusal travels back from the instance: the command line prints its text on the
        // error stream and turns it into exit code 1.
        EXPECT_EQ(wrong.code, 1);
        EXPECT_EQ(wrong.err.trimmed(), QStringLiteral("Benutzername oder Passwort ist falsch."));
        // If the command line tried the password itself before handing it over, the server would
        // count 2 requests here.
        EXPECT_EQ(server.requestCount(QStringLiteral("GET /api/shares")), 1) << "asked once, by the instance";
        // Nobody is signed in at this point, as the one login was refused. Signing out still
        // succeeds and reports the same as with an account.
        const Outcome logout = kestrune({"logout"});
        EXPECT_EQ(logout.code, 0) << qPrintable(logout.err);
        EXPECT_EQ(logout.out.trimmed(), QStringLiteral("Abgemeldet; lokale Kopien gelöscht."));
    }
    {
        Running tray({});
        ASSERT_TRUE(tray.answers());
        // Unlike the second start against a headless instance, this one ends with code 0: the
        // running instance has a window to bring forward, so the user's wish is met.
        const Outcome again = kestrune({});
        EXPECT_EQ(again.code, 0) << qPrintable(again.err);
        EXPECT_EQ(again.out.trimmed(),
                  QStringLiteral("Kestrune läuft bereits; das Anmeldefenster ist jetzt im Vordergrund."))
            << "signed out, a second start brings the login window";
        const Outcome headless = kestrune({"run", "--no-tray"});
        EXPECT_EQ(headless.code, 1);
        EXPECT_TRUE(headless.err.contains(QStringLiteral("bereits mit Symbol im Infobereich")))
            << qPrintable(headless.err);
    }
    // Without an instance the command line signs out by itself and says so.
    const Outcome alone = kestrune({"logout"});
    // Code and text match those of the sign-out through the instance, so scripts need not know
    // which of the two ways was taken.
    EXPECT_EQ(alone.code, 0);
    EXPECT_EQ(alone.out.trimmed(), QStringLiteral("Abgemeldet; lokale Kopien gelöscht."));
}

TEST(CommandLineVersion, PrintsTheVersion) {
    // The expected text takes its number from the build settings, so a new version needs no change
    // here. The comparison is exact, including the single newline at the end.
    const Outcome run = kestrune({"--version"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              QStringLiteral("Kestrune ") + updater::UpdateSettings::fromBuild().currentVersion() + u'\n');
}

TEST(Translations, QtsOwnTextsAreGerman) {
    ASSERT_TRUE(KestruneApp::installGermanTranslations(*QCoreApplication::instance()));
    // The native text of a shortcut passes through Qt's translations, so "Strg" instead of "Ctrl"
    // proves that the German catalogue is loaded and in use.
    EXPECT_EQ(QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText),
              QStringLiteral("Strg+Q"));
    QLineEdit field;
    // The caller owns the menu that Qt creates. Declared after the field, it is also destroyed
    // before it.
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions()) {
        // Menu texts carry a mnemonic mark and may carry the shortcut after a tab. A text such as
        // "&Einfügen", tab, "Strg+V" is cut down to "Einfügen", so the check depends on neither.
        texts << action->text().remove(u'&').section(u'\t', 0, 0);
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("Einfügen"))) << qPrintable(texts.join(u'|'));
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override { await(Account::remove()); }
    void TearDown() override {
        // Work still under way in the model has to finish first; otherwise it could touch the
        // account store while or after the account is removed.
        settle(*rig.model);
        await(Account::remove());
    }
    test::UrlRecorder urls;
    test::ModelRig rig;
};

TEST_F(Desktop, TheLoginWindowAfterARefusedPasswordSaysWhyAndWaitsInThePasswordField) {
    test::TestServer server;
    server.start();
    // The stored password "alt" is not the one the server accepts, "anna-pw". The account
    // therefore loads normally and is refused at the first question to the server.
    await(Account::save(Account{server.url(), "anna", "alt", std::nullopt}));
    AppDelegate delegate(*rig.model);
    // The hook has to be in place before the server is asked, since the refusal is what calls it
    // and thereby creates the window checked below.
    rig.model->showLogin = [&] { delegate.showLoginWindow(); };
    ASSERT_TRUE(await(rig.model->loadAccount()));
    await(rig.model->checkServer());  // the password was changed on the server
    ASSERT_TRUE(settle(*rig.model));

    QWidget* window = delegate.loginWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    LoginView* view = delegate.loginView();
    // The red error line belongs to attempts made here; why the window came is said in the form's colour.
    EXPECT_FALSE(view->findChild<QLabel*>(QStringLiteral("error"))->isVisible());
    QLabel* line = view->findChild<QLabel*>(QStringLiteral("reason"));
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), QStringLiteral("Passwort ungültig – bitte neu anmelden."));
    EXPECT_EQ(view->usernameField()->text(), QStringLiteral("anna"));
    // The window's own focusWidget() is asked instead of the field's hasFocus(), because the
    // latter also needs the window to be the active one, which an offscreen run need not provide.
    EXPECT_EQ(window->focusWidget(), view->passwordField());

    // 420 × 360 with a one-line message, and the form fits.
    QCoreApplication::processEvents();  // the layout places the message line
    EXPECT_EQ(window->size(), QSize(420, 360));
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable by hand";
    // The point (0, height) is the button's lower left corner in its own coordinates. Mapped to
    // the window it may lie at 348 at most, which leaves 12 pixels below the button.
    const QRect button = view->connectButton()->geometry();
    EXPECT_LE(view->connectButton()->mapTo(window, QPoint(0, button.height())).y(), 360 - 12)
        << "the button stays inside the window";
    QDir().mkpath(QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots"));
    // The picture is for people to look at; whether it could be saved does not decide the test.
    window->grab().save(QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots/login-password-refused.png"));
    QStringList labels;
    for (const QLabel* label : view->findChildren<QLabel*>()) {
        labels << label->text();
    }
    EXPECT_TRUE(labels.contains(
        QStringLiteral("Die Anmeldedaten werden sicher im Schlüsselbund dieses Computers gespeichert.")));

    // Tab from the password field reaches "Verbinden".
    view->passwordField()->setText(QStringLiteral("anna-pw"));
    // The next widget in the focus chain that Tab stops at, as QWidget::focusNextPrevChild walks it.
    QWidget* next = view->passwordField()->nextInFocusChain();
    // The focus chain is a ring. If no other widget qualifies, the walk comes back to the password
    // field and ends there, and the comparison below fails instead of the loop running on.
    while (next != view->passwordField() &&
           !((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && next->isVisibleTo(window))) {
        next = next->nextInFocusChain();
    }
    EXPECT_EQ(next, view->connectButton());

    // Server and user name come from the refused account; the password is the one set in the field
    // above. A successful submit hides the window by itself.
    await(view->submit());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(line->isVisible()) << "signed in again: nothing to explain";
}

// A long error wraps within the window's width and the window grows downwards: the icon at the top and the
// button stay in view.
TEST_F(Desktop, AThreeLineErrorKeepsTheLoginWindowsIconInView) {
    AppDelegate delegate(*rig.model);
    delegate.showLoginWindow();
    QWidget* window = delegate.loginWindow();
    ASSERT_NE(window, nullptr);
    LoginView* view = delegate.loginView();
    auto* error = view->findChild<QLabel*>(QStringLiteral("error"));
    // The text is put into the label directly, without a server, because the layout is under test
    // here and not the way an error arrives.
    error->setText(QStringLiteral(
        "Der Server hat die Anmeldung abgelehnt, weil das Konto gesperrt ist oder die Anmeldedaten nicht "
        "mehr gelten. Bitte wenden Sie sich an die IT-Abteilung Ihrer Firma, damit sie das Konto prüft und "
        "wieder freigibt, und versuchen Sie es danach erneut."));
    error->show();
    // Showing the label posts a layout request, and the resize that follows can post further
    // events. The second pass handles those, so that the measurements below see the final sizes.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const QRect inside = window->rect();
    EXPECT_EQ(window->width(), 420);
    EXPECT_LE(error->width(), 420);
    // heightForWidth() gives the height the text needs when wrapped at the label's actual width; a
    // lower label would cut off its last lines.
    EXPECT_GE(error->height(), error->heightForWidth(error->width())) << "every wrapped line shows";
    // A squeezed layout shortens the icon's label below its picture: its top is cut off.
    auto* icon = view->findChild<QLabel*>(QStringLiteral("icon"));
    ASSERT_NE(icon, nullptr);
    // The picture's size is converted from pixels to the units of widget sizes: at a pixel ratio
    // of 2, a picture 128 pixels high needs a label 64 high.
    EXPECT_GE(icon->height(), icon->pixmap().deviceIndependentSize().height());
    EXPECT_GE(view->connectButton()->height(), view->connectButton()->minimumSizeHint().height());
    for (const char* name : {"icon", "error"}) {
        auto* widget = view->findChild<QWidget*>(QLatin1String(name));
        ASSERT_NE(widget, nullptr) << name;
        // The position is mapped to the window because geometry() counts from the parent widget,
        // which need not be the window itself.
        const QRect placed(widget->mapTo(window, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(inside.contains(placed)) << name << " at " << placed.y() << "+" << placed.height()
                                             << " in a window " << inside.height() << " high";
    }
    const QRect button(view->connectButton()->mapTo(window, QPoint(0, 0)), view->connectButton()->size());
    EXPECT_TRUE(inside.contains(button));
    QDir().mkpath(QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots"));
    window->grab().save(QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots/login-three-line-error.png"));
}

// The login window is for signing in; once signed in (here or from the command line) the status window is
// what a second start, the application menu and a desktop without a tray show.
TEST_F(Desktop, TheLoginWindowIsForSigningInTheStatusWindowForTheRest) {
    test::TestServer server;
    server.start();
    int quits = 0;
    // The second argument is the delegate's way to quit. Here it counts, so the test can show at
    // the end that closing the status window did not end the program.
    AppDelegate delegate(*rig.model, [&] { ++quits; });
    rig.model->showLogin = [&] { delegate.showLoginWindow(); };
    delegate.setStatusWindowAfterLogin(true);  // as where no tray exists

    delegate.showMainWindow();
    ASSERT_NE(delegate.loginWindow(), nullptr);
    EXPECT_TRUE(delegate.loginWindow()->isVisible());
    // The status window is created when first needed; a start while signed out must not create it.
    EXPECT_EQ(delegate.statusWindow(), nullptr);

    // Signed in elsewhere (`kestrune login` handed to this instance): the form has nothing left to do.
    await(rig.model->login(server.url(), "anna", "anna-pw"));
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_FALSE(delegate.loginWindow()->isVisible());
    ASSERT_NE(delegate.statusWindow(), nullptr);
    EXPECT_TRUE(delegate.statusWindow()->isVisible());
    EXPECT_EQ(delegate.statusWindow()->windowTitle(), QStringLiteral("Kestrune"));

    // Closing only hides it; the next start brings the same window, not the login form.
    QWidget* window = delegate.statusWindow();
    window->close();
    EXPECT_FALSE(window->isVisible());
    delegate.showMainWindow();
    // Comparing the pointers proves that closing hid the window and did not destroy it; a newly
    // built one would have another identity.
    EXPECT_EQ(delegate.statusWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(delegate.loginWindow()->isVisible());
    EXPECT_EQ(quits, 0);
    await(rig.model->signOut());
}

// A missing or unreadable file reads as empty. The callers compare with non-empty text, so such a
// file fails their checks rather than passing unnoticed.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The two settings of the status window: the autostart entry exists only while signed in with it on (and
// stays away at the next sign-in once switched off); the bookmark line is ours alone, the user's lines keep
// their order.
TEST_F(Desktop, TheSettingsSwitchTheAutostartEntryAndTheBookmark) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The settings file is shared by the tests and outlives a model, so the defaults checked below
    // hold only once it is gone.
    QFile::remove(config + QStringLiteral("/Kestrune/settings.ini"));
    const QString bookmarks = config + QStringLiteral("/gtk-3.0/bookmarks");
    ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/gtk-3.0")));
    // One line with a label and one without, since both forms are valid bookmarks and both have to
    // survive byte for byte.
    const QByteArray users = "file:///home/anna/Projekte Projekte\nsftp://nas/daten\n";
    {
        QFile file(bookmarks);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(users);
    }
    // The test's own view of the autostart entry, used just to ask whether it exists; the model
    // does the registering.
    const LoginItem entry(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"));
    // The space in the folder name is deliberate: in the bookmark line it must become %20, because
    // a plain space there separates the address from the label "Kestrune".
    rig.domains.mountRoot = QStringLiteral("/tmp/Kestrune Laufwerk");

    test::TestServer server;
    server.start();
    await(rig.model->login(server.url(), "anna", "anna-pw"));
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_TRUE(entry.isRegistered()) << "on by default, as before";
    EXPECT_EQ(readAll(bookmarks), users) << "off by default";

    StatusWindow window(*rig.model, [] {});
    auto* autostart = window.findChild<QCheckBox*>(QStringLiteral("autostart"));
    auto* bookmark = window.findChild<QCheckBox*>(QStringLiteral("bookmark"));
    ASSERT_TRUE(autostart && bookmark);
    EXPECT_EQ(autostart->text(), QStringLiteral("Beim Anmelden starten"));
    EXPECT_EQ(bookmark->text(), QStringLiteral("Lesezeichen im Dateimanager"));
    EXPECT_TRUE(autostart->isChecked());
    EXPECT_FALSE(bookmark->isChecked());

    // The file is read straight after the click, without settling the model, so the box has to
    // write the bookmark before click() returns.
    bookmark->click();
    EXPECT_EQ(readAll(bookmarks), users + "file:///tmp/Kestrune%20Laufwerk Kestrune\n");
    bookmark->click();
    EXPECT_EQ(readAll(bookmarks), users);
    // Goes into the sign-out with both settings changed from their defaults: bookmark on,
    // autostart off. Only then can the next sign-in show that the choices were kept and not reset.
    bookmark->click();
    autostart->click();
    EXPECT_FALSE(entry.isRegistered());

    await(rig.model->signOut());
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(readAll(bookmarks), users) << "the line goes with the account";

    await(rig.model->login(server.url(), "anna", "anna-pw"));
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_FALSE(entry.isRegistered()) << "switched off stays off at the next sign-in";
    EXPECT_EQ(readAll(bookmarks), users + "file:///tmp/Kestrune%20Laufwerk Kestrune\n");
    // The window was built before the sign-out; refresh() makes its boxes show what the model now
    // holds.
    window.refresh();
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_TRUE(bookmark->isChecked());

    await(rig.model->signOut());
    // Removes the choices made here, so that later tests start from the defaults again.
    QFile::remove(config + QStringLiteral("/Kestrune/settings.ini"));
    QFile::remove(bookmarks);
}

// Holding uploads and the local copies' bound: switched in the window, stored for the next start, handed to
// the running drive at once; a bound outside the range is refused and changes nothing.
TEST_F(Desktop, HeldUploadsAndTheCacheBoundAreStoredAndReachTheDrive) {
    const QString settingsFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                 QStringLiteral("/Kestrune/settings.ini");
    QFile::remove(settingsFile);
    test::TestServer server;
    server.start();
    await(rig.model->login(server.url(), "anna", "anna-pw"));
    ASSERT_TRUE(settle(*rig.model));
    const QString id = domainOf(*rig.model->account()).identifier;
    // The rig's drive service keeps a journal of calls. This returns the latest configure line, or
    // an empty string if there was none, which matches no expected line.
    const auto configured = [&] {
        const QStringList lines = rig.domains.journalOf(QStringLiteral("configure"));
        return lines.isEmpty() ? QString() : lines.last();
    };
    EXPECT_EQ(rig.model->drive().driveSettings(), fp::DriveSettings{}) << "sending, 10 GiB, unless chosen";

    StatusWindow window(*rig.model, [] {});
    auto* pause = window.findChild<QCheckBox*>(QStringLiteral("pause"));
    auto* cache = window.findChild<QDoubleSpinBox*>(QStringLiteral("cacheLimit"));
    ASSERT_TRUE(pause && cache);
    EXPECT_FALSE(pause->isChecked());
    // The box shows gigabytes with one decimal and a German comma, while the model counts in
    // megabytes: 10240 / 1024 gives "10,0 GB".
    EXPECT_EQ(cache->text(), QStringLiteral("10,0 GB"));

    pause->click();
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(configured(), QStringLiteral("configure %1 pause=an cache=10240").arg(id));
    EXPECT_TRUE(rig.model->sync().paused) << "the drive's report says so, and the tray with it";
    const instance::InstanceRole role{};
    const QJsonObject request{{QStringLiteral("command"), QStringLiteral("status")}};
    // The request goes straight to the function that answers instance requests, without a socket,
    // and the reply is read as the command line would read it.
    const instance::InstanceReply status =
        instance::readInstanceReply(await(instance::serveInstanceRequest(*rig.model, role, request)));
    EXPECT_TRUE(status.lines.contains(QStringLiteral("Hochladen angehalten")))
        << qPrintable(status.lines.join('|'));
    // 2.5 GB times 1024 gives the 2560 MB expected in the journal. The pause stays on, as a
    // configure call carries both settings together.
    cache->setValue(2.5);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(configured(), QStringLiteral("configure %1 pause=an cache=2560").arg(id));

    // Remembers the number of configure calls, so that the check after the two refusals can show
    // that neither value reached the drive.
    const qsizetype sent = rig.domains.journalOf(QStringLiteral("configure")).size();
    EXPECT_THROW(rig.model->setCacheLimitMb(99), Error);
    EXPECT_THROW(rig.model->setCacheLimitMb(DriveStatus::kMaxCacheLimitMb + 1), Error);
    EXPECT_EQ(rig.model->cacheLimitMb(), 2560);
    EXPECT_EQ(rig.domains.journalOf(QStringLiteral("configure")).size(), sent);

    // The next start (another model on the same settings) starts its drives with them.
    {
        test::ModelRig restarted;
        EXPECT_EQ(restarted.model->drive().driveSettings(), (fp::DriveSettings{true, 2560}));
    }
    // Switching the pause off must leave the bound at 2560; the setting that was not touched is
    // sent along unchanged.
    pause->click();
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(configured(), QStringLiteral("configure %1 pause=aus cache=2560").arg(id));
    EXPECT_FALSE(rig.model->sync().paused);

    await(rig.model->signOut());
    QFile::remove(settingsFile);
}

// Main-thread only. The desktop's notification service, as the session bus offers it.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One string for each call, as "app|title|body", in the order of arrival.
    QStringList received;
public Q_SLOTS:
    // The parameter types make up the D-Bus signature that callers of Notify use, so the unused
    // ones must stay. The result is the notification's id: taken after the append, it starts at 1,
    // as 0 is not a valid id.
    uint Notify(const QString& app, uint, const QString&, const QString& title, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        received << app + u'|' + title + u'|' + body;
        return uint(received.size());
    }
};

// The desktop's notification service on the session bus, a server, and a model that notifies through it.
class NotifyingDesktop : public Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.isConnected());
        // The object is registered before the service name, so that a caller who sees the name
        // already finds something that answers.
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                       QDBusConnection::ExportAllSlots));
        // This fails if another process on the bus owns the name, which is why the test needs a
        // session bus of its own.
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        server.start();
        model = std::make_unique<AppModel>(AppModelServices{
            &local.domains, &local.workspace, &local.timers, &local.clock, &AccountStore::secretStore(),
            LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune")),
            nullptr, &notifications});
    }
    void TearDown() override {
        // The model is missing if a check in SetUp failed before it was created; TearDown runs in
        // that case too.
        if (model) {
            settle(*model);
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The next test registers the same name and path on the same shared connection, so both
        // have to be free again.
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        Desktop::TearDown();
    }

    // The order of these members matters: the model is declared last and so destroyed first, while
    // the services it holds pointers to still exist.
    NotificationServer service;
    test::TestServer server;
    desktop::Notifications notifications;
    test::ModelRig local;
    std::unique_ptr<AppModel> model;
};

TEST_F(NotifyingDesktop, SigningInNamesTheDriveFolderInANotification) {
    await(model->login(server.url(), "anna", "anna-pw"));
    // The notification arrives as a D-Bus call that the event loop has to deliver, so it may come
    // after the login has returned.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.received.isEmpty(); }, 10'000));
    EXPECT_EQ(
        service.received,
        QStringList{QStringLiteral("Kestrune|Angemeldet bei Muster GmbH|Das Laufwerk liegt im Ordner ") +
                    local.domains.mountRoot + u'.'});
    EXPECT_EQ(model->driveFolder(), local.domains.mountRoot);
}

// A conflict the drive reports is told once as a notification naming both files, and listed in the menu for
// a day; a report that repeats it tells nothing new.
TEST_F(NotifyingDesktop, AConflictIsToldOnceAndListedForADay) {
    await(model->login(server.url(), "anna", "anna-pw"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.received.isEmpty(); }, 10'000));
    // Drops the sign-in notification, which was awaited first so that it cannot arrive late and
    // mix with the conflict's.
    service.received.clear();

    const QString text = QStringLiteral(
        "„Lies mich.txt“ wurde auf dem Server von jemand anderem geändert. Ihre Fassung liegt daneben als "
        "„Lies mich (Konflikt anna 2027-01-15 08-00).txt“.");
    local.domains.syncReport.conflicts = {
        {local.clock.nowDateTime(), QStringLiteral("edited"), QStringLiteral("Lies mich.txt"),
         QStringLiteral("Lies mich (Konflikt anna 2027-01-15 08-00).txt"), text}};
    // Builds the menu anew from the model at every call and picks the conflict entries by their
    // id, so the other entries do not matter.
    const auto conflictLines = [&] {
        QStringList lines;
        for (const MenuEntry& entry : MenuContent::entriesFor(*model, [] {})) {
            if (entry.id.startsWith(QStringLiteral("conflict"))) {
                lines << entry.text;
            }
        }
        return lines;
    };
    // The menu shows the conflict's time in the user's time zone, so the expected line converts it
    // in the same way.
    const QString line = QStringLiteral("Konflikt um ") +
                         local.clock.nowDateTime().toLocalTime().toString(QStringLiteral("HH:mm")) +
                         QStringLiteral(": ") + text;
    // The second round refreshes with the same report: the menu still lists the conflict once, and
    // the check of the notifications below expects no second one.
    for (int report = 0; report < 2; ++report) {
        await(model->refreshSync());
        EXPECT_EQ(conflictLines(), QStringList{line});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.received.isEmpty(); }, 10'000));
    // Leaves a wrongly repeated notification time to arrive before the exact comparison; without
    // the wait, the test could pass too early.
    QTest::qWait(200);
    EXPECT_EQ(service.received, QStringList{QStringLiteral("Kestrune|Konflikt: Lies mich.txt|") + text});

    // 86,460 seconds, one minute more than a day. The report still contains the conflict with its
    // old time, so the entry disappears because of its age.
    local.clock.advance(24 * 3600 + 60);
    await(model->refreshSync());
    EXPECT_TRUE(conflictLines().isEmpty());
}

TEST_F(Desktop, WithoutAFileManagerTheMenuSaysWhereTheDriveIs) {
    // No server is started for this address; opening the folder needs no more than a stored
    // account and a registered drive.
    await(Account::save(Account{QStringLiteral("https://127.0.0.1:1"), "anna", "pw", std::nullopt}));
    ASSERT_TRUE(await(rig.model->loadAccount()));
    await(rig.model->registerDomain(*rig.model->account(), false));

    // The test's own handler takes file URLs: with it, opening works.
    rig.model->openInFinder();
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(rig.model->desktopMessage(), std::nullopt);

    // Without it and without xdg-open on the PATH nothing can show the folder.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    const QByteArray path = qgetenv("PATH");
    // The path applies to the whole process. It is put back before the next check, but after the
    // model has settled, since the attempt to open the folder may still be running until then.
    qputenv("PATH", "/nonexistent");
    rig.model->openInFinder();
    ASSERT_TRUE(settle(*rig.model));
    qputenv("PATH", path);
    // Gives file addresses back to the recorder, as the fixture had it.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "open");
    EXPECT_EQ(rig.model->desktopMessage(),
              QStringLiteral("Kein Dateimanager gefunden – das Laufwerk liegt unter ") +
                  rig.domains.mountRoot + u'.');
    EXPECT_EQ(rig.model->driveFolder(), rig.domains.mountRoot);
}

TEST_F(Desktop, TheServersReturnIsNoticedAtTheNextRetryNotTheNextHealthProbe) {
    test::TestServer server;
    server.start();
    await(Account::save(Account{server.url(), "anna", "anna-pw", std::nullopt}));
    rig.model->start();
    ASSERT_TRUE(settle(*rig.model));
    ASSERT_EQ(rig.model->state(), AppState::connected());
    EXPECT_FALSE(rig.model->isRetrying());

    // The server keeps listening and answers just this path with 503. To the model that counts as
    // unreachable, the same as no answer at all.
    server.setFaults(QJsonArray{QJsonObject{{"path", "/api/shares"}, {"status", 503}}});
    // The rig's timers are fired by hand, so the test passes through the intervals without waiting
    // for them.
    rig.timers.fire(AppModel::kHealthInterval);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::offline(QStringLiteral("Server nicht erreichbar")));
    EXPECT_EQ(rig.timers.live(AppModel::kRetryInterval), 1);

    rig.timers.fire(AppModel::kRetryInterval);  // still down: keeps trying, one timer
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.timers.live(AppModel::kRetryInterval), 1);

    server.clearFaults();
    rig.timers.fire(AppModel::kRetryInterval);
    ASSERT_TRUE(settle(*rig.model));
    EXPECT_EQ(rig.model->state(), AppState::connected());
    // Connected again through the retry timer alone, as the health timer was not fired a second
    // time. The retry timer must be gone, or the model would keep asking a server that is back.
    EXPECT_EQ(rig.timers.live(AppModel::kRetryInterval), 0);
}

TEST_F(Desktop, SigningOutWithAFileOpenInTheDriveAsksFirst) {
    // A real folder serves as the drive, because the file opened below must actually exist under
    // the drive's root to be found.
    QTemporaryDir mount;
    rig.domains.mountRoot = mount.path();
    await(Account::save(Account{QStringLiteral("https://127.0.0.1:1"), "anna", "pw", std::nullopt}));
    ASSERT_TRUE(await(rig.model->loadAccount()));
    await(rig.model->registerDomain(*rig.model->account(), false));

    QFile open(mount.filePath(QStringLiteral("Bericht.odt")));
    ASSERT_TRUE(open.open(QIODevice::WriteOnly));
    const AppModel::SignOutRisk risk = await(rig.model->signOutRisk());
    // The risk lists full paths, whereas the message further down names the file as "Bericht.odt"
    // alone.
    EXPECT_EQ(risk.openFiles, QStringList{open.fileName()});
    // The argument false means without force. The sign-out must throw before it removes anything,
    // which the checks on account and registered drives confirm.
    const std::optional<Error> refused = test::errorOf(rig.model->signOut(false));
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        refused->description(),
        QStringLiteral("Geöffnete Dateien im Laufwerk: Bericht.odt; beim Abmelden werden die lokalen Kopien "
                       "gelöscht. Bitte warten oder mit --force abmelden."));
    EXPECT_TRUE(rig.model->account()) << "refused: nothing changed";
    EXPECT_FALSE(rig.domains.registered.isEmpty());

    // With the file closed, the very same call goes through, so the open file was the sole reason
    // for the refusal.
    open.close();
    await(rig.model->signOut(false));
    EXPECT_EQ(rig.model->account(), std::nullopt);
    EXPECT_TRUE(rig.domains.registered.isEmpty());
}

}  // namespace
}  // namespace kestrune

#include "DesktopTest.moc"
