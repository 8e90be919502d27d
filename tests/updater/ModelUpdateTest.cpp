// The model's update state and commands, and the menu's update entries, against a local update server.
#include "access/Account.h"
#include "app/model/AppModel.h"
#include "app/ui/MenuContent.h"
#include "app/updater/UpdateError.h"
#include "app/updater/Updater.h"
#include "tests/app/AppFixtures.h"
#include "tests/updater/UpdaterFixture.h"

#include <QMenu>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Builds a manifest without pkgUrl, which the helper set-up test relies on for its missing
// address. The version is pasted in unescaped, so it must not contain quotes or backslashes. The
// far expiry date keeps age from deciding a test.
QByteArray manifestOf(const QString& version) {
    return R"({"component":"client-macos","version":")" + version.toUtf8() +
           R"(","url":"https://localhost/Kestrune.zip","sha256":"00","expires":"2999-01-01T00:00:00Z"})";
}

// The model holds plain pointers to the members above it, the updater included. Members are
// destroyed in reverse order, so model goes first while its services still exist; keep it declared
// last.
class ModelUpdateTest : public ::testing::Test {
protected:
    test::UpdateWorld world;
    test::MemoryDomains domains;
    test::ManualTimers timers;
    ManualClock clock{1'800'000'000.0};
    Workspace workspace;
    std::unique_ptr<updater::Updater> updaterUnderTest;
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        // The test session's secret store is shared by every suite: start signed out whatever ran before.
        test::await(Account::remove());
        updater::UpdaterOptions options;
        options.settings = world.settings();
        // Outside an application folder and without a package: an installation can only fail.
        options.executablePath = world.dir.path() + QStringLiteral("/usr/bin/kestrune");
        // Does nothing, so an updater that asks for the program to end cannot stop the test run.
        options.terminate = [] {};
        // Must exist before the model, which receives its raw pointer below.
        updaterUnderTest = std::make_unique<updater::Updater>(options);
        model = std::make_unique<AppModel>(AppModelServices{
            &domains, &workspace, &timers, &clock, &AccountStore::secretStore(),
            LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune")),
            updaterUnderTest.get()});
    }
    // Lets tasks that are still running finish before the members they use are destroyed.
    void TearDown() override { test::settle(*model); }

    // Waits for the task and then for whatever else the model has started, so the caller sees the
    // final state. A failed ASSERT leaves just this helper; the calling test goes on.
    void run(QCoro::Task<void> task) {
        test::await(std::move(task));
        ASSERT_TRUE(test::settle(*model));
    }
    // The tab after the file name means the name has to end there, so a request for a longer name
    // that starts the same way is not counted.
    int manifestRequests() const {
        return int(world.server.requests().filter(QStringLiteral("stable.json\t")).size());
    }
};

