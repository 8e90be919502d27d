// The account item in the session's Secret Service: create, replace, read back, delete, and a session without
// any secret store.
#include "access/APIError.h"
#include "access/Account.h"
#include "access/AccountCache.h"
#include "access/KestruneAPI.h"
#include "base/Error.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/credentials/CredentialWatch.h"
#include "platform/log/Log.h"
#include "tests/access/SecretProbe.h"
#include "tests/support/Await.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QLocalServer>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <QCoro/QCoroTask>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        log::setSink([this](log::Level, const QString& line) {
            const std::lock_guard lock(mutex_);
            lines_.append(line);
        });
    }
    ~LogCapture() { log::setSink({}); }
    QStringList lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;  // guards lines_; taken alone
    QStringList lines_;
};

const credentials::ItemKey kAccountKey{QStringLiteral("de.halvorn-it.KestruneMac.account"),
                                       QStringLiteral("default"),
                                       QStringLiteral("7RZKQ42MVB.de.halvorn-it.KestruneMac.shared")};

class AccountStore : public ::testing::Test {
protected:
    void SetUp() override { test::await(Account::remove()); }
    void TearDown() override { test::await(Account::remove()); }

    // Stores raw bytes as the account item's secret, as another version of the program might have.
    static void storeRaw(const QByteArray& secret) {
        ASSERT_EQ(
            test::await(credentials::CredentialStore::add(kAccountKey, secret, QStringLiteral("Kestrune"))),
            credentials::status::kSuccess);
    }
};

// Counts in `elsewhere` every resumption that did not come back to the calling (main) thread.
QCoro::Task<credentials::ReadResult> storeThenRead(credentials::ItemKey key, QByteArray secret,
                                                   int* elsewhere) {
    const QString label = QStringLiteral("Kestrune Test");
    const int added = co_await credentials::CredentialStore::add(key, secret, label);
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        ++*elsewhere;
    }
    if (added != credentials::status::kSuccess) {
        co_return credentials::ReadResult{added, {}};
    }
    const credentials::ReadResult read = co_await credentials::CredentialStore::read(key);
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        ++*elsewhere;
    }
    co_return read;
}

// More calls at once than the store has worker threads (four): every caller gets the answer to its own
// call, back on its own thread.
TEST_F(AccountStore, CallsAtTheSameTimeEachGetTheirOwnAnswer) {
    constexpr int kCalls = 12;
    int elsewhere = 0;
    const auto keyOf = [](int n) {
        return credentials::ItemKey{QStringLiteral("de.halvorn-it.KestruneMac.test"),
                                    QStringLiteral("gleichzeitig-%1").arg(n), kAccountKey.accessGroup};
    };
    std::vector<QCoro::Task<credentials::ReadResult>> calls;
    for (int n = 0; n < kCalls; ++n) {
        const credentials::ItemKey key = keyOf(n);
        const QByteArray secret = "geheim-" + QByteArray::number(n);
        calls.push_back(storeThenRead(key, secret, &elsewhere));
    }
    for (int n = 0; n < kCalls; ++n) {
        const credentials::ReadResult result = test::await(std::move(calls[size_t(n)]));
        EXPECT_EQ(result.status, credentials::status::kSuccess) << n;
        EXPECT_EQ(result.data, "geheim-" + QByteArray::number(n)) << n;
    }
    EXPECT_EQ(elsewhere, 0);
    for (int n = 0; n < kCalls; ++n) {
        const credentials::ItemKey key = keyOf(n);
        EXPECT_EQ(test::await(credentials::CredentialStore::remove(key)), credentials::status::kSuccess);
    }
}

TEST_F(AccountStore, SaveCreatesTheItemThenReplacesOnlyItsData) {
    const Account first{QStringLiteral("https://host:8443/sub"), QStringLiteral("anna"),
                        QStringLiteral("anna-pw"), QStringLiteral("Halvorn IT")};
    test::await(Account::save(first));
    auto items = test::accountItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].label, QStringLiteral("Kestrune"));
    EXPECT_EQ(items[0].accessGroup, QStringLiteral("7RZKQ42MVB.de.halvorn-it.KestruneMac.shared"));
    EXPECT_EQ(Account::fromJson(items[0].secret), first);
    EXPECT_EQ(test::await(Account::load()), first);

    // A second save keeps the item and what was set at creation, here a label changed since.
    test::relabelAccountItems(QStringLiteral("Umbenannt"));
    const Account second{first.server, QStringLiteral("anna"), QStringLiteral("neues-pw"), std::nullopt};
    test::await(Account::save(second));
    items = test::accountItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].label, QStringLiteral("Umbenannt"));
    EXPECT_EQ(items[0].secret, second.toJson());
    EXPECT_EQ(test::await(Account::load()), second);
}

