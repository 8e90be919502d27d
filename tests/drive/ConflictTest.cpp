// Two drives against one server (two domains of the same account), or one drive and changes made directly on
// the server's disk: nobody's saved version is overwritten or deleted unseen.
#include "tests/drive/DriveFixture.h"

#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>

namespace kestrune::test {
namespace {

class ConflictTest : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        secondDomain_ = domain_ + QStringLiteral("-b");
        secondMount_ = work_.path() + QStringLiteral("/Laufwerk-B");
        second_ = std::make_unique<ChildProcess>();
        ASSERT_NO_THROW(
            second_->start(QStringLiteral(KESTRUNE_BINARY_DIR "/bin/kestrune-fileprovider"),
                           {QStringLiteral("--domain"), secondDomain_, QStringLiteral("--display-name"),
                            QStringLiteral("Halvorn IT B"), QStringLiteral("--mount"), secondMount_},
                           {}));
        ASSERT_TRUE(eventually([&] { return isMounted(secondMount_) || !second_->isRunning(); }));
        ASSERT_TRUE(isMounted(secondMount_)) << "the second drive did not mount";
    }

    void TearDown() override {
        if (second_ && second_->isRunning()) {
            second_->terminate();
            EXPECT_TRUE(second_->waitForFinished(std::chrono::seconds(30)));
        }
        if (isMounted(secondMount_)) {
            ChildProcess::execute(QStringLiteral("fusermount3"),
                                  {QStringLiteral("-u"), QStringLiteral("-z"), secondMount_});
        }
        DriveTest::TearDown();
    }

    QString other(const QString& relative) const { return secondMount_ + u'/' + relative; }

    static QJsonObject syncOf(const QString& domain) {
        return QCoro::waitFor(
                   fp::sendDomainControlRequest(fp::domainSocketPath(domain), fp::DomainControlOp::Status))
            .value(QStringLiteral("sync"))
            .toObject();
    }
    // A reply without "sync" owes nothing.
    static bool settled(const QString& domain) {
        return syncOf(domain).value(QStringLiteral("pendingUploads")).toInt(0) == 0;
    }
    static QJsonArray conflictsOf(const QString& domain) {
        return syncOf(domain).value(QStringLiteral("conflicts")).toArray();
    }

    // The names of the files in a folder of the share on the server's disk.
    QStringList serverNames(const QString& folder = {}) const {
        return QDir(onServer(kShare, folder)).entryList(QDir::Files, QDir::Name);
    }
    QStringList copiesOnServer(const QString& stem) const {
        return serverNames().filter(QRegularExpression(
            QStringLiteral("^") + QRegularExpression::escape(stem) + QStringLiteral(" \\(Konflikt ")));
    }

    QString secondDomain_;
    QString secondMount_;
    std::unique_ptr<ChildProcess> second_;
};

// Writes `data` and sets the file's modification time (seconds) before closing it, as cp -p does.
int writeWithTime(const QString& path, const std::string& data, qint64 seconds) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return errno;
    }
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    const bool ok =
        ::write(fd, data.data(), data.size()) == ssize_t(data.size()) && ::futimens(fd, times) == 0;
    const int err = ok ? 0 : errno;
    return ::close(fd) == 0 ? err : errno;
}

