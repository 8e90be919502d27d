/*
 * Turns the extension's asynchronous entry points into blocking calls that a test can check line
 * by line. Each call hands over a completion or observer that writes into a shared result, spins
 * the event loop until that result is complete, then waits a little longer and expects exactly one
 * completion. One server runs for a whole suite, while faults, locks, share contents, account,
 * domain and extension are set anew before each test. A test can lay out files in the server's
 * folders, let reach enumerate down to them, and pass the returned row's identifier to the other
 * calls.
 */
#pragma once

// Drives a FileProviderExtension through its entry points against the reference server, the real secret
// store of the test session and a real database, with a manual clock for cache lifetimes and windows.
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/Item.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "platform/log/Log.h"
#include "access/Account.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QUuid>

#include <gtest/gtest.h>
#include <sys/time.h>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace kestrune::test {

// Spins the event loop until `done` holds or `timeoutMs` passes; whether it holds.
template <typename Predicate>
bool spinUntil(Predicate done, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before each round and once more after the last, so a result that
    // arrives in the final round still counts. One slow handler can push the total past timeoutMs.
    // Blocking here instead of processing events would keep completions posted to this thread from
    // running.
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Main-thread only. Records one item enumeration.
class EnumerationRecorder final : public fp::EnumerationObserver {
public:
    QList<fp::ItemPtr> items;
    int batches = 0;
    bool finished = false;
    std::optional<Error> error;
    // Counts both endings, success and error, so that enumerate can notice a second finish, which
    // the flag alone would hide.
    int finishes = 0;

    void didEnumerateItems(const QList<fp::ItemPtr>& list) override {
        items.append(list);
        ++batches;
    }
    void finishEnumeratingUpToPage(const std::optional<QByteArray>& next) override {
        // enumerate asks for a single page, so a token for a next page would mean items the test
        // doesn't see.
        EXPECT_FALSE(next.has_value());
        finished = true;
        ++finishes;
    }
    void finishEnumeratingWithError(const Error& e) override {
        error = e;
        finished = true;
        ++finishes;
    }
    QStringList names() const {
        QStringList out;
        for (const auto& item : items) {
            out.append(item->filename());
        }
        // Sorted so that tests can compare names without depending on listing order; items itself
        // keeps the order of arrival.
        out.sort();
        return out;
    }
};

// Main-thread only. Records one change enumeration.
class ChangeRecorder final : public fp::ChangeObserver {
public:
    QList<fp::ItemPtr> updated;
    QList<fp::ItemIdentifier> deleted;
    QStringList order;  // "update"/"delete" in the order the calls came
    std::optional<QByteArray> anchor;
    std::optional<Error> error;
    int finishes = 0;

    void didUpdateItems(const QList<fp::ItemPtr>& items) override {
        updated.append(items);
        // One entry per call, not per item: an update with three items followed by one deletion
        // gives {update, delete}.
        order.append(QStringLiteral("update"));
    }
    void didDeleteItemsWithIdentifiers(const QList<fp::ItemIdentifier>& ids) override {
        deleted.append(ids);
        order.append(QStringLiteral("delete"));
    }
    void finishEnumeratingChangesUpToSyncAnchor(const QByteArray& a, bool moreComing) override {
        // changes asks only once, so a promise of more changes would leave the recording
        // incomplete.
        EXPECT_FALSE(moreComing);
        // Set on this path only; after a finish with an error the anchor stays empty.
        anchor = a;
        ++finishes;
    }
    void finishEnumeratingWithError(const Error& e) override {
        error = e;
        ++finishes;
    }
    // True for either ending, so a test has to look at error to learn which one it was.
    bool done() const { return finishes > 0; }
    QStringList updatedNames() const {
        QStringList out;
        for (const auto& item : updated) {
            out.append(item->filename());
        }
        out.sort();
        return out;
    }
};

// Shared by the waiting call and its completion. calls tells a missing completion (0) from a
// doubled one (2). remove uses this type as well and leaves item null.
struct ItemResult {
    fp::ItemPtr item;
    std::optional<Error> error;
    int calls = 0;
};

// progress is what fetchContents returns at once; the other fields are filled in later by the
// completion.
struct FetchResult {
    QString path;
    fp::ItemPtr item;
    std::optional<Error> error;
    fp::ProgressPtr progress;
    int calls = 0;
};

struct ChangeResult {
    fp::ItemPtr item;
    std::optional<Error> error;
    fp::ProgressPtr progress;
    int calls = 0;
};

inline std::shared_ptr<fp::TemplateItem> makeTemplate(const QString& parent, const QString& name,
                                                      const fp::ContentType& type = fp::ContentType::data()) {
    // The identifier keeps its default here; makeChanged sets it for items that already have a
    // row.
    auto t = std::make_shared<fp::TemplateItem>();
    t->parent = parent;
    t->name = name;
    t->type = type;
    return t;
}

// The changed item as the drive hands it to modifyItem: the row's identifier with the new name and parent.
inline std::shared_ptr<fp::TemplateItem> makeChanged(const fp::ItemIdentifier& id, const QString& parent,
                                                     const QString& name) {
    // No type is passed, so the result is of type data() even if the identifier belongs to a
    // folder; a caller can set another type on the returned object.
    auto t = makeTemplate(parent, name);
    t->identifier = id;
    return t;
}

// The shares of the test server's configuration: one the user may write, one only read.
inline const QString kShare = QStringLiteral("Projekte");
inline const QString kReadOnlyShare = QStringLiteral("Archiv");

// gtest makes a new fixture object for each test, so the clock and the log lines start fresh. Only
// server_ is static and carries over from test to test, which is why SetUp has to reset its state.
class ExtensionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // Faults and locks go first, so that nothing left by the previous test affects this one.
        // Account and empty shares are in place before the extension is made at the end.
        server().clearFaults();
        server().setLocks({});
        clearShares();
        saveAccount();
        // Twelve hex digits of a random UUID keep the domains of different tests apart, including
        // those left by earlier runs.
        domain_ =
            fp::Domain{QStringLiteral("kestrune-") + QUuid::createUuid().toString(QUuid::Id128).left(12),
                       QStringLiteral("Halvorn IT")};
        // The lock is there because a line may be logged on another thread while the test reads
        // the list. Each line gets the prefix "E " for errors and "I " for every other level.
        log::setSink([this](log::Level level, const QString& line) {
            QMutexLocker guard(&logMutex_);
            logLines_.append((level == log::Level::Error ? QStringLiteral("E ") : QStringLiteral("I ")) +
                             line);
        });
        ext_ = std::make_unique<FileProviderExtension>(domain_, clock_);
    }

    void TearDown() override {
        // The sink captures this fixture, so it has to go before the fixture does. Lines logged
        // while the extension is being destroyed are therefore not recorded.
        log::setSink({});
        ext_.reset();
    }

    static TestServer& server() { return *server_; }
    FileProviderExtension& ext() { return *ext_; }

    void saveAccount() {
        Account account{server().url(), QString::fromUtf8(TestServer::kUser),
                        QString::fromUtf8(TestServer::kPassword), std::nullopt};
        // waitFor runs an event loop until the coroutine ends, so the account is stored by the
        // time this returns.
        QCoro::waitFor(Account::save(account));
    }
    // A test that calls this needn't restore the account, since SetUp saves it again for the next
    // one.
    void removeAccount() { QCoro::waitFor(Account::remove()); }

    // Files on the server's side, written straight into the share's folder.
    static QString serverPath(const QString& share, const QString& path = {}) {
        // An empty path gives the share's own folder without a trailing slash; "a/b.txt" gives
        // that folder plus "/a/b.txt".
        return server().sharePath(share) + (path.isEmpty() ? QString() : u'/' + path);
    }
    static void writeServerFile(const QString& share, const QString& path, const QByteArray& bytes) {
        const QString full = serverPath(share, path);
        // Missing parent folders are created, so a test can write "a/b/c.txt" into an empty share
        // directly.
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        // ASSERT_TRUE leaves only this function, which must return void for it to compile. The
        // calling test goes on with the failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(full);
        file.write(bytes);
    }
    static void makeServerFolder(const QString& share, const QString& path) {
        ASSERT_TRUE(QDir().mkpath(serverPath(share, path)));
    }
    static void setServerMtime(const QString& share, const QString& path, qint64 seconds) {
        // The first entry is the access time, the second the modification time; both are set to
        // the same whole second.
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(serverPath(share, path)).constData(), times), 0);
    }
    static QByteArray readServerFile(const QString& share, const QString& path) {
        QFile file(serverPath(share, path));
        // A file that can't be opened and an empty file both give an empty array; serverHas tells
        // them apart.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool serverHas(const QString& share, const QString& path) {
        return QFileInfo::exists(serverPath(share, path));
    }
    static void clearShares() {
        for (const QString& share : {kShare, kReadOnlyShare}) {
            QDir dir(serverPath(share));
            for (const QFileInfo& info :
                 dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
                // Only the contents go, hidden entries included; the share folders themselves stay
                // in place for the server.
                if (info.isDir()) {
                    QDir(info.absoluteFilePath()).removeRecursively();
                } else {
                    QFile::remove(info.absoluteFilePath());
                }
            }
        }
    }

    // Faults: a list of {method, path glob, status, delayMs, dropAfterBytes, count}.
    static QJsonObject fault(const char* method, const QString& glob, int status, int count = -1) {
        QJsonObject f{{QStringLiteral("path"), glob}, {QStringLiteral("status"), status}};
        // A null method and a count of zero or less are left out of the object instead of being
        // sent as values. The default count of -1 therefore adds no "count" at all.
        if (method) {
            f.insert(QStringLiteral("method"), QString::fromLatin1(method));
        }
        if (count > 0) {
            f.insert(QStringLiteral("count"), count);
        }
        return f;
    }
    static QJsonObject drop(const char* method, const QString& glob, int afterBytes) {
        return QJsonObject{{QStringLiteral("method"), QString::fromLatin1(method)},
                           {QStringLiteral("path"), glob},
                           {QStringLiteral("dropAfterBytes"), afterBytes}};
    }

    // --- Entry points, waited for. ---

    ItemResult lookUp(const QString& id) {
        // Held by shared_ptr because the completion may still run after the wait has timed out and
        // this function has returned; a reference to a local would then dangle.
        auto result = std::make_shared<ItemResult>();
        ext().itemForIdentifier(id, [result](fp::ItemPtr item, std::optional<Error> error) {
            result->item = std::move(item);
            result->error = std::move(error);
            ++result->calls;
        });
        // The completion must not run inside the entry point itself. A caller may still be setting
        // up its own state at that moment.
        EXPECT_EQ(result->calls, 0) << "completed before the entry point returned";
        EXPECT_TRUE(spinUntil([&] { return result->calls > 0; }));
        // Without this pause the count below would be read right after the first completion,
        // before a second one had a chance to run.
        settle();
        EXPECT_EQ(result->calls, 1);
        return *result;
    }

    std::shared_ptr<EnumerationRecorder> enumerate(const QString& container) {
        auto recorder = std::make_shared<EnumerationRecorder>();
        // The recorder is handed over as a shared_ptr, so it can outlive both the enumerator and
        // this function.
        std::unique_ptr<fp::Enumerator> enumerator = ext().enumeratorForContainerItemIdentifier(container);
        enumerator->enumerateItems(recorder, {});
        enumerator.reset();  // the enumeration keeps running without its enumerator
        EXPECT_TRUE(spinUntil([&] { return recorder->finished; }));
        settle();
        EXPECT_EQ(recorder->finishes, 1);
        return recorder;
    }

    // The default "1" is the ASCII decimal form that Enumerator::anchorData gives for the counter
    // 1. A test that follows several rounds passes the anchor recorded in the previous one.
    std::shared_ptr<ChangeRecorder> changes(const QByteArray& anchor = "1") {
        auto recorder = std::make_shared<ChangeRecorder>();
        std::unique_ptr<fp::Enumerator> enumerator =
            ext().enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier);
        enumerator->enumerateChanges(recorder, anchor);
        enumerator.reset();
        EXPECT_TRUE(spinUntil([&] { return recorder->done(); }));
        settle();
        EXPECT_EQ(recorder->finishes, 1);
        return recorder;
    }

    FetchResult fetch(const QString& id) {
        auto result = std::make_shared<FetchResult>();
        // Progress is stored when the entry point returns, before the loop spins, so it is present
        // even if the wait for the completion times out.
        result->progress = ext().fetchContents(
            id, std::nullopt, [result](QString path, fp::ItemPtr item, std::optional<Error> error) {
                result->path = std::move(path);
                result->item = std::move(item);
                result->error = std::move(error);
                ++result->calls;
            });
        EXPECT_TRUE(spinUntil([&] { return result->calls > 0; }));
        settle();
        EXPECT_EQ(result->calls, 1);
        return *result;
    }

    ChangeResult create(std::shared_ptr<fp::TemplateItem> item,
                        std::optional<QString> contents = std::nullopt) {
        auto result = std::make_shared<ChangeResult>();
        // The completion from changeCompletion shares result with this function and also checks
        // the pending fields and the fetch-again flag.
        result->progress = ext().createItem(std::move(item), 0, contents, changeCompletion(result));
        EXPECT_TRUE(spinUntil([&] { return result->calls > 0; }));
        settle();
        EXPECT_EQ(result->calls, 1);
        return *result;
    }

    ChangeResult modify(std::shared_ptr<fp::TemplateItem> item, fp::ItemFields fields,
                        std::optional<QString> contents = std::nullopt) {
        auto result = std::make_shared<ChangeResult>();
        // fields names what has changed. The item should carry the identifier of an existing row,
        // which is what makeChanged builds.
        result->progress = ext().modifyItem(std::move(item), {}, fields, contents, changeCompletion(result));
        EXPECT_TRUE(spinUntil([&] { return result->calls > 0; }));
        settle();
        EXPECT_EQ(result->calls, 1);
        return *result;
    }

    std::optional<Error> remove(const QString& id) {
        // Deletion reports only an error, so an empty return value means success, provided that
        // the wait above the count check didn't fail.
        auto result = std::make_shared<ItemResult>();
        ext().deleteItem(id, {}, [result](std::optional<Error> error) {
            result->error = std::move(error);
            ++result->calls;
        });
        EXPECT_TRUE(spinUntil([&] { return result->calls > 0; }));
        settle();
        EXPECT_EQ(result->calls, 1);
        return result->error;
    }

    static fp::ReplicatedExtension::ChangeCompletion changeCompletion(std::shared_ptr<ChangeResult> result) {
        return
            [result](fp::ItemPtr item, fp::ItemFields pending, bool fetchAgain, std::optional<Error> error) {
                // Applies to each create and modify made through this fixture: the change must be
                // taken over completely, with no fields left over and no request to fetch the
                // content again.
                EXPECT_EQ(pending, 0u);
                EXPECT_FALSE(fetchAgain);
                result->item = std::move(item);
                result->error = std::move(error);
                ++result->calls;
            };
    }

    // Lets a completion that wrongly fires twice show up.
    static void settle() {
        // The condition can't become true, so the loop runs the full 30 ms and handles events all
        // the while. This time is added to each waited call.
        spinUntil([] { return false; }, 30);
    }

    // --- Store helpers. ---

    std::optional<ItemRow> row(const QString& id) { return ext().row(id); }
    std::optional<ItemRow> rowAt(const QString& share, const QString& path) {
        // The lookup runs inside withLock, so it can't interleave with other work that holds the
        // store's lock.
        return ext().store().withLock([&] { return ext().store().item(share, path); });
    }
    // Enumerates the root and then each folder of `path` in `share`, so that their rows exist; the row of the
    // last piece.
    ItemRow reach(const QString& share, const QString& path = {}) {
        // For "a/b" this enumerates the root, the share and "a", and returns the row of "b". The
        // last piece is not enumerated itself, so its children get no rows from this call. An
        // empty path returns the share's own row.
        enumerate(fp::kRootContainerItemIdentifier);
        QString at;
        std::optional<ItemRow> current = rowAt(share, at);
        EXPECT_TRUE(current.has_value()) << qPrintable(share);
        // The failure is already recorded; returning an empty row avoids dereferencing nothing,
        // and the test continues with an empty identifier.
        if (!current) {
            return {};
        }
        for (const QString& piece : path.split(u'/', Qt::SkipEmptyParts)) {
            enumerate(current->id);
            at = childPath(at, piece);
            current = rowAt(share, at);
            EXPECT_TRUE(current.has_value()) << qPrintable(at);
            if (!current) {
                return {};
            }
        }
        return *current;
    }

    QStringList logLines() {
        // Returns a copy made under the lock, so the caller can go through it while more lines
        // arrive.
        QMutexLocker guard(&logMutex_);
        return logLines_;
    }
    // Compares whole lines, so the text must include the "E " or "I " prefix; a fragment doesn't
    // match.
    bool logged(const QString& line) { return logLines().contains(line); }

    // Starts at the present time in whole seconds and then moves only when a test advances it.
    // Declared before ext_, so it is destroyed after it.
    ManualClock clock_{double(QDateTime::currentSecsSinceEpoch())};
    fp::Domain domain_;
    std::unique_ptr<FileProviderExtension> ext_;
    QMutex logMutex_;
    QStringList logLines_;

private:
    static inline TestServer* server_ = nullptr;
};

inline Error errorOf(const std::optional<Error>& error) {
    // Lets a test compare domain and code without checking for a value first. A missing error
    // becomes internal error 0, so the comparison fails with a readable text instead of undefined
    // behavior.
    return error.value_or(Error(ErrorDomain::kInternal, 0, QStringLiteral("kein Fehler")));
}

}  // namespace kestrune::test