TEST_F(AccountStore, StoredRecordsLoadOnlyWithServerUserAndPassword) {
    const struct {
        const char* secret;
        std::optional<Account> expected;
    } cases[] = {
        {R"({"server":"https://host","username":"anna","password":"pw"})",
         Account{"https://host", "anna", "pw", std::nullopt}},
        {R"({"server":"https://host","username":"anna","password":"pw","company":""})",
         Account{"https://host", "anna", "pw", QString()}},
        {R"({"server":"https://host","username":"anna"})", std::nullopt},
        {"kein json", std::nullopt},
    };
    for (const auto& c : cases) {
        test::await(Account::remove());
        storeRaw(c.secret);
        const LogCapture capture;
        EXPECT_EQ(test::await(Account::load()), c.expected) << c.secret;
        EXPECT_TRUE(capture.lines().isEmpty()) << c.secret << ": " << qPrintable(capture.lines().join('|'));
    }
}

TEST_F(AccountStore, DeleteRemovesTheItemAndIgnoresAMissingOne) {
    test::await(
        Account::save({QStringLiteral("https://host"), QStringLiteral("anna"), QStringLiteral("pw"), {}}));
    test::await(Account::remove());
    EXPECT_TRUE(test::accountItems().isEmpty());
    const LogCapture capture;
    EXPECT_EQ(test::await(Account::load()), std::nullopt);
    EXPECT_NO_THROW(test::await(Account::remove()));
    EXPECT_TRUE(capture.lines().isEmpty()) << qPrintable(capture.lines().join('|'));
}

// Runs in a child process whose session bus cannot give it a Secret Service; KESTRUNE_ACCESS_CHILD holds the
// status every call must end with.
TEST(UnreachableSecretService, ChildSide) {
    if (qEnvironmentVariableIsEmpty("KESTRUNE_ACCESS_CHILD")) {
        GTEST_SKIP() << "runs only as the child of UnreachableSecretService.FailsCleanlyAndWritesNothing";
    }
    const int status = qEnvironmentVariableIntValue("KESTRUNE_ACCESS_CHILD");
    const LogCapture capture;
    const Account account{
        QStringLiteral("https://host"), QStringLiteral("anna"), QStringLiteral("geheim-9c1f"), {}};
    try {
        test::await(Account::save(account));
        ADD_FAILURE() << "save succeeded without a secret store";
    } catch (const Error& error) {
        EXPECT_EQ(error,
                  Error(ErrorDomain::kOSStatus, status,
                        QStringLiteral("Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden (%1).")
                            .arg(status)));
    }
    EXPECT_EQ(test::await(Account::load()), std::nullopt);
    // A deletion that did not happen is told: the record would sign in again at the next start.
    try {
        test::await(Account::remove());
        ADD_FAILURE() << "remove succeeded without a secret store";
    } catch (const Error& error) {
        EXPECT_EQ(
            error,
            Error(ErrorDomain::kOSStatus, status,
                  QStringLiteral("Zugangsdaten konnten nicht aus dem Schlüsselbund gelöscht werden (%1).")
                      .arg(status)));
    }
    EXPECT_TRUE(capture.lines().contains(QStringLiteral("Schlüsselbund lesen: %1").arg(status)))
        << qPrintable(capture.lines().join('|'));
}

TEST(UnreachableSecretService, FailsCleanlyAndWritesNothing) {
    if (!qEnvironmentVariableIsEmpty("KESTRUNE_ACCESS_CHILD")) {
        GTEST_SKIP();
    }
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // A bus socket that accepts connections and never says a word, like a hung session bus.
    QLocalServer silentBus;
    ASSERT_TRUE(silentBus.listen(home.path() + QStringLiteral("/stummer-bus")));

    const struct {
        const char* what;
        QString address;
        int status;
    } cases[] = {
        {"no bus", QStringLiteral("unix:path=") + home.path() + QStringLiteral("/kein-bus"), -25291},
        {"bus that never answers", QStringLiteral("unix:path=") + silentBus.fullServerName(), -25308},
    };
    for (const auto& c : cases) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRUNE_ACCESS_CHILD"), QString::number(c.status));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), c.address);
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            env.insert(QString::fromLatin1(name), home.path() + QLatin1Char('/') + QString::fromLatin1(name));
        }
        test::ChildProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=UnreachableSecretService.ChildSide")},
                    {.stdOut = test::ChildProcess::Output::Capture,
                     .stdErr = test::ChildProcess::Output::Capture,
                     .environment = env});
        ASSERT_TRUE(child.waitForFinished(std::chrono::seconds(60))) << c.what;
        const QByteArray output = child.output();
        EXPECT_EQ(child.exitCode(), 0) << c.what << "\n" << output.constData();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << c.what << "\n" << output.constData();
    }

    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("geheim-9c1f")) << qPrintable(file.fileName());
    }
}

