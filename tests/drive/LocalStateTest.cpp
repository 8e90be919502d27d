// The host's own bookkeeping: inode numbers and the bound on local copies.
#include "platform/fileprovider/host/ChangePassSchedule.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/InodeTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune::fp::host {
namespace {

TEST(InodeTableTest, NumbersAreNeverReusedAndNodesStayWhileTheKernelHoldsThem) {
    InodeTable table(QStringLiteral("root"));
    Node& folder = table.create(QStringLiteral("F"), true);
    EXPECT_EQ(table.attach(table.root(), folder, QStringLiteral("Ordner")), nullptr);
    Node& file = table.create(QStringLiteral("A"), false);
    EXPECT_EQ(table.attach(folder, file, QStringLiteral("a.txt")), nullptr);
    const Inode folderIno = folder.ino;
    const Inode fileIno = file.ino;
    table.addLookup(file, 2);

    // Removing the folder takes its subtree out of the tree; the file stays while the kernel holds it.
    table.detach(*table.get(folderIno));
    EXPECT_TRUE(table.releaseIfUnused(folderIno));
    ASSERT_NE(table.get(fileIno), nullptr);
    EXPECT_EQ(table.findById(QStringLiteral("A")), table.get(fileIno));
    table.forget(fileIno, 1);
    ASSERT_NE(table.get(fileIno), nullptr);
    table.forget(fileIno, 1);
    EXPECT_EQ(table.get(fileIno), nullptr);
    EXPECT_EQ(table.findById(QStringLiteral("A")), nullptr);

    // The same identifier coming back gets a new number, never an old one.
    Node& again = table.create(QStringLiteral("A"), false);
    EXPECT_GT(again.ino, fileIno);
}

TEST(InodeTableTest, AttachingOverANameDisplacesTheOldEntryAndRekeyMovesTheIdentifier) {
    InodeTable table(QStringLiteral("root"));
    Node& share = table.create(QStringLiteral("share:P"), true);
    EXPECT_EQ(table.attach(table.root(), share, QStringLiteral("P")), nullptr);
    Node& old = table.create(QStringLiteral("OLD"), false);
    EXPECT_EQ(table.attach(share, old, QStringLiteral("doc")), nullptr);
    Node& fresh = table.create(table.localIdentifier(), false);
    EXPECT_EQ(table.attach(share, fresh, QStringLiteral("doc.tmp")), nullptr);

    EXPECT_EQ(table.attach(share, fresh, QStringLiteral("doc")), &old);
    EXPECT_EQ(old.parent, 0u);
    EXPECT_EQ(table.child(share, QStringLiteral("doc")), &fresh);
    EXPECT_EQ(table.child(share, QStringLiteral("doc.tmp")), nullptr);
    EXPECT_EQ(table.shareOf(fresh), share.ino);

    table.rekey(fresh, QStringLiteral("OLD"));
    EXPECT_EQ(table.findById(QStringLiteral("OLD")), &fresh);
    EXPECT_TRUE(old.id.isEmpty());
}

class ContentsCacheTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    QString put(ContentsCache& cache, Inode ino, qint64 size) {
        const QString path = cache.newPath(ino);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
        file.close();
        cache.insert(ino, path, "v", size);
        return path;
    }
};

TEST_F(ContentsCacheTest, StartsEmptyEvenWhenAnEarlierRunLeftCopies) {
    const QString folder = dir_.path() + QStringLiteral("/contents");
    QDir().mkpath(folder);
    QFile leftover(folder + QStringLiteral("/7.1"));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    ContentsCache cache(folder, 100);
    EXPECT_TRUE(QDir(folder).isEmpty());
    EXPECT_EQ(cache.totalBytes(), 0);
}

TEST_F(ContentsCacheTest, EvictsTheLeastRecentlyUsedButNeverOpenOrUnsentCopies) {
    ContentsCache cache(dir_.path() + QStringLiteral("/c"), 100);
    const QString open = put(cache, 1, 40);
    cache.pin(1);
    const QString unsent = put(cache, 2, 40);
    cache.setDirty(2, true);
    const QString older = put(cache, 3, 10);
    const QString newer = put(cache, 4, 10);
    cache.touch(3);  // now 4 is the least recently used of the two evictable ones

    put(cache, 5, 10);
    cache.pin(5);
    cache.evict();  // 110 bytes: one evictable copy has to go

    EXPECT_TRUE(QFile::exists(open));
    EXPECT_TRUE(QFile::exists(unsent));
    EXPECT_TRUE(QFile::exists(older));
    EXPECT_FALSE(QFile::exists(newer));
    EXPECT_EQ(cache.find(4), nullptr);
    EXPECT_EQ(cache.totalBytes(), 100);

    // Protected copies alone may exceed the bound; once released they are evictable again.
    put(cache, 6, 80);
    cache.pin(6);
    cache.evict();
    EXPECT_NE(cache.find(1), nullptr);
    EXPECT_NE(cache.find(2), nullptr);
    cache.unpin(1);
    EXPECT_EQ(cache.find(1), nullptr) << "released copy goes when over the bound";
    cache.setDirty(2, false);
    EXPECT_EQ(cache.find(2), nullptr);
    EXPECT_LE(cache.totalBytes(), 100);
}

}  // namespace
}  // namespace kestrune::fp::host

namespace kestrune::fp::host {
namespace {

void spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

TEST(ChangePassScheduleTest, ACallWhileAPassRunsCompletesOnlyWithTheRerunThatCoversIt) {
    int started = 0;
    std::vector<detail::SharedResult<bool>> gates;
    ChangePassSchedule schedule(60'000, [&]() -> QCoro::Task<void> {
        ++started;
        detail::SharedResult<bool> gate;
        gates.push_back(gate);
        co_await gate;
    });
    bool firstDone = false;
    bool secondDone = false;
    // Named: a coroutine lambda's captures live in the lambda object, which must outlive the coroutine.
    auto firstCall = [&]() -> QCoro::Task<void> {
        co_await schedule.run();
        firstDone = true;
    };
    auto secondCall = [&]() -> QCoro::Task<void> {
        co_await schedule.run();
        secondDone = true;
    };
    auto first = firstCall();
    auto second = secondCall();
    EXPECT_EQ(started, 1);
    gates[0].setValue(true);
    spinUntil([&] { return started == 2; });
    ASSERT_EQ(started, 2) << "the request made during the pass runs once more";
    EXPECT_FALSE(secondDone) << "completed before the pass that covers its request";
    gates[1].setValue(true);
    spinUntil([&] { return firstDone && secondDone; });
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace kestrune::fp::host
