// The command line of `kestrune`, run as its own process against the reference server.
#include "AppFixtures.h"

#include "platform/mounts/MountTable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QProcess>
#include <QStandardPaths>

namespace kestrune {
namespace {

using test::await;

using test::Outcome;

// Runs the built program once per call as a separate process and judges it from outside, by exit
// code, standard output and standard error. Nothing is shared in memory: what one call leaves for
// the next is the settings file, the stored account and the mounted drive, so the order of calls
// within a test matters. The tests go from refused arguments through settings to a full session of
// login, run, quit and logout. When a file provider is built in, its path is passed through the
// environment, on top of the inherited variables.
Outcome kestrune(const QStringList& args, const QByteArray& input = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifdef KESTRUNE_FILEPROVIDER
    env.insert(QStringLiteral("KESTRUNE_FILEPROVIDER_EXECUTABLE"), QStringLiteral(KESTRUNE_FILEPROVIDER));
#endif
    return test::runKestrune(args, input, env);
}

TEST(CommandLine, MistakesAreRefusedBeforeAnythingHappens) {
    struct Case {
        QStringList args;
        int code;
        QString stderrPart;
    };
    // Code 2 marks a call that was refused as written. No server is started in this test, so these
    // answers can't depend on one. The cache values "viel", "-5" and "2TB" are refused as
    // arguments, unlike "50" in the settings test, which is understood but out of range and
    // returns 1.
    const Case cases[] = {
        {{"login", "--server", "localhost", "--user", "anna", "--password", "pw"},
         2,
         "Das Passwort wird nur über die Standardeingabe gelesen"},
        {{"login", "--server", "localhost"}, 2, "Aufruf: kestrune login --server URL --user NAME"},
        {{"run"}, 2, "Aufruf: kestrune run --no-tray"},
        {{"status", "--laut"}, 2, "Unbekanntes Argument: --laut"},
        {{"fliegen"}, 2, "Unbekannter Befehl: fliegen"},
        {{"quit", "--jetzt"}, 2, "Unbekanntes Argument: --jetzt"},
        {{"login", "--server", "localhost", "--user", "anna"}, 2, "Kein Passwort auf der Standardeingabe."},
        {{"update"}, 2, "Aufruf: kestrune update --check | --install"},
        {{"update", "--check", "--install"}, 2, "Aufruf: kestrune update --check | --install"},
        {{"config", "autostart"}, 2, "Aufruf: kestrune config"},
        {{"config", "lesezeichen", "vielleicht"}, 2, "Aufruf: kestrune config"},
        {{"config", "farbe", "an"}, 2, "Aufruf: kestrune config"},
        {{"config", "pause", "ja"}, 2, "Aufruf: kestrune config"},
        {{"config", "cache", "viel"}, 2, "Aufruf: kestrune config"},
        {{"config", "cache", "-5"}, 2, "Aufruf: kestrune config"},
        {{"config", "cache", "2TB"}, 2, "Aufruf: kestrune config"},
    };
    for (const Case& c : cases) {
        // No input is given, so the child's standard input closes at once. That is what makes the
        // otherwise complete login call end with the missing password message.
        const Outcome run = kestrune(c.args);
        EXPECT_EQ(run.code, c.code) << qPrintable(c.args.join(' '));
        // Only a part is compared, so further text around the expected message doesn't break the
        // case.
        EXPECT_TRUE(run.err.contains(c.stderrPart)) << qPrintable(c.args.join(' ') + " → " + run.err);
    }
    const Outcome help = kestrune({"--help"});
    // Help that was asked for is a success and goes to standard output, whereas the usage lines
    // above come with code 2 on standard error.
    EXPECT_EQ(help.code, 0);
    for (const char* command :
         {"kestrune login --server URL --user NAME", "kestrune status", "kestrune logout",
          "kestrune run --no-tray", "kestrune update --check", "kestrune update --install"}) {
        EXPECT_TRUE(help.out.contains(QLatin1String(command))) << command;
    }
}

// Without a running instance `config` changes the stored settings itself; signed out, switching the
// autostart on writes no entry (there is nothing to start yet). A bound outside the range changes nothing.
TEST(CommandLine, ConfigShowsAndSwitchesTheSettings) {
    const QString settings = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                             QStringLiteral("/Kestrune/settings.ini");
    // The first row expects the defaults, so settings left by an earlier run must go first.
    QFile::remove(settings);
    const LoginItem entry(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"));
    struct Case {
        QStringList args;
        int code;
        QString out;
        QString err;
    };
    // The rows build on each other through the settings file and can't be reordered: each output
    // shows all four settings, including those changed by earlier rows. "2GB" is stored as 2 *
    // 1024 = 2048 MB. "50" lies below the minimum of 100, and the plain "config" after it proves
    // that 2048 was kept. "500 MB" is a single argument with a blank inside.
    const Case cases[] = {
        {{"config"}, 0, "autostart: an\nlesezeichen: aus\npause: aus\ncache: 10240 MB\n", ""},
        {{"config", "autostart", "aus"},
         0,
         "autostart: aus\nlesezeichen: aus\npause: aus\ncache: 10240 MB\n",
         ""},
        {{"config", "lesezeichen", "an"},
         0,
         "autostart: aus\nlesezeichen: an\npause: aus\ncache: 10240 MB\n",
         ""},
        {{"config", "pause", "an"}, 0, "autostart: aus\nlesezeichen: an\npause: an\ncache: 10240 MB\n", ""},
        {{"config", "cache", "2GB"}, 0, "autostart: aus\nlesezeichen: an\npause: an\ncache: 2048 MB\n", ""},
        {{"config", "cache", "50"},
         1,
         "",
         "Der Speicher für lokale Kopien muss zwischen 100 MB und 1048576 MB liegen.\n"},
        {{"config"}, 0, "autostart: aus\nlesezeichen: an\npause: an\ncache: 2048 MB\n", ""},
        {{"config", "pause", "aus"}, 0, "autostart: aus\nlesezeichen: an\npause: aus\ncache: 2048 MB\n", ""},
        {{"config", "cache", "500 MB"},
         0,
         "autostart: aus\nlesezeichen: an\npause: aus\ncache: 500 MB\n",
         ""},
        {{"config", "autostart", "an"}, 0, "autostart: an\nlesezeichen: an\npause: aus\ncache: 500 MB\n", ""},
    };
    for (const Case& c : cases) {
        const Outcome run = kestrune(c.args);
        EXPECT_EQ(run.code, c.code) << qPrintable(c.args.join(' ') + " → " + run.err);
        // The whole output is compared, so a changed label, order or line break fails the row.
        EXPECT_EQ(run.out, c.out) << qPrintable(c.args.join(' '));
        EXPECT_EQ(run.err, c.err) << qPrintable(c.args.join(' '));
    }
    // The last row has switched the autostart on, so the setting says "an" while no entry exists.
    // This holds only while no account is stored.
    EXPECT_FALSE(entry.isRegistered());
    // Failed expectations don't leave the test, so the file is also removed after a failure and
    // later tests begin with the defaults.
    QFile::remove(settings);
}

// Whether `path` is a mount point.
bool isMounted(const QString& path) {
    return platform::findMount(path).has_value();
}

// What `status` and `quit` say and return with and without a running instance, signed in or not.
TEST(CommandLine, LoginStatusQuitLogout) {
    // An account left from an earlier run would make the signed-out steps below report a login.
    await(Account::remove());
    test::TestServer server;
    server.start();

    // The server answers and rejects the password, so this is code 1, a failed action, not code 2
    // for a wrong call.
    const Outcome wrong = kestrune({"login", "--server", server.url(), "--user", "anna"}, "falsch\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err.trimmed(), QStringLiteral("Benutzername oder Passwort ist falsch."));
    // A rejected login must not store anything, or a later start would use the wrong password.
    EXPECT_EQ(await(Account::load()), std::nullopt);

    struct Step {
        const char* what;
        QStringList args;
        int code;
        QString out;  // the whole of standard output
    };
    // Blocks until the child has ended, so steps never overlap. Standard error is not compared,
    // but it is printed when the exit code differs.
    const auto run = [&](const Step& step) {
        const Outcome outcome = kestrune(step.args);
        EXPECT_EQ(outcome.code, step.code) << step.what << ": " << qPrintable(outcome.out + outcome.err);
        EXPECT_EQ(outcome.out, step.out) << step.what;
    };
    // With no instance running, status returns 1 so that scripts can test for it, while quit
    // returns 0 because the wanted state is already reached.
    run({"nothing runs, signed out", {"status"}, 1, "Kestrune läuft nicht.\nNicht angemeldet\n"});
    run({"quit with nothing running", {"quit"}, 0, "Kestrune läuft nicht.\n"});

#ifdef KESTRUNE_FILEPROVIDER
    // Everything below needs a real FUSE mount. The skip leaves the test function here, after the
    // checks that work without one.
    if (!QFileInfo(QStringLiteral("/dev/fuse")).isWritable()) {
        GTEST_SKIP() << "no writable /dev/fuse";
    }
    // The password is the whole line, blanks included; only the line break ends it.
    const Outcome good = kestrune({"login", "--server", server.url(), "--user", "anna"}, "anna-pw\n");
    EXPECT_EQ(good.code, 0) << qPrintable(good.err);
    EXPECT_TRUE(good.out.contains(QStringLiteral("Verbunden mit Muster GmbH"))) << qPrintable(good.out);
    // The display name "Muster GmbH" was not on the command line; it is stored at login and later
    // names the drive folder.
    EXPECT_EQ(await(Account::load()),
              (Account{server.url(), "anna", "anna-pw", QStringLiteral("Muster GmbH")}));
    const QString signedIn = QStringLiteral("Angemeldet als anna (") + server.url() + u')';
    // Signed in, but no Kestrune runs: nothing is mounted, whatever the server would say.
    run({"nothing runs, signed in",
         {"status"},
         1,
         "Kestrune läuft nicht.\n" + signedIn + "; das Laufwerk ist nicht eingebunden.\n"});

    const QString mount = QDir::homePath() + QStringLiteral("/Muster GmbH");
    {
        // The program has to keep running while other calls talk to it. runKestrune can't be used
        // for that, since it waits for the exit and kills the process after 60 seconds.
        test::ChildProcess headless;
        test::ChildProcess::Options options;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // This start bypasses the kestrune() helper, so the provider path has to be set again.
        env.insert(QStringLiteral("KESTRUNE_FILEPROVIDER_EXECUTABLE"), QStringLiteral(KESTRUNE_FILEPROVIDER));
        options.environment = env;
        options.stdOut = test::ChildProcess::Output::Capture;
        headless.start(QStringLiteral(KESTRUNE_APP), {QStringLiteral("run"), QStringLiteral("--no-tray")},
                       options);
        // Both signs are required because the message and the mount needn't appear at the same
        // moment, and the status step below expects both. Each poll waits up to 100 ms for output,
        // 60 seconds in all.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                headless.waitForOutput(std::chrono::milliseconds(100));
                return headless.output().contains("Verbunden mit Muster GmbH") && isMounted(mount);
            },
            60'000))
            << headless.output().constData();
        run({"running and mounted",
             {"status"},
             0,
             "Verbunden mit Muster GmbH\n" + signedIn + "\nLaufwerk eingebunden: " + mount + u'\n'});
        run({"quit the running one", {"quit"}, 0, "Kestrune wird beendet.\nKestrune ist beendet.\n"});
        // The quit command is a different process from the one it ends. The exit of the running
        // one is awaited separately, so its code can be read and its output is complete for the
        // count below.
        EXPECT_TRUE(headless.waitForFinished(std::chrono::seconds(30)));
        EXPECT_TRUE(headless.exitedNormally() && headless.exitCode() == 0);
        // The connection is told once, however often the server was asked.
        EXPECT_EQ(headless.output().count("Verbunden mit Muster GmbH"), 1) << headless.output().constData();
    }
    // Checked after the exit, when the mount must be gone as well as the folder that held it.
    EXPECT_FALSE(isMounted(mount));
    EXPECT_FALSE(QFileInfo::exists(mount)) << "the empty drive folder is removed";
    // Same answer as before the start: quitting ends the program but keeps the account. Only the
    // logout below removes it.
    run({"after quit",
         {"status"},
         1,
         "Kestrune läuft nicht.\n" + signedIn + "; das Laufwerk ist nicht eingebunden.\n"});

    const Outcome logout = kestrune({"logout"});
    EXPECT_EQ(logout.code, 0);
    // No instance runs at this point, so logout has to clear the stored account by itself.
    EXPECT_EQ(await(Account::load()), std::nullopt);
#endif
}

}  // namespace
}  // namespace kestrune