// The drive keeps the account in memory. What another process writes to the store reaches it through the
// store's change signals (items created and deleted: the Secret Service announces no secret replaced in
// place, which the drive takes up when a login is refused or the application says the error is resolved);
// what this process saves or removes applies at once.
TEST_F(AccountStore, KeptAccountFollowsTheStore) {
    AccountCache& cache = AccountCache::instance();
    const Account first{QStringLiteral("https://a.example"), QStringLiteral("anna"), QStringLiteral("eins"),
                        std::nullopt};
    const Account second{first.server, first.username, QStringLiteral("zwei"), std::nullopt};
    // Waits, turning the event loop, until the cache answers `expected` (at most 5 s).
    const auto becomes = [&](const std::optional<Account>& expected) {
        const QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            if (test::await(cache.load()) == expected) {
                return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    };

    EXPECT_EQ(test::await(cache.load()), std::nullopt);
    test::await(Account::save(first));
    EXPECT_EQ(test::await(cache.load()), first);
    test::await(Account::save(second));
    EXPECT_EQ(test::await(cache.load()), second);

    // Another process, behind this process's back: a sign-out, then a sign-in with a new password.
    ASSERT_EQ(test::await(credentials::CredentialStore::remove(kAccountKey)), credentials::status::kSuccess);
    EXPECT_TRUE(becomes(std::nullopt));
    ASSERT_EQ(test::await(
                  credentials::CredentialStore::add(kAccountKey, first.toJson(), QStringLiteral("Kestrune"))),
              credentials::status::kSuccess);
    EXPECT_TRUE(becomes(first));
    // A password replaced in place is read once the kept one is let go.
    ASSERT_EQ(test::await(credentials::CredentialStore::update(kAccountKey, second.toJson())),
              credentials::status::kSuccess);
    cache.forget();
    EXPECT_EQ(test::await(cache.load()), second);
    ASSERT_EQ(test::await(credentials::CredentialStore::remove(kAccountKey)), credentials::status::kSuccess);
    EXPECT_TRUE(becomes(std::nullopt));

    // A login the server refused is read again, not served from memory.
    test::await(Account::save(first));
    EXPECT_EQ(test::await(cache.load()), first);
    cache.refused(first);
    ASSERT_EQ(test::await(credentials::CredentialStore::update(kAccountKey, second.toJson())),
              credentials::status::kSuccess);
    EXPECT_EQ(test::await(cache.load()), second);
}

// The server's 401 reaches the kept account through the account's stale handler, not through a cache the
// server client knows: a password changed in place (which the store does not announce) is read once a
// request with the kept one is refused.
TEST_F(AccountStore, ARefusedLoginLetsTheKeptAccountGo) {
    test::TestServer server;
    server.start();
    AccountCache& cache = AccountCache::instance();
    const Account wrong{server.url(), QString::fromLatin1(test::TestServer::kUser), QStringLiteral("falsch"),
                        std::nullopt};
    const Account right{server.url(), QString::fromLatin1(test::TestServer::kUser),
                        QString::fromLatin1(test::TestServer::kPassword), std::nullopt};
    test::await(Account::save(wrong));
    // The first read subscribes to the store's changes; the second is kept.
    EXPECT_EQ(test::await(cache.load()), wrong);
    EXPECT_EQ(test::await(cache.load()), wrong);
    ASSERT_EQ(test::await(credentials::CredentialStore::update(kAccountKey, right.toJson())),
              credentials::status::kSuccess);
    EXPECT_EQ(test::await(cache.load()), wrong) << "kept: a secret replaced in place is not announced";

    try {
        KestruneAPI api(wrong);
        test::await(api.shares());
        ADD_FAILURE() << "the server took a wrong password";
    } catch (const Error& error) {
        EXPECT_EQ(apiErrorOf(error), APIError::unauthorized) << qPrintable(error.description());
    }
    EXPECT_EQ(test::await(cache.load()), right);
}

// The drive keeps the account only while it hears of changes to the store. A subscription that QtDBus had
// refused without a word left the watch deaf, so the account was read from the store again for every request.
TEST_F(AccountStore, TheWatchHearsItemsCreatedAndDeleted) {
    credentials::CredentialWatch watch;
    ASSERT_TRUE(watch.isWatching());
    int changes = 0;
    QObject::connect(&watch, &credentials::CredentialWatch::changed, &watch, [&] { ++changes; });
    const auto heard = [&] {
        const QDeadlineTimer deadline(5000);
        while (changes == 0 && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return std::exchange(changes, 0) > 0;
    };
    const Account account{QStringLiteral("https://a.example"), QStringLiteral("anna"), QStringLiteral("eins"),
                          std::nullopt};
    test::await(Account::save(account));
    EXPECT_TRUE(heard()) << "created";
    ASSERT_EQ(test::await(credentials::CredentialStore::remove(kAccountKey)), credentials::status::kSuccess);
    EXPECT_TRUE(heard()) << "deleted";
}

}  // namespace
}  // namespace kestrune
