// The user's settings in the real drive: held uploads (edits journaled and kept, nothing sent, also across a
// restart; everything sent on resuming) and the bound of the local copies, at start and changed while it
// runs.
#include "tests/drive/DriveFixture.h"

#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/SyncReport.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"
#include "tests/support/Await.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

class DriveSettingsTest : public DriveTest {
protected:
    fp::SyncReport report() {
        const QJsonObject status =
            await(fp::sendDomainControlRequest(fp::domainSocketPath(domain_), fp::DomainControlOp::Status));
        return fp::SyncReport::fromJson(status.value(QStringLiteral("sync")).toObject())
            .value_or(fp::SyncReport());
    }
    void configure(const fp::DriveSettings& settings) {
        await(fp::sendDomainControlRequest(fp::domainSocketPath(domain_), fp::DomainControlOp::Configure, 5s,
                                           fp::domainControlSettingsFields(settings)));
    }
    // The bytes of the local copies in the drive's contents folder.
    qint64 cachedBytes() const {
        qint64 total = 0;
        const QDir contents(fp::driveDataDirectory(domain_) + QStringLiteral("/contents"));
        for (const QFileInfo& file : contents.entryInfoList(QDir::Files | QDir::Hidden)) {
            total += file.size();
        }
        return total;
    }
};

constexpr qint64 kDefaultLimit = fp::DriveSettings::kDefaultCacheLimitMb;

TEST_F(DriveSettingsTest, HeldUploadsWaitThroughARestartAndGoUpWhenResumed) {
    writeServerFile(kShare, QStringLiteral("Tabelle.ods"), "alt");
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Tabelle.ods"))).data, "alt");
    configure({true, kDefaultLimit});
    ASSERT_TRUE(report().uploadsPaused);

    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Tabelle.ods")), "neu"), 0);
    // fsync of a held file: journaled here is all it can promise, so it returns without sending (and without
    // waiting for a resume that may come days later).
    const int fd = ::open(QFile::encodeName(drive(QStringLiteral("Projekte/Neu.txt"))).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "erstellt", 8), 8);
    EXPECT_EQ(errnoOf(::fsync(fd)), 0);
    EXPECT_EQ(::close(fd), 0);
    ASSERT_TRUE(eventually([&] { return report().pendingUploads == 2; }));

    // Well past the settle delay of 300 ms: still nothing on the server, nothing being sent.
    const auto expectHeld = [&](const char* when) {
        QThread::msleep(2000);
        const fp::SyncReport held = report();
        EXPECT_TRUE(held.uploadsPaused) << when;
        EXPECT_EQ(held.pendingUploads, 2) << when;
        for (const fp::SyncReport::File& file : held.files) {
            EXPECT_FALSE(file.uploading) << when << " " << qPrintable(file.name);
        }
        EXPECT_EQ(serverFile(kShare, QStringLiteral("Tabelle.ods")), QByteArray("alt")) << when;
        EXPECT_EQ(serverFile(kShare, QStringLiteral("Neu.txt")), QByteArray("<missing>")) << when;
        EXPECT_EQ(readAll(drive(QStringLiteral("Projekte/Tabelle.ods"))).data, "neu") << when;
    };
    expectHeld("held while running");

    // Started again the way the application starts it (the setting on its command line): the journal's edits
    // are replayed at start, and held.
    stopHost();
    hostArguments_ = fp::DriveSettings{true, kDefaultLimit}.arguments();
    startHost();
    ASSERT_TRUE(eventually([&] { return report().pendingUploads == 2; }));
    expectHeld("held after a restart");

    configure({false, kDefaultLimit});
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Tabelle.ods"), "neu"));
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Neu.txt"), "erstellt"));
    // What went up is among the last finished uploads the drive reports.
    ASSERT_TRUE(eventually([&] { return report().finished.size() == 2; }));
    QStringList names;
    for (const fp::SyncReport::Finished& done : report().finished) {
        names << done.name;
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"Neu.txt", "Tabelle.ods"}));
    EXPECT_EQ(report().pendingUploads, 0);
}

TEST_F(DriveSettingsTest, LocalCopiesKeepToTheBoundAndAChangedBoundAppliesAtOnce) {
    stopHost();
    hostArguments_ = fp::DriveSettings{false, 1}.arguments();  // 1 MiB
    startHost();
    const QStringList names{"a.bin", "b.bin", "c.bin"};
    for (const QString& name : names) {
        writeServerFile(kShare, name, QByteArray(600 * 1024, 'k') + name.toUtf8());
    }
    // The copy of a closed file goes once the kernel releases it, a moment after close returns.
    for (const QString& name : names) {
        ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/") + name)).data.size(), 600u * 1024 + 5);
        EXPECT_TRUE(eventually([&] { return cachedBytes() <= (1 << 20); }, 5000))
            << qPrintable(name) << ": " << cachedBytes() << " bytes of local copies";
    }
    EXPECT_GT(cachedBytes(), 0) << "the newest copy stays";

    configure({false, 10});
    for (const QString& name : names) {
        ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/") + name)).data.size(), 600u * 1024 + 5);
    }
    EXPECT_TRUE(eventually([&] { return cachedBytes() >= 3 * 600 * 1024; }, 5000)) << cachedBytes();

    configure({false, 1});
    EXPECT_TRUE(eventually([&] { return cachedBytes() <= (1 << 20); }, 5000)) << cachedBytes();
}

}  // namespace
}  // namespace kestrune::test
