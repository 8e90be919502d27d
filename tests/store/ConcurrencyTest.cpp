/*
 * Runs six threads against one store: two replace a folder's listing, two bump the anchor, two
 * read the children. The first four do a fixed number of rounds; the readers loop until a shared
 * flag is set, after those four are joined. Results gather in atomics and are checked once all
 * threads have ended.
 */
#include "StoreFixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

// The first character of a name tells which listing a row came from: listing(u'a', 30) yields a0
// to a29.
QList<RemoteEntry> listing(QChar letter, int count) {
    QList<RemoteEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.append(fileEntry(QString(letter) + QString::number(i), i, 1'000 + i));
    }
    return entries;
}

// Writers swap a folder's whole listing back and forth while readers look at it and others bump the anchor:
// no reader may ever see a mixture of two listings, and no bump may be lost.
TEST_F(StoreTest, ConcurrentUseKeepsEveryTransactionWhole) {
    constexpr int kEntries = 30;
    constexpr int kRounds = 40;
    const ItemRow s = makeShare();
    store->reconcileFolder(s, {folderEntry(QStringLiteral("d"))});
    const ItemRow d = folder(QStringLiteral("S"), QStringLiteral("d"));
    const QList<RemoteEntry> a = listing(u'a', kEntries);
    const QList<RemoteEntry> b = listing(u'b', kEntries);
    store->reconcileFolder(d, a);

    std::atomic<bool> writersDone{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> writers;
    std::vector<std::thread> readers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                store->reconcileFolder(d, (i + w) % 2 ? a : b);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!writersDone.load()) {
                const QList<ItemRow> children = store->children(d.id);
                // Size alone would accept 15 a rows with 15 b rows, hence the letter check; an
                // empty list already fails here, and the loop never calls first() on it.
                bool whole = children.size() == kEntries;
                for (const ItemRow& child : children) {
                    whole = whole && child.name.at(0) == children.first().name.at(0);
                }
                torn += whole ? 0 : 1;
                ++reads;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                store->bumpAnchor();
                store->withLock([&] { store->markEnumerated(d.id); });
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    writersDone = true;
    for (std::thread& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // With no reads at all, torn would be 0 without proving anything.
    EXPECT_GT(reads.load(), 0);
    // The anchor starts at 1 and two threads add 40 each, giving 81.
    EXPECT_EQ(store->currentAnchor(), 1 + 2 * kRounds);
    EXPECT_EQ(store->children(d.id).size(), kEntries);
}

}  // namespace
}  // namespace kestrune::test
