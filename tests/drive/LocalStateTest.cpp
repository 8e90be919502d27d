// The host's own bookkeeping: inode numbers, the bound on local copies and the journal of unsent edits.
#include "platform/fileprovider/host/ChangePassSchedule.h"
#include "platform/fileprovider/host/ContentsCache.h"
#include "platform/fileprovider/host/ExtensionCalls.h"
#include "platform/fileprovider/host/InodeTable.h"
#include "platform/fileprovider/host/WorkingCopies.h"
#include "platform/fileprovider/manager/FileProviderManager.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"
#include "tests/support/Await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <random>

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

TEST(CompactTextTest, EveryFormGivesBackExactlyWhatWentIn) {
    using detail::CompactText;
    struct Case {
        const char* what;
        QString text;
        CompactText::Packing packing;
        bool packed;
    };
    const QString uuid = QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    const Case cases[] = {
        {"empty", QString(), CompactText::Packing::Plain, false},
        {"23 bytes, the most in place", QString(23, u'a'), CompactText::Packing::Plain, false},
        {"24 bytes, the first on the heap", QString(24, u'a'), CompactText::Packing::Plain, false},
        {"long name", QString(300, u'x'), CompactText::Packing::Plain, false},
        {"non-ASCII in place", QStringLiteral("Präsentation ü.odt"), CompactText::Packing::Plain, false},
        {"non-ASCII past the place", QStringLiteral("Ärger über Öl und Ölförderung.txt"),
         CompactText::Packing::Plain, false},
        {"identifier packed", uuid, CompactText::Packing::Uuid, true},
        {"same text as a name stays text", uuid, CompactText::Packing::Plain, false},
        {"lower-case identifier stays text", uuid.toLower(), CompactText::Packing::Uuid, false},
        {"dash in the wrong place", QStringLiteral("3F2504E04-F89-11D3-9A0C-0305E82C3301"),
         CompactText::Packing::Uuid, false},
        {"share identifier", QStringLiteral("share:Projekte"), CompactText::Packing::Uuid, false},
        {"local placeholder", QStringLiteral("local:17"), CompactText::Packing::Uuid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CompactText text(c.text, c.packing);
        EXPECT_EQ(text.toString(), c.text);
        EXPECT_EQ(text.toUtf8(), c.text.toUtf8());
        EXPECT_EQ(!text.isText(), c.packed);
        EXPECT_EQ(text.isEmpty(), c.text.isEmpty());
        EXPECT_TRUE(text.equals(c.text));
        EXPECT_FALSE(text.equals(c.text + u'x'));
        // Copies and moves keep the text and leave the source intact or empty.
        const CompactText copy = text;
        EXPECT_EQ(copy, text);
        EXPECT_EQ(copy.hash(), text.hash());
        CompactText moved = CompactText(c.text, c.packing);
        CompactText target(QStringLiteral("vorher, lang genug für den Heap"));
        target = std::move(moved);
        EXPECT_EQ(target, text);
        EXPECT_TRUE(moved.isEmpty());  // NOLINT: a moved-from text is empty
        target = copy;
        EXPECT_EQ(target.toString(), c.text);
    }
    // Names from the kernel (bytes) meet names from the store (QStrings).
    EXPECT_EQ(CompactText(QByteArrayView("Präsentation ü.odt")),
              CompactText(QStringLiteral("Präsentation ü.odt")));
}

// The table against a plain model under many random creations, moves, renames over other files and releases:
// deleting from the open-addressed sets must never hide an entry that was put in after a collision.
TEST(InodeTableTest, RandomChangesAgreeWithAPlainModel) {
    InodeTable table(QStringLiteral("root"));
    std::mt19937 random(7);
    std::vector<Inode> folders{kRootInode};
    std::map<std::pair<Inode, QString>, Inode> model;  // (folder, name) -> node
    std::map<QString, Inode> ids;
    int nextId = 0;
    for (int step = 0; step < 20000; ++step) {
        const Inode folderIno = folders[random() % folders.size()];
        Node& folder = *table.get(folderIno);
        const int action = int(random() % 10);
        const bool isDir = action < 6 && folders.size() < 30 && random() % 8 == 0;
        // Folders get names of their own, so a file never displaces one.
        const QString name =
            isDir ? QStringLiteral("d%1").arg(step) : QStringLiteral("n%1").arg(random() % 40);
        if (action < 6) {
            const QString id = random() % 2 ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                            : QStringLiteral("id-%1").arg(nextId++);
            Node& node = table.create(id, isDir);
            ids[id] = node.ino;
            if (Node* displaced = table.attach(folder, node, name)) {
                ids.erase(displaced->id);
                table.detach(*displaced);
                ASSERT_TRUE(table.releaseIfUnused(displaced->ino));
            }
            model[{folderIno, name}] = node.ino;
            if (isDir) {
                folders.push_back(node.ino);
            }
        } else {
            Node* node = table.child(folder, name);
            const auto known = model.find({folderIno, name});
            ASSERT_EQ(node != nullptr, known != model.end()) << qPrintable(name);
            if (!node || node->isDir) {
                continue;
            }
            ASSERT_EQ(node->ino, known->second);
            model.erase(known);
            if (action < 8) {
                // Moved within the folder under another name, displacing what was there.
                const QString other = QStringLiteral("n%1").arg(random() % 40);
                if (Node* displaced = table.attach(folder, *node, other)) {
                    ids.erase(displaced->id);
                    table.detach(*displaced);
                    ASSERT_TRUE(table.releaseIfUnused(displaced->ino));
                }
                model[{folderIno, other}] = node->ino;
            } else {
                const Inode ino = node->ino;
                ids.erase(node->id);
                table.detach(*node);
                ASSERT_TRUE(table.releaseIfUnused(ino));
                ASSERT_EQ(table.get(ino), nullptr);
            }
        }
    }
    for (const auto& [place, ino] : model) {
        Node* folder = table.get(place.first);
        ASSERT_NE(folder, nullptr);
        Node* node = table.child(*folder, place.second);
        ASSERT_NE(node, nullptr) << qPrintable(place.second);
        EXPECT_EQ(node->ino, ino);
        EXPECT_EQ(node->name, place.second);
    }
    for (const auto& [id, ino] : ids) {
        Node* node = table.findById(id);
        ASSERT_NE(node, nullptr) << qPrintable(id);
        EXPECT_EQ(node->ino, ino);
    }
    EXPECT_EQ(table.size(), ids.size() + 1);  // and the root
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

// A bound lowered by the user applies at once, with the same protection as ever.
TEST_F(ContentsCacheTest, ALowerBoundEvictsAtOnce) {
    ContentsCache cache(dir_.path() + QStringLiteral("/c"), 1000);
    put(cache, 1, 40);
    put(cache, 2, 40);
    cache.setDirty(2, true);
    const QString newest = put(cache, 3, 40);
    cache.evict();
    EXPECT_EQ(cache.totalBytes(), 120);
    cache.setLimitBytes(50);
    EXPECT_EQ(cache.find(1), nullptr);
    EXPECT_NE(cache.find(2), nullptr) << "unsent changes stay";
    EXPECT_EQ(cache.find(3), nullptr);
    EXPECT_FALSE(QFile::exists(newest));
    EXPECT_EQ(cache.limitBytes(), 50);
}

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
    std::vector<SharedResult<bool>> gates;
    ChangePassSchedule schedule(60'000, [&]() -> QCoro::Task<void> {
        ++started;
        SharedResult<bool> gate;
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

// The fault: an extension that takes every call and never calls a completion handler. The handlers are kept,
// so that a completion coming after all can be delivered late.
class SilentExtension final : public ReplicatedExtension, public PartialContentFetching {
public:
    class SilentEnumerator final : public Enumerator {
    public:
        explicit SilentEnumerator(SilentExtension& owner) : owner_(owner) {}
        void enumerateItems(std::shared_ptr<EnumerationObserver> observer, const QByteArray&) override {
            owner_.kept.push_back([observer] { observer->finishEnumeratingUpToPage(std::nullopt); });
        }
        void enumerateChanges(std::shared_ptr<ChangeObserver> observer, const QByteArray&) override {
            owner_.kept.push_back(
                [observer] { observer->finishEnumeratingChangesUpToSyncAnchor("a", false); });
        }
        void currentSyncAnchor(std::function<void(std::optional<QByteArray>)>) override {}

    private:
        SilentExtension& owner_;
    };

    std::vector<std::function<void()>> kept;

    void invalidate() override {}
    ProgressPtr itemForIdentifier(const ItemIdentifier&, ItemCompletion) override { return nullptr; }
    std::unique_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier&) override {
        return std::make_unique<SilentEnumerator>(*this);
    }
    ProgressPtr fetchContents(const ItemIdentifier&, const std::optional<ItemVersion>&,
                              FetchCompletion completion) override {
        kept.push_back([completion] { completion(QString(), nullptr, std::nullopt); });
        return std::make_shared<Progress>(100);
    }
    ProgressPtr createItem(std::shared_ptr<const FileProviderItem>, ItemFields, const std::optional<QString>&,
                           ChangeCompletion completion) override {
        kept.push_back([completion] { completion(nullptr, 0, false, std::nullopt); });
        return std::make_shared<Progress>(100);
    }
    ProgressPtr modifyItem(std::shared_ptr<const FileProviderItem>, const ItemVersion&, ItemFields,
                           const std::optional<QString>&, ChangeCompletion completion) override {
        kept.push_back([completion] { completion(nullptr, 0, false, std::nullopt); });
        return std::make_shared<Progress>(100);
    }
    ProgressPtr deleteItem(const ItemIdentifier&, const ItemVersion&, DeleteCompletion completion) override {
        kept.push_back([completion] { completion(std::nullopt); });
        return nullptr;
    }
    ProgressPtr fetchPartialContents(const ItemIdentifier&, const ItemVersion&, qint64, qint64,
                                     PartialCompletion completion) override {
        kept.push_back([completion] { completion(QByteArray(), std::nullopt); });
        return nullptr;
    }
};

// Runs `task` on the event loop, noting when it ends and with which error: a task that never ends leaves
// `ended` false instead of blocking the test.
QCoro::Task<void> noteEnd(QCoro::Task<void> task, bool* ended, std::optional<Error>* error) {
    try {
        co_await std::move(task);
    } catch (const Error& failure) {
        *error = failure;
    }
    *ended = true;
}

TEST(ExtensionCallsTest, ACallWhoseCompletionNeverComesFailsAsUnreachableAndFreesTheChangePasses) {
    SilentExtension extension;
    // No silence at all: the watchdog gives up at the first turn of the event loop, whatever the clock says.
    ExtensionCalls calls(extension, std::chrono::milliseconds(0));
    const QString id = QStringLiteral("item");
    const ItemVersion version;
    const std::optional<QString> noContents;
    const std::shared_ptr<const FileProviderItem> sent = std::make_shared<TemplateItem>();
    struct Case {
        const char* call;
        std::function<QCoro::Task<void>()> run;
    };
    // The table holds the coroutine lambdas for the whole test: their captures live in the lambda objects.
    const std::vector<Case> cases = {
        {"enumerateItems", [&]() -> QCoro::Task<void> { co_await calls.enumerateItems(id); }},
        {"fetchContents", [&]() -> QCoro::Task<void> { co_await calls.fetchContents(id, version); }},
        {"fetchPartialContents",
         [&]() -> QCoro::Task<void> { co_await calls.fetchPartialContents(id, version, 0, 1); }},
        {"createItem", [&]() -> QCoro::Task<void> { co_await calls.createItem(sent, 0, noContents); }},
        {"modifyItem",
         [&]() -> QCoro::Task<void> { co_await calls.modifyItem(sent, version, 0, noContents); }},
        {"deleteItem", [&]() -> QCoro::Task<void> { co_await calls.deleteItem(id, version); }},
    };
    for (const Case& c : cases) {
        bool ended = false;
        std::optional<Error> error;
        QCoro::Task<void> call = c.run();
        auto watched = noteEnd(std::move(call), &ended, &error);
        spinUntil([&] { return ended; });
        ASSERT_TRUE(ended) << c.call << " still waits for its completion";
        ASSERT_TRUE(error) << c.call;
        EXPECT_TRUE(error->is(ErrorDomain::kFileProvider, kServerUnreachable)) << c.call;
    }
    // The completions come after all: too late to change an outcome, and harmless.
    for (const auto& complete : extension.kept) {
        complete();
    }
    QCoreApplication::processEvents();

    // A change pass waiting for the working set's changes ends, so the schedule runs the next one.
    int passes = 0;
    ChangePassSchedule schedule(60'000, [&]() -> QCoro::Task<void> {
        ++passes;
        const QByteArray anchor;
        try {
            co_await calls.enumerateChanges(anchor);
        } catch (const Error&) {
        }
    });
    for (int run = 1; run <= 2; ++run) {
        bool ended = false;
        std::optional<Error> error;
        QCoro::Task<void> pass = schedule.run();
        auto watched = noteEnd(std::move(pass), &ended, &error);
        spinUntil([&] { return ended; });
        ASSERT_TRUE(ended) << "change pass " << run << " still runs";
    }
    EXPECT_EQ(passes, 2);
}

TEST_F(ContentsCacheTest, KeepsTheCopiesOfUnsentEditsAtStartAndNeverReusesTheirNames) {
    const QString folder = dir_.path() + QStringLiteral("/contents");
    QDir().mkpath(folder);
    for (const char* name : {"/7.1", "/7.2"}) {
        QFile leftover(folder + QLatin1String(name));
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
        leftover.write("unsent");
    }
    ContentsCache cache(folder, 100, {folder + QStringLiteral("/7.1")});
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("7.1")});
    EXPECT_NE(cache.newPath(7), folder + QStringLiteral("/7.1"));
}

class JournalTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    QString journal() const { return unsentEditsJournalFile(dir_.path()); }
    QString copy(const char* name, const QByteArray& bytes) const {
        const QString path = dir_.path() + u'/' + QLatin1String(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    static WorkingCopies::Edit edit(Inode ino, QString identifier, QString name, QString path) {
        WorkingCopies::Edit e;
        e.ino = ino;
        e.identifier = std::move(identifier);
        e.parentIdentifier = QStringLiteral("Projekte");
        e.name = std::move(name);
        e.baseVersion = "v1";
        e.copyPath = std::move(path);
        e.mtimeNs = 1'600'000'000'000'000'000;
        return e;
    }
};

TEST_F(JournalTest, EditsSurviveAReopenUntilFinishedAndARecordedAgainEditKeepsItsRow) {
    const QString a = copy("a", "neu");
    const QString b = copy("b", "anders");
    qint64 finished = 0;
    {
        WorkingCopies copies(journal(), [](qint64) {});
        const qint64 first =
            copies.record(edit(3, QStringLiteral("Projekte/a.txt"), QStringLiteral("a.txt"), a));
        finished = copies.record(edit(4, QString(), QStringLiteral("neu.txt"), b));
        // Renamed before it was sent: the same row, the new name.
        EXPECT_EQ(copies.record(edit(3, QStringLiteral("Projekte/a.txt"), QStringLiteral("b.txt"), a)),
                  first);
        EXPECT_EQ(copies.pendingCount(), 2);
        copies.finish(finished);
    }
    WorkingCopies replayed(journal(), [](qint64) {});
    ASSERT_EQ(replayed.pendingCount(), 1);
    const std::vector<WorkingCopies::Edit*> rows = replayed.unattached();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->ino, 0u);
    EXPECT_EQ(rows[0]->identifier, QStringLiteral("Projekte/a.txt"));
    EXPECT_EQ(rows[0]->name, QStringLiteral("b.txt"));
    EXPECT_EQ(rows[0]->baseVersion, QByteArray("v1"));
    EXPECT_EQ(rows[0]->mtimeNs, 1'600'000'000'000'000'000);
    EXPECT_EQ(rows[0]->size, 3) << "read from the copy";
    EXPECT_EQ(replayed.unattachedFor(QStringLiteral("Projekte/a.txt")), rows[0]);
    EXPECT_EQ(replayed.copyPaths(), std::vector<QString>{a});
}