TEST_F(ModelUpdateTest, LaunchWithoutAccountChecksAtOnceAndEverySixHours) {
    // Published before start, because the launch check fetches it at once.
    world.publishManifest(manifestOf(QStringLiteral("2.0.0")));
    model->start();
    ASSERT_TRUE(test::settle(*model));
    EXPECT_EQ(model->state(), AppState::signedOut());
    EXPECT_EQ(manifestRequests(), 1);
    ASSERT_TRUE(model->availableUpdate());
    EXPECT_EQ(model->availableUpdate()->version, QStringLiteral("2.0.0"));
    EXPECT_FALSE(model->updateMessage());  // silent
    // Six hours are 6 * 3600 = 21,600 seconds. Exactly one such timer may be live; a second would
    // double the checks.
    EXPECT_EQ(timers.live(21'600s), 1);

    // Fires the timer by hand, so the test need not wait; the second request proves that it leads
    // to a new check.
    timers.fire(21'600s);
    ASSERT_TRUE(test::settle(*model));
    EXPECT_EQ(manifestRequests(), 2);

    // Sign-out leaves the timer and the update state alone.
    run(model->signOut());
    EXPECT_EQ(timers.live(21'600s), 1);
    EXPECT_TRUE(model->availableUpdate());
}

TEST_F(ModelUpdateTest, SilentFailureChangesNothingButTheLog) {
    world.publishManifest(manifestOf(QStringLiteral("2.0.0")));
    run(model->checkForUpdates(true));
    ASSERT_TRUE(model->availableUpdate());

    // Signed with another key, so the check must fail. The higher number makes a wrongly accepted
    // manifest visible: 3.0.0 would replace 2.0.0.
    world.publishManifest(manifestOf(QStringLiteral("3.0.0")), QStringLiteral("other"));
    // Created after the first check, so the exact comparison below covers the lines of the failing
    // check alone.
    test::LogCapture log;
    run(model->checkForUpdates(true));
    EXPECT_EQ(model->availableUpdate()->version, QStringLiteral("2.0.0"));
    EXPECT_FALSE(model->updateMessage());
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("E Update-Prüfung: ") +
                                       UpdateError::message(UpdateError::badSignature)});

    // Asked for by the user, the same failure is shown.
    run(model->checkForUpdates(false));
    EXPECT_EQ(model->updateMessage(), UpdateError::message(UpdateError::badSignature));
    EXPECT_EQ(model->availableUpdate()->version, QStringLiteral("2.0.0"));
}

TEST_F(ModelUpdateTest, UserCheckReportsTheOutcome) {
    // The steps share one model and build on each other. An empty available or message means that
    // the value left by the step before must be gone: 2.0.0 disappears once the server has no
    // manifest, and finding 2.0.1 removes the "ist aktuell" text.
    const struct {
        const char* what;
        std::optional<QString> published;  // none: no manifest on the server
        std::optional<QString> available;
        std::optional<QString> message;
    } steps[] = {
        {"same version", QStringLiteral("1.0.0"), std::nullopt,
         QStringLiteral("Kestrune ist aktuell (1.0.0).")},
        {"newer version", QStringLiteral("2.0.0"), QStringLiteral("2.0.0"), std::nullopt},
        {"nothing on the server", std::nullopt, std::nullopt,
         QStringLiteral("Kestrune ist aktuell (1.0.0).")},
        {"newer again", QStringLiteral("2.0.1"), QStringLiteral("2.0.1"), std::nullopt},
        {"older version", QStringLiteral("0.9"), std::nullopt,
         QStringLiteral("Kestrune ist aktuell (1.0.0).")},
    };
    for (const auto& step : steps) {
        if (step.published) {
            world.publishManifest(manifestOf(*step.published));
        } else {
            // A missing manifest counts as being up to date, not as an error.
            QFile::remove(world.web + QLatin1String(test::kManifestPath));
        }
        run(model->checkForUpdates(false));
        // Compares optionals, so a missing update and a wrong version both fail here without
        // reading an empty value.
        EXPECT_EQ(model->availableUpdate() ? std::optional(model->availableUpdate()->version) : std::nullopt,
                  step.available)
            << step.what;
        EXPECT_EQ(model->updateMessage(), step.message) << step.what;
    }
}

TEST_F(ModelUpdateTest, InstallCommandsShowTheirFailures) {
    // Nothing available: nothing happens.
    run(model->installAvailableUpdate());
    EXPECT_FALSE(model->updateMessage());

    // Available, but the program cannot replace itself and no package is offered.
    world.publishManifest(manifestOf(QStringLiteral("2.0.0")));
    // A silent check offers the update but leaves the message empty, so the text compared next
    // comes from the installation.
    run(model->checkForUpdates(true));
    run(model->installAvailableUpdate());
    // The error names the folder of the executable set in SetUp, not the file itself.
    EXPECT_EQ(model->updateMessage(),
              UpdateError::message(UpdateError::notWritable, world.dir.path() + QStringLiteral("/usr/bin")));

    // The helper set-up has a line of its own (shown with the tunnels): a failing manifest fetch shows the
    // fetch error there, and the update line keeps what it said.
    const QString prefix = QStringLiteral("Einrichtung des Hilfsdienstes: ");
    // Copied before the helper set-up runs, to show afterwards that its failure went to
    // helperMessage alone.
    const std::optional<QString> updateLine = model->updateMessage();
    world.publishManifest(manifestOf(QStringLiteral("2.0.0")), QString());
    run(model->installHelper());
    EXPECT_EQ(model->updates().helperMessage(), prefix + UpdateError::message(UpdateError::badSignature));
    EXPECT_EQ(model->updateMessage(), updateLine);

    // With a manifest that names no package the set-up is refused for its missing address.
    world.publishManifest(manifestOf(QStringLiteral("2.0.0")));
    run(model->installHelper());
    EXPECT_EQ(model->updates().helperMessage(), prefix + UpdateError::message(UpdateError::badHost));
}

TEST_F(ModelUpdateTest, HelperSetUpRefusesAnOlderOrTheSameRelease) {
    // These manifests name no package either, yet the error is about the version: the version
    // check comes before the address check that gives badHost in the test above. An equal version
    // is refused as well as an older one.
    for (const QString& version : {QStringLiteral("0.9.0"), QStringLiteral("1.0.0")}) {
        world.publishManifest(manifestOf(version));
        run(model->installHelper());
        EXPECT_EQ(model->updates().helperMessage(),
                  QStringLiteral("Einrichtung des Hilfsdienstes: ") +
                      UpdateError::notNewerThan(version, QStringLiteral("1.0.0")).description());
    }
}

TEST_F(ModelUpdateTest, MenuShowsTheUpdateEntries) {
    QMenu menu;
    MenuContent content(*model, &menu, [] {});
    // Reads the entries afresh on each call, so the same lambda shows the menu before and after
    // the checks.
    const auto texts = [&] {
        QStringList out;
        for (const MenuEntry& e : content.entries()) {
            out << (e.kind == MenuEntry::Kind::separator ? QStringLiteral("---") : e.text);
        }
        return out;
    };
    // Before a check there is neither an install entry nor a message. The version line comes from
    // the build settings, whereas the messages below use the 1.0.0 of the test world.
    EXPECT_EQ(texts(),
              (QStringList{"Nicht angemeldet", "---", "Nach Updates suchen", "---",
                           QStringLiteral(u"Anmelden \u2026"), "---",
                           "Kestrune " + updater::UpdateSettings::fromBuild().currentVersion(), "Beenden"}));

    // Two checks are needed to get both entries at once: the user's check leaves the "ist aktuell"
    // message, and the silent one then adds the update. A user check that finds an update would
    // clear the message.
    world.publishManifest(manifestOf(QStringLiteral("1.0.0")));
    run(model->checkForUpdates(false));
    world.publishManifest(manifestOf(QStringLiteral("2.0.0")));
    run(model->checkForUpdates(true));  // silent: the message stays
    const QStringList withUpdate = texts();
    const qsizetype check = withUpdate.indexOf(QStringLiteral("Nach Updates suchen"));
    // indexOf gives -1 when the entry is missing, and 0 would leave nothing before it; either
    // would make the index check - 1 below invalid.
    ASSERT_GT(check, 0);
    EXPECT_EQ(withUpdate[check - 1], QStringLiteral("Update auf 2.0.0 installieren"));
    EXPECT_EQ(withUpdate[check + 1], QStringLiteral("Kestrune ist aktuell (1.0.0)."));

    // The install entry runs the installation as a task of the model.
    for (const MenuEntry& e : content.entries()) {
        if (e.text == QStringLiteral("Update auf 2.0.0 installieren")) {
            e.action();
        }
    }
    // The action hands back no task to wait for, so settling the model is what lets the
    // installation reach its error.
    ASSERT_TRUE(test::settle(*model));
    EXPECT_EQ(model->updateMessage(),
              UpdateError::message(UpdateError::notWritable, world.dir.path() + QStringLiteral("/usr/bin")));
}

}  // namespace
}  // namespace kestrune
