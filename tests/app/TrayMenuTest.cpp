// The tray menu on a real X display with a real system tray (Xvfb and trayer, started by the test): opened
// while a 200 MB upload runs through the drive and the drive's reports stream in, it is still on screen
// (mapped, as the X server says) five seconds later, with its entries as the menu table says. Rebuilding the
// menu for every report closed it, so during an upload nobody could sign out, quit or open the drive.
#include "app/model/AppModel.h"
#include "app/model/StatusTexts.h"
#include "app/ui/KestruneApp.h"
#include "app/ui/MenuContent.h"
#include "platform/fileprovider/manager/FileProviderManager.h"
#include "tests/app/AppFixtures.h"
#include "tests/app/UrlRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using test::await;
using test::settle;

// The environment variable lets a run collect its pictures in a folder of its choice; without it
// they land in the build tree. The folder is created here because saving an image makes no
// directories.
QString screenshotFolder() {
    const QString folder = qEnvironmentVariableIsSet("KESTRUNE_SCREENSHOT_DIR")
                               ? qEnvironmentVariable("KESTRUNE_SCREENSHOT_DIR")
                               : QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder;
}

// What the X server says of a window: "IsViewable" while it is mapped on screen.
QString mapState(WId window) {
    test::ChildProcess xwininfo;
    test::ChildProcess::Options options;
    options.stdOut = test::ChildProcess::Output::Capture;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)}, options);
    // The wait is bounded so that a stuck tool cannot hang the test. The bracketed texts returned
    // here and at the end can never equal "IsViewable", so the caller's comparison fails and
    // prints the reason.
    if (!xwininfo.waitForFinished(std::chrono::seconds(10))) {
        return QStringLiteral("(xwininfo hängt)");
    }
    for (const QByteArray& line : xwininfo.output().split('\n')) {
        // "Map State:" has ten characters, so mid(10) on "Map State: IsViewable" leaves "
        // IsViewable", and the second trim drops the blank.
        if (line.trimmed().startsWith("Map State:")) {
            return QString::fromUtf8(line.trimmed().mid(10).trimmed());
        }
    }
    // Reached when xwininfo printed no such line, for example because the X server knows no window
    // with this id.
    return QStringLiteral("(kein Fenster)");
}