TEST_F(JournalTest, ARowWhoseCopyIsGoneIsSkippedAndANewCopyRetiresTheOldOne) {
    const QString a = copy("a", "eins");
    const QString a2 = copy("a2", "zwei");
    const QString gone = copy("g", "weg");
    {
        WorkingCopies copies(journal(), [](qint64) {});
        copies.record(edit(3, QStringLiteral("Projekte/a.txt"), QStringLiteral("a.txt"), a));
        copies.record(edit(5, QStringLiteral("Projekte/g.txt"), QStringLiteral("g.txt"), gone));
        copies.record(edit(3, QStringLiteral("Projekte/a.txt"), QStringLiteral("a.txt"), a2));
    }
    EXPECT_FALSE(QFile::exists(a)) << "no upload read the old copy: removed";
    QFile::remove(gone);
    WorkingCopies replayed(journal(), [](qint64) {});
    EXPECT_EQ(replayed.copyPaths(), std::vector<QString>{a2});
}

// A replay running when the file was written again once left two rows of one file; after the next kill the
// older could reach the server last. The newest edit of a file is the only one the journal keeps.
TEST_F(JournalTest, TheJournalKeepsOneEditPerFileTheNewest) {
    struct Case {
        const char* what;
        QString olderIdentifier, olderName;  // the row already there, not attached to a node
        QString newerIdentifier, newerName;  // the edit recorded now
        bool replaced;
    };
    const QString item = QStringLiteral("item-a");
    const std::vector<Case> cases = {
        {"same item", item, QStringLiteral("a.txt"), item, QStringLiteral("a.txt"), true},
        {"same item, renamed since", item, QStringLiteral("a.txt"), item, QStringLiteral("b.txt"), true},
        {"new file at the item's place", item, QStringLiteral("a.txt"), QString(), QStringLiteral("a.txt"),
         true},
        {"new file over a new file", QString(), QStringLiteral("n.txt"), QString(), QStringLiteral("n.txt"),
         true},
        {"another item", item, QStringLiteral("a.txt"), QStringLiteral("item-b"), QStringLiteral("a.txt"),
         false},
        {"another new file", QString(), QStringLiteral("n.txt"), QString(), QStringLiteral("m.txt"), false},
    };
    for (const Case& c : cases) {
        QFile::remove(journal());
        const QString older = copy("older", "alt");
        const QString newer = copy("newer", "neu");
        {
            WorkingCopies copies(journal(), [](qint64) {});
            copies.record(edit(7, c.olderIdentifier, c.olderName, older));
        }
        {
            WorkingCopies copies(journal(), [](qint64) {});  // the older one is replayed, without a node
            copies.record(edit(9, c.newerIdentifier, c.newerName, newer));
            EXPECT_EQ(copies.pendingCount(), c.replaced ? 1 : 2) << c.what;
        }
        WorkingCopies replayed(journal(), [](qint64) {});
        EXPECT_EQ(replayed.pendingCount(), c.replaced ? 1 : 2) << c.what;
        EXPECT_EQ(QFile::exists(older), !c.replaced) << c.what;
    }
}