TEST_F(ConflictTest, BothEditTheSecondUploadBecomesOneConflictCopyBesideTheFirst) {
    writeServerFile(kShare, QStringLiteral("Lies mich.txt"), "Fassung 0\n", 1'700'000'000);
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Lies mich.txt"))).data, "Fassung 0\n");
    ASSERT_EQ(readAll(other(QStringLiteral("Projekte/Lies mich.txt"))).data, "Fassung 0\n");

    const std::string colleague = "Fassung 0\nZeile des Kollegen\n";
    const std::string mine = "Fassung 0\nmeine Zeile\n";
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Lies mich.txt")), colleague), 0);
    ASSERT_TRUE(serverReaches(kShare, QStringLiteral("Lies mich.txt"), QByteArray::fromStdString(colleague)));
    ASSERT_EQ(writeAll(other(QStringLiteral("Projekte/Lies mich.txt")), mine), 0);

    ASSERT_TRUE(eventually([&] {
        return copiesOnServer(QStringLiteral("Lies mich")).size() == 1 && settled(secondDomain_);
    })) << serverNames().join(u',').toStdString();
    const QString copy = copiesOnServer(QStringLiteral("Lies mich")).at(0);
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^Lies mich \\(Konflikt anna \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d\\)\\.txt$"))
            .match(copy)
            .hasMatch())
        << copy.toStdString();
    EXPECT_EQ(serverFile(kShare, copy), QByteArray::fromStdString(mine));
    EXPECT_EQ(serverFile(kShare, QStringLiteral("Lies mich.txt")), QByteArray::fromStdString(colleague));
    EXPECT_EQ(serverNames().size(), 2);

    // Both appear in the drive that had the conflict, each with its own contents.
    EXPECT_TRUE(eventually([&] {
        return readAll(other(QStringLiteral("Projekte/Lies mich.txt"))).data == colleague &&
               readAll(other(QStringLiteral("Projekte/") + copy)).data == mine;
    }));
    // One entry for the user, naming both files; the other drive had no conflict.
    const QJsonArray told = conflictsOf(secondDomain_);
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.at(0).toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("edited"));
    EXPECT_EQ(told.at(0).toObject().value(QStringLiteral("copy")).toString(), copy);
    const QString text = told.at(0).toObject().value(QStringLiteral("text")).toString();
    EXPECT_TRUE(text.contains(QStringLiteral("Lies mich.txt")) && text.contains(copy)) << text.toStdString();
    EXPECT_TRUE(conflictsOf(domain_).isEmpty());
}

TEST_F(ConflictTest, AnEditOfAFileDeletedOnTheServerIsCreatedAgainAndTold) {
    writeServerFile(kShare, QStringLiteral("Notiz.txt"), "alt", 1'700'000'000);
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Notiz.txt"))).data, "alt");
    ASSERT_TRUE(QFile::remove(onServer(kShare, QStringLiteral("Notiz.txt"))));

    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Notiz.txt")), "meine Änderung"), 0);
    EXPECT_TRUE(serverReaches(kShare, QStringLiteral("Notiz.txt"), "meine Änderung"));
    EXPECT_TRUE(eventually([&] { return settled(domain_); }));
    const QJsonArray told = conflictsOf(domain_);
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.at(0).toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("deleted"));
    EXPECT_EQ(serverNames(), QStringList{QStringLiteral("Notiz.txt")});
}

TEST_F(ConflictTest, ALocalDeleteKeepsANewerServerVersionWhichComesBack) {
    writeServerFile(kShare, QStringLiteral("Plan.odt"), "v1", 1'700'000'000);
    ASSERT_EQ(readAll(other(QStringLiteral("Projekte/Plan.odt"))).data, "v1");
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Plan.odt"))).data, "v1");
    ASSERT_EQ(writeAll(other(QStringLiteral("Projekte/Plan.odt")), "v2 vom Kollegen"), 0);
    ASSERT_TRUE(serverReaches(kShare, QStringLiteral("Plan.odt"), "v2 vom Kollegen"));

    // The program's delete succeeds; the colleague's version stays on the server and returns to the mount.
    EXPECT_EQ(errnoOf(::unlink(QFile::encodeName(drive(QStringLiteral("Projekte/Plan.odt"))).constData())),
              0);
    EXPECT_EQ(serverFile(kShare, QStringLiteral("Plan.odt")), "v2 vom Kollegen");
    EXPECT_TRUE(eventually(
        [&] { return readAll(drive(QStringLiteral("Projekte/Plan.odt"))).data == "v2 vom Kollegen"; }));
    const QJsonArray told = conflictsOf(domain_);
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.at(0).toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("kept"));
}