// The child half of the test. Qt chooses its platform and display once, when the application
// object is made, so the menu needs a process whose environment already names the virtual display.
TEST(TrayMenuChild, StaysOpenWhileAnUploadRuns) {
    if (qEnvironmentVariableIsEmpty("KESTRUNE_TRAY_CHILD")) {
        GTEST_SKIP() << "runs only as the child of TrayMenu.StaysOpenWhileAnUploadRuns";
    }
    // On another platform plugin, such as offscreen, there would be no X window whose map state
    // could be asked.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The parent starts this process right after trayer without waiting for it, so the tray may
    // not have taken its place on the display yet.
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20'000));
    KestruneApp::installGermanTranslations(*QCoreApplication::instance());
    await(Account::remove());
    test::TestServer server;
    server.start();
    // Declared before the manager, so the folder that holds the mount and the registry is removed
    // after the manager is gone.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    fp::FileProviderManagerOptions options;
    options.providerExecutable = QStringLiteral(KESTRUNE_FILEPROVIDER);
    options.mountBase = root.filePath(QStringLiteral("home"));
    options.registryPath = root.filePath(QStringLiteral("domains.json"));
    fp::FileProviderManager manager(options);
    const std::unique_ptr<DomainService> domains = makeFileProviderDomainService(manager);
    test::ManualTimers timers;
    Workspace workspace;
    test::UrlRecorder urls;
    // The model gets plain pointers to the domain service, workspace and timers. They are declared
    // above it and so are destroyed after it; keep that order.
    AppModel model(AppModelServices{
        domains.get(), &workspace, &timers, &Clock::system(), &AccountStore::secretStore(),
        LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"))});

    // Wired as the application wires its tray: the icon and tooltip follow every change.
    QMenu menu;
    // The empty function is what the quit entry would call; this test never chooses it.
    MenuContent content(model, &menu, [] {});
    QSystemTrayIcon tray(MenuContent::trayIcon(TrayStatus::signedOut));
    tray.setContextMenu(&menu);
    // The tray is the context object, so the connection ends with the tray and the lambda cannot
    // run on a destroyed icon.
    QObject::connect(&model, &AppModel::changed, &tray, [&] {
        tray.setIcon(MenuContent::trayIcon(MenuContent::trayStatus(model.state(), model.sync())));
        tray.setToolTip(MenuContent::toolTip(model));
    });
    tray.show();

    await(model.login(server.url(), QString::fromLatin1(test::TestServer::kUser),
                      QString::fromLatin1(test::TestServer::kPassword)));
    // The drive's folder is used from the next lines on, so the work begun by the login has to
    // come to rest first.
    ASSERT_TRUE(settle(model));
    const QString mount = options.mountBase + QStringLiteral("/Muster GmbH");
    {
        // The inner block closes the file before the test waits for the upload: the QFile
        // destructor flushes and closes it.
        QFile big(mount + QStringLiteral("/Projekte/Film.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // Writes 200 blocks of 1,048,576 bytes, 209,715,200 in all. Blocks 0 to 25 hold the
        // letters a to z and block 26 starts again with a, so neighbouring blocks differ. The
        // upload has to last longer than the five seconds the menu is watched.
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(big.write(QByteArray(1 << 20, char('a' + i % 26))), 1 << 20);
        }
    }
    // Nobody asks the drive (the model's timers are manual and never fire): its own report turns the icon.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.sync().bytesLeft > 0; }, 30'000))
        << "the drive reported the upload by itself";
    EXPECT_EQ(MenuContent::trayStatus(model.state(), model.sync()), TrayStatus::syncing);

    // Opened as a click on the icon opens it; the drive's reports keep coming in meanwhile, by themselves
    // and as fast as the menu asks for them.
    QStringList syncLines{texts::syncLine(model.sync())};
    // A line is added only when its text differs from the last one, so repeated equal reports do
    // not count as a change. The list starts with the current line, which keeps last() valid.
    QObject::connect(&model, &AppModel::syncChanged, &menu, [&] {
        if (syncLines.last() != texts::syncLine(model.sync())) {
            syncLines << texts::syncLine(model.sync());
        }
    });
    QTimer poll;
    poll.setInterval(200);
    // One refresh per tick gives up to about 25 in the five seconds of watching (5,000 ms / 200
    // ms). Each may change the model and so put the open menu to the test.
    QObject::connect(&poll, &QTimer::timeout, &model,
                     [&] { model.spawn([&]() -> QCoro::Task<void> { co_await model.refreshSync(); }); });
    // The tray icon's geometry may be unknown. The fallback point lies at y = 40, just below the
    // 32 pixel high trayer bar at the top edge of the 1024x768 screen.
    const QRect icon = tray.geometry();
    // popup() returns at once, unlike exec(), so the test goes on and its own waits run the event
    // loop.
    menu.popup(icon.isValid() ? icon.bottomLeft() + QPoint(0, 4) : QPoint(600, 40));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 10'000));
    poll.start();
    // Gives the menu time to be painted before the first picture. Together with the 4,700 ms
    // further down this makes the five seconds.
    QTest::qWait(300);
    // Window 0 stands for the whole screen, so the picture shows the menu together with its
    // surroundings.
    QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotFolder() +
                                                         QStringLiteral("/tray-menu-upload-opened.png"));
    QTest::qWait(4'700);
    poll.stop();
    QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotFolder() +
                                                         QStringLiteral("/tray-menu-during-upload.png"));

    // Two lines mean the starting one and at least one change. Without this check the test could
    // pass although no report had reached the menu while it was open.
    EXPECT_GE(syncLines.size(), 2) << "the upload's line changed while the menu was open: "
                                   << qPrintable(syncLines.join(QStringLiteral(" | ")));
    EXPECT_TRUE(menu.isVisible());
    // isVisible() is Qt's own view of the menu; this asks the X server whether the window is
    // really mapped.
    EXPECT_EQ(mapState(menu.winId()), QStringLiteral("IsViewable"));
    // Every command of the signed-in menu can be chosen.
    QStringList commands;
    for (QAction* action : menu.actions()) {
        // The status line is left out by its object name: it may be enabled just to be readable,
        // though it is no command.
        if (!action->isSeparator() && action->isEnabled() &&
            action->objectName() != QLatin1String("status")) {
            commands << action->text();
        }
    }
    for (const char* expected : {"Laufwerke im Dateimanager öffnen", "Jetzt aktualisieren",
                                 "Nach Updates suchen", "Abmelden und Anmeldedaten löschen", "Beenden"}) {
        EXPECT_TRUE(commands.contains(QString::fromUtf8(expected))) << expected;
    }
    const QList<MenuEntry> entries = content.entries();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(menu.actions().size(), entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(menu.actions()[i]->text(), entries[i].text) << i;
        // For a text entry, enabled means drawn readable instead of greyed, so it is compared with
        // readable; the other kinds are compared with enabled.
        EXPECT_EQ(menu.actions()[i]->isEnabled(),
                  entries[i].kind == MenuEntry::Kind::text ? entries[i].readable : entries[i].enabled)
            << i;
    }
    menu.hide();

    // Signing out waits until nothing is pending, so the drive is not taken away in the middle of
    // the upload.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.sync().pending == 0; }, 120'000))
        << "the drive reported by itself that the upload finished";
    await(model.signOut());
    ASSERT_TRUE(settle(model));
}

// A free X display number.
int freeDisplay() {
    // A display counts as taken if either its socket or its lock file exists, since either may be
    // there without the other. When 90 to 199 are all taken the result is -1, which the caller's
    // ASSERT_GE turns into a failure.
    for (int n = 90; n < 200; ++n) {
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
            return n;
        }
    }
    return -1;
}

// The parent half builds the stage in order: the X server, then the tray, then this same test
// binary as a child on that display. The child's exit code and output decide the result.
TEST(TrayMenu, StaysOpenWhileAnUploadRuns) {
    // The child is this very program, so the skip keeps it from starting a further X server and
    // child.
    if (!qEnvironmentVariableIsEmpty("KESTRUNE_TRAY_CHILD")) {
        GTEST_SKIP();
    }
    // A machine without these tools skips the test instead of failing it.
    for (const char* tool : {"Xvfb", "trayer", "xwininfo"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            GTEST_SKIP() << tool << " fehlt: the tray test needs Xvfb, trayer and xwininfo (scripts/setup)";
        }
    }
    if (!QFileInfo(QStringLiteral("/dev/fuse")).isWritable()) {
        GTEST_SKIP() << "no writable /dev/fuse";
    }
    const int display = freeDisplay();
    ASSERT_GE(display, 0);
    const QString name = QStringLiteral(":%1").arg(display);
    test::ChildProcess::Options quiet;
    quiet.stdOut = test::ChildProcess::Output::Discard;
    quiet.stdErr = test::ChildProcess::Output::Discard;
    test::ChildProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
               {name, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
                QStringLiteral("-nolisten"), QStringLiteral("tcp")},
               quiet);
    // Xvfb creates its socket once it is up. trayer and the child connect right after this and
    // would find no display if started sooner.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 20'000));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name);
    test::ChildProcess::Options onDisplay = quiet;
    onDisplay.environment = env;
    test::ChildProcess trayer;
    trayer.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                  QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                  QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                  QStringLiteral("true"), QStringLiteral("--transparent"), QStringLiteral("false")},
                 onDisplay);

    // Set after trayer received its copy of the environment, so these two variables reach the
    // child alone.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("KESTRUNE_TRAY_CHILD"), QStringLiteral("1"));
    test::ChildProcess::Options captured;
    captured.stdOut = test::ChildProcess::Output::Capture;
    captured.stdErr = test::ChildProcess::Output::Capture;
    captured.environment = env;
    test::ChildProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=TrayMenuChild.StaysOpenWhileAnUploadRuns")}, captured);
    // The child's own longest waits (20, 30, 10, 5 and 120 seconds) add up to about three minutes,
    // so five leave room for login and sign-out.
    ASSERT_TRUE(child.waitForFinished(std::chrono::minutes(5))) << child.output().constData();
    EXPECT_TRUE(child.exitedNormally() && child.exitCode() == 0) << child.output().constData();
    // A skipped test also ends with exit code 0, and gtest then reports 0 passed tests. This line
    // proves that the child's test really ran.
    EXPECT_TRUE(child.output().contains("[  PASSED  ] 1 test")) << child.output().constData();
    // The tray goes before the X server it is connected to.
    trayer.terminate();
    xvfb.terminate();
}

}  // namespace
}  // namespace kestrune