// A replayed upload still running when its file is written again: the newer edit takes the older one's place
// in the journal. It once took the older one's key too (SQLite gives a new row the key of the row deleted
// just before), so the running upload, when it finished, removed the newer edit, which never reached the
// server.
TEST_F(JournalTest, ANewerEditNeverTakesTheKeyOfTheRunningUploadItReplaces) {
    const QString older = copy("older", "alt");
    const QString newer = copy("newer", "neu");
    {
        WorkingCopies copies(journal(), [](qint64) {});
        copies.record(edit(7, QStringLiteral("item-a"), QStringLiteral("a.txt"), older));
    }
    {
        WorkingCopies copies(journal(), [](qint64) {});
        const qint64 running = copies.unattached().front()->key;
        copies.started(running);
        const qint64 key = copies.record(edit(9, QStringLiteral("item-a"), QStringLiteral("a.txt"), newer));
        EXPECT_NE(key, running);
        copies.finish(running);  // the replayed upload ends
        ASSERT_NE(copies.find(key), nullptr);
        EXPECT_EQ(copies.find(key)->copyPath, newer);
    }
    WorkingCopies replayed(journal(), [](qint64) {});
    EXPECT_EQ(replayed.copyPaths(), std::vector<QString>{newer});
}

TEST_F(JournalTest, AJournalWithSeveralRowsOfOneFileReplaysOnlyTheLastAndAGoneItemBecomesANewFile) {
    const QString first = copy("first", "eins");
    const QString second = copy("second", "zwei");
    {
        WorkingCopies copies(journal(), [](qint64) {});
        copies.record(edit(3, QStringLiteral("item-a"), QStringLiteral("a.txt"), first));
    }
    // Written the way journals were before one row per file was kept: a second row of the same item.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(journal()).constData(), &db), SQLITE_OK);
    const QByteArray insert =
        "INSERT INTO edits (identifier, parent, name, base, copy, size, mtime) VALUES "
        "('item-a', 'Projekte', 'a.txt', 'v1', '" +
        QFile::encodeName(second) + "', 4, 0)";
    EXPECT_EQ(sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    qint64 key = 0;
    {
        WorkingCopies replayed(journal(), [](qint64) {});
        ASSERT_EQ(replayed.pendingCount(), 1);
        EXPECT_EQ(replayed.copyPaths(), std::vector<QString>{second});
        EXPECT_FALSE(QFile::exists(first));
        key = replayed.unattached().front()->key;
        // The server answers that the item no longer exists: it is sent as a new file at its place.
        replayed.forgetIdentifier(key);
    }
    WorkingCopies again(journal(), [](qint64) {});
    ASSERT_NE(again.find(key), nullptr);
    EXPECT_TRUE(again.find(key)->identifier.isEmpty());
    EXPECT_EQ(again.unattachedNew(QStringLiteral("Projekte"), QStringLiteral("a.txt")), again.find(key));
}

TEST_F(JournalTest, FailedEditsAreDueAgainAfterAGrowingBackOff) {
    const struct {
        int failures;
        int ms;
    } cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {9, 256'000}, {10, 300'000}, {1000, 300'000}};
    for (const auto& c : cases) {
        EXPECT_EQ(WorkingCopies::backoffMs(c.failures), c.ms) << c.failures;
    }

    std::vector<qint64> due;
    WorkingCopies copies(
        journal(), [&](qint64 key) { due.push_back(key); }, 0);
    const qint64 key =
        copies.record(edit(3, QStringLiteral("Projekte/a.txt"), QStringLiteral("a.txt"), copy("a", "x")));
    copies.started(key);
    copies.failed(key, Error::fromErrno(EHOSTUNREACH));
    ASSERT_EQ(copies.report().files.size(), 1);
    EXPECT_FALSE(copies.report().files.at(0).lastError.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(due.empty()) << "not before its back-off";
    copies.retryAllNow();
    for (int i = 0; i < 50 && due.empty(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(due, std::vector<qint64>{key});
}

// Held uploads: nothing is handed over while paused, not even what a change pass or the end of a back-off
// makes due; resuming hands over everything at once.
TEST_F(JournalTest, WhilePausedNothingIsDueAndResumingSendsEverythingHeld) {
    std::vector<qint64> due;
    WorkingCopies copies(
        journal(), [&](qint64 key) { due.push_back(key); }, 0);
    copies.setPaused(true);
    EXPECT_TRUE(copies.report().uploadsPaused);
    const qint64 closed =
        copies.record(edit(3, QStringLiteral("Projekte/a.txt"), QStringLiteral("a.txt"), copy("a", "x")));
    copies.schedule(closed, true);
    const qint64 failing =
        copies.record(edit(4, QStringLiteral("Projekte/b.txt"), QStringLiteral("b.txt"), copy("b", "y")));
    copies.started(failing);
    copies.failed(failing, Error::fromErrno(EHOSTUNREACH));
    copies.retryAllNow();  // a change pass was signalled
    // Due at once but held: the loop runs until it has nothing left to do, and nothing was handed over.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(copies.pendingCount(), 2) << "held edits stay in the journal";

    copies.setPaused(false);
    EXPECT_FALSE(copies.report().uploadsPaused);
    for (int i = 0; i < 50 && due.size() < 2; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::sort(due.begin(), due.end());
    EXPECT_EQ(due, (std::vector<qint64>{closed, failing}));
}

// The report names the last uploads the server accepted, newest first and at most 20; an edit dropped
// without reaching the server is not among them.
TEST_F(JournalTest, TheReportKeepsTheLastFinishedUploadsNotTheDroppedOnes) {
    WorkingCopies copies(journal(), [](qint64) {});
    for (int i = 0; i < 22; ++i) {
        WorkingCopies::Edit sent =
            edit(Inode(10 + i), QStringLiteral("Projekte/%1.txt").arg(i), QStringLiteral("%1.txt").arg(i),
                 copy(std::to_string(i).c_str(), "z"));
        sent.size = i;
        copies.finish(copies.record(sent));
    }
    copies.discard(copies.record(edit(40, QStringLiteral("Projekte/weg.txt"), QStringLiteral("weg.txt"),
                                      copy("w", "w"))),
                   "gelöscht");
    const QList<SyncReport::Finished> finished = copies.report().finished;
    ASSERT_EQ(finished.size(), SyncReport::kFinishedKept);
    EXPECT_EQ(finished.first().name, QStringLiteral("21.txt"));
    EXPECT_EQ(finished.first().size, 21);
    EXPECT_EQ(finished.last().name, QStringLiteral("2.txt"));
    EXPECT_GT(finished.first().finishedMs, 1'600'000'000'000);
}

// Signing out asks each domain what it still owes the server; a drive that is not running answers from its
// journal on disk, so its unsent edits are not removed with the domain unnoticed.
TEST_F(JournalTest, AStoppedDriveStillReportsTheEditsItsJournalHolds) {
    const Domain domain{QStringLiteral("kestrune-journal-%1").arg(QCoreApplication::applicationPid()),
                        QStringLiteral("Halvorn IT")};
    const QString path = unsentEditsJournalPath(domain.identifier);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    const DomainHandle handle(domain, QString());
    EXPECT_EQ(test::await(handle.syncState()), SyncReport()) << "no journal: nothing owed";
    {
        WorkingCopies copies(path, [](qint64) {});
        WorkingCopies::Edit unsent = edit(3, QString(), QStringLiteral("Bericht.odt"), copy("a", "neu"));
        unsent.size = 3;
        copies.record(unsent);
    }
    EXPECT_EQ(test::await(handle.syncState()),
              (SyncReport{1, 3, {{QStringLiteral("Bericht.odt"), 3, 0, false, QString()}}, {}}));

    // A journal that cannot be read is an error, never "nothing owed".
    {
        QFile damaged(path);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(QByteArray(4096, 'x'));
    }
    EXPECT_THROW(test::await(handle.syncState()), Error);
    QDir(QFileInfo(path).path()).removeRecursively();
}

}  // namespace
}  // namespace kestrune::fp::host
