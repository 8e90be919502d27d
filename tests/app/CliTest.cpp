// The command line of `kestrune`, run as its own process against the reference server.
#include "AppFixtures.h"

#include "tests/support/TestServer.h"

#include <QProcess>

namespace kestrune {
namespace {

using test::await;

using test::Outcome;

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
    const Case cases[] = {
        {{"login", "--server", "localhost", "--user", "anna", "--password", "pw"},
         2,
         "Das Passwort wird nur über die Standardeingabe gelesen"},
        {{"login", "--server", "localhost"}, 2, "Aufruf: kestrune login --server URL --user NAME"},
        {{"run"}, 2, "Aufruf: kestrune run --no-tray"},
        {{"status", "--laut"}, 2, "Unbekanntes Argument: --laut"},
        {{"fliegen"}, 2, "kestrune login --server URL --user NAME"},
        {{"login", "--server", "localhost", "--user", "anna"}, 2, "Kein Passwort auf der Standardeingabe."},
        {{"update"}, 2, "Aufruf: kestrune update --check | --install"},
        {{"update", "--check", "--install"}, 2, "Aufruf: kestrune update --check | --install"},
    };
    for (const Case& c : cases) {
        const Outcome run = kestrune(c.args);
        EXPECT_EQ(run.code, c.code) << qPrintable(c.args.join(' '));
        EXPECT_TRUE(run.err.contains(c.stderrPart)) << qPrintable(c.args.join(' ') + " → " + run.err);
    }
    const Outcome help = kestrune({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* command :
         {"kestrune login --server URL --user NAME", "kestrune status", "kestrune logout",
          "kestrune run --no-tray", "kestrune update --check", "kestrune update --install"}) {
        EXPECT_TRUE(help.out.contains(QLatin1String(command))) << command;
    }
}

TEST(CommandLine, LoginStatusLogout) {
    await(Account::remove());
    test::TestServer server;
    server.start();

    const Outcome wrong = kestrune({"login", "--server", server.url(), "--user", "anna"}, "falsch\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err.trimmed(), QStringLiteral("Benutzername oder Passwort ist falsch."));
    EXPECT_EQ(await(Account::load()), std::nullopt);

    const Outcome signedOut = kestrune({"status"});
    EXPECT_EQ(signedOut.code, 1);
    EXPECT_EQ(signedOut.out.trimmed(), QStringLiteral("Nicht angemeldet"));

#ifdef KESTRUNE_FILEPROVIDER
    // The password is the whole line, blanks included; only the line break ends it.
    const Outcome good = kestrune({"login", "--server", server.url(), "--user", "anna"}, "anna-pw\n");
    EXPECT_EQ(good.code, 0) << qPrintable(good.err);
    EXPECT_TRUE(good.out.contains(QStringLiteral("Verbunden mit Muster GmbH"))) << qPrintable(good.out);
    EXPECT_EQ(await(Account::load()),
              (Account{server.url(), "anna", "anna-pw", QStringLiteral("Muster GmbH")}));

    const Outcome status = kestrune({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.out.startsWith(QStringLiteral("Verbunden mit Muster GmbH\n")))
        << qPrintable(status.out);

    const Outcome logout = kestrune({"logout"});
    EXPECT_EQ(logout.code, 0);
    EXPECT_EQ(await(Account::load()), std::nullopt);
#endif
}

}  // namespace
}  // namespace kestrune