TEST_F(ConflictTest, NoConflictWhenOnlyOneSideChangedOrBothMadeTheSameSave) {
    constexpr qint64 kThen = 1'700'000'000;
    struct Case {
        const char* name;
        std::function<void(const QString& local, const QString& name)> act;
        const char* expected;  // on the server at the end; "<missing>" for none
    };
    const std::vector<Case> cases = {
        {"nur-lokal.txt",
         [&](const QString& local, const QString&) { ASSERT_EQ(writeAll(local, "lokal"), 0); }, "lokal"},
        // The second save is based on the version the first one made, not on the one before it.
        {"zweimal.txt",
         [&](const QString& local, const QString& name) {
             ASSERT_EQ(writeAll(local, "eins"), 0);
             ASSERT_TRUE(serverReaches(kShare, name, "eins"));
             ASSERT_EQ(writeAll(local, "zwei, länger"), 0);
         },
         "zwei, länger"},
        // A server change the drive has seen is the base of the next save.
        {"gesehen.txt",
         [&](const QString& local, const QString& name) {
             writeServerFile(kShare, name, "vom Server", kThen + 100);
             signalChangePass();
             ASSERT_TRUE(eventually([&] { return readAll(local).data == "vom Server"; }));
             ASSERT_EQ(writeAll(local, "danach lokal"), 0);
         },
         "danach lokal"},
        // Same size and time on both sides counts as the same save.
        {"gleich.txt",
         [&](const QString& local, const QString& name) {
             writeServerFile(kShare, name, "gleich", kThen + 200);
             ASSERT_EQ(writeWithTime(local, "gleich", kThen + 200), 0);
         },
         "gleich"},
        {"geloescht.txt",
         [&](const QString& local, const QString&) {
             ASSERT_EQ(errnoOf(::unlink(QFile::encodeName(local).constData())), 0);
         },
         "<missing>"},
    };
    for (const Case& c : cases) {
        writeServerFile(kShare, QString::fromUtf8(c.name), "anfang", kThen);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/") + name)).data, "anfang");
        c.act(drive(QStringLiteral("Projekte/") + name), name);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_TRUE(eventually([&] { return settled(domain_); }));
    for (const Case& c : cases) {
        EXPECT_EQ(serverFile(kShare, QString::fromUtf8(c.name)), QByteArray(c.expected)) << c.name;
    }
    EXPECT_TRUE(serverNames().filter(QStringLiteral("Konflikt")).isEmpty())
        << serverNames().join(u',').toStdString();
    EXPECT_TRUE(conflictsOf(domain_).isEmpty());
}

// A file moved to another folder while its upload waits for the server's answer: the upload must not make
// the file at its old place anew, and the moved file's next save is no conflict with itself.
TEST_F(ConflictTest, AFileMovedWhileItsUploadRunsArrivesOnceAndMeetsNoConflict) {
    writeServerFile(kShare, QStringLiteral("Bericht.txt"), "alt\n", 1'700'000'000);
    ASSERT_EQ(::mkdir(QFile::encodeName(drive(QStringLiteral("Projekte/Ablage"))).constData(), 0755), 0);
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Bericht.txt"))).data, "alt\n");
    server_.resetRequestCount();
    server_.setFaults(QJsonArray{QJsonObject{
        {"method", "PUT"}, {"path", "/api/files/Projekte/Bericht.txt"}, {"delayMs", 1500}, {"count", 1}}});
    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Bericht.txt")), "neu, länger\n"), 0);
    ASSERT_TRUE(eventually(
        [&] { return server_.requestCount(QStringLiteral("PUT /api/files/Projekte/Bericht.txt")) > 0; }));
    ASSERT_EQ(::rename(QFile::encodeName(drive(QStringLiteral("Projekte/Bericht.txt"))).constData(),
                       QFile::encodeName(drive(QStringLiteral("Projekte/Ablage/Bericht.txt"))).constData()),
              0);
    ASSERT_TRUE(serverReaches(kShare, QStringLiteral("Ablage/Bericht.txt"), "neu, länger\n"));
    ASSERT_TRUE(eventually([&] { return settled(domain_); }));
    EXPECT_FALSE(QFile::exists(onServer(kShare, QStringLiteral("Bericht.txt"))));

    ASSERT_EQ(writeAll(drive(QStringLiteral("Projekte/Ablage/Bericht.txt")), "noch einmal\n"), 0);
    ASSERT_TRUE(serverReaches(kShare, QStringLiteral("Ablage/Bericht.txt"), "noch einmal\n"));
    ASSERT_TRUE(eventually([&] { return settled(domain_); }));
    EXPECT_EQ(serverNames(QStringLiteral("Ablage")), QStringList{QStringLiteral("Bericht.txt")});
    EXPECT_FALSE(QFile::exists(onServer(kShare, QStringLiteral("Bericht.txt"))));
    EXPECT_TRUE(conflictsOf(domain_).isEmpty());
}

// Two writers append lines to the same few files through their own drives (read, append, save), in a random
// order with random pauses and change passes, each drive working from what it last saw of the server.
// Whatever order the saves reach the server in, no line is lost: each one is at the end in some file on the
// server, under the name or in a conflict copy. Every line has a length of its own power of two, so two
// different contents never have the same size: the same-size-and-time rule cannot mistake one writer's save
// for the other's. SEED=n in the environment runs another sequence.
TEST_F(ConflictTest, TwoRandomWritersLoseNoSavedVersion) {
    const quint32 seed =
        qEnvironmentVariableIsSet("SEED") ? quint32(qEnvironmentVariableIntValue("SEED")) : 7;
    SCOPED_TRACE("SEED=" + std::to_string(seed));
    QRandomGenerator random(seed);
    const QStringList files{QStringLiteral("Datei A.txt"), QStringLiteral("Datei B.txt")};
    for (const QString& file : files) {
        writeServerFile(kShare, file, "start\n", 1'700'000'000);
    }
    for (const QString& file : files) {
        ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/") + file)).data, "start\n");
        ASSERT_EQ(readAll(other(QStringLiteral("Projekte/") + file)).data, "start\n");
    }
    constexpr int kRounds = 14;
    std::vector<std::string> lines;
    std::string steps;  // "A3>B": round 3, writer A, file B (for the failure message)
    for (int round = 0; round < kRounds; ++round) {
        const bool first = random.bounded(2) == 0;
        const QString file = files.at(int(random.bounded(files.size())));
        const QString path =
            (first ? drive(QString()) : other(QString())) + QStringLiteral("Projekte/") + file;
        // A name whose conflict has just been resolved is back once its folder is listed again.
        Posix before;
        ASSERT_TRUE(eventually([&] {
            before = readAll(path);
            return before.error == 0;
        })) << path.toStdString()
            << ": " << before.error;
        std::string line = (first ? "A" : "B") + std::to_string(round) + ' ';
        line.resize((size_t(8) << round) - 1, '.');
        line += '\n';
        lines.push_back(line);
        steps += line.substr(0, line.find(' ')) + '>' + file.toStdString().substr(6, 1) + ' ';
        ASSERT_EQ(writeAll(path, before.data + line), 0);
        // Each save reaches the server before the next one starts: two uploads of one file in flight at the
        // same time can both pass their look at the server before either arrives (the window the protocol
        // leaves open, see the architecture notes), which is not what this test is about.
        ASSERT_TRUE(eventually([&] { return settled(first ? domain_ : secondDomain_); }, 60000));
        switch (random.bounded(4)) {
            case 0:
                QThread::msleep(random.bounded(600));
                break;
            case 1:
                QCoro::waitFor(
                    fp::sendDomainControlRequest(fp::domainSocketPath(first ? secondDomain_ : domain_),
                                                 fp::DomainControlOp::SignalWorkingSet));
                break;
            default:
                break;
        }
    }
    ASSERT_TRUE(eventually([&] { return settled(domain_) && settled(secondDomain_); }, 120000));
    std::string everything;
    for (const QString& name : serverNames()) {
        everything += serverFile(kShare, name).toStdString();
    }
    for (const std::string& line : lines) {
        EXPECT_NE(everything.find(line), std::string::npos)
            << "lost: " << line.substr(0, 4) << " (files: " << serverNames().join(u',').toStdString()
            << "; steps: " << steps << ')';
    }
}

}  // namespace
}  // namespace kestrune::test
