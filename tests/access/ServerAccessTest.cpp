// The server client against the reference server over real HTTPS on loopback: account-level requests, the
// status mapping, transport failures and every file operation.
#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "access/ServerPaths.h"
#include "access/detail/SessionPool_p.h"
#include "tests/support/Await.h"
#include "tests/support/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>

#include <gtest/gtest.h>

#include <vector>

namespace kestrune {
namespace {

using test::TestServer;

// The error a task ended with; fails the test when it succeeded.
using test::errorOf;

// A file that cannot be opened yields the marker "<fehlt>", which tells a missing file from an
// empty one in a comparison.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<fehlt>");
}

// Creates missing parent folders first. The QFile closes on return, so the bytes are written out
// before the next request looks for them. The ASSERT leaves this helper only, not the calling
// test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(bytes);
}

// One server runs for the whole suite, so files put into its shares outlive the test that made
// them, and a test should write what it depends on. scratch_ belongs to the fixture object, which
// GoogleTest creates anew for each test, so downloads start from an empty folder.
class ServerAccess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer;
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Faults and locks live in the shared server; without this reset a rule such as a forced
        // 423 would leak into the next test.
        server_->clearFaults();
        server_->setLocks({});
        ASSERT_TRUE(scratch_.isValid());
    }

    // Reads the address from server_, so it can be called only after SetUpTestSuite has run. Tests
    // pass another password to get a login that is refused.
    static Account account(QString password = QString::fromUtf8(TestServer::kPassword)) {
        return {server_->url(), QString::fromUtf8(TestServer::kUser), password, std::nullopt};
    }
    // The share's folder on the local disk, not a URL: tests use it to place files or inspect
    // results without going through the client. "Liste/leer" becomes the share folder plus
    // "/Liste/leer"; an empty argument gives the folder itself.
    static QString projekte(const QString& relative = {}) {
        return server_->sharePath(QStringLiteral("Projekte")) +
               (relative.isEmpty() ? QString() : "/" + relative);
    }
    // Hands over a list with a single rule. The loops over cases rely on it taking the place of
    // the rule from the case before.
    static void fault(QJsonObject rule) { server_->setFaults(QJsonArray{rule}); }
    void uploadWithAndWithoutDate(bool ownConnection);
    // Files in the scratch folder other than the ones named: a download must leave no temporary behind.
    QStringList leftovers(const QStringList& expected) const {
        // Hidden files are listed as well, since a temporary file may have a name that starts with
        // a dot.
        QStringList names =
            QDir(scratch_.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : expected) {
            names.removeAll(name);
        }
        return names;
    }

    static inline TestServer* server_ = nullptr;
    QTemporaryDir scratch_;
};

TEST_F(ServerAccess, ProbeAndShareList) {
    KestruneAPI api(account());
    const ServerInfo info = test::await(api.info());
    // Stops the test before the optional name is dereferenced.
    ASSERT_TRUE(info.name);
    EXPECT_TRUE(info.name->toLower().contains(QStringLiteral("kestrune"))) << qPrintable(*info.name);

    const QList<RemoteShare> shares = test::await(api.shares());
    QStringList names;
    for (const RemoteShare& share : shares) {
        names.append(share.name);
        // Compares in both directions: "Archiv" must be read-only and every other listed share
        // must not be.
        EXPECT_EQ(share.readOnly, share.name == QStringLiteral("Archiv")) << qPrintable(share.name);
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Projekte")));
    EXPECT_TRUE(names.contains(QStringLiteral("Archiv")));
    // "Privat" belongs to the second user, as the next test shows, and must not appear for this
    // one.
    EXPECT_FALSE(names.contains(QStringLiteral("Privat")));

    // The probe needs no credentials; the share list does.
    KestruneAPI wrong(account(QStringLiteral("falsch")));
    EXPECT_NO_THROW(test::await(wrong.info()));
    const auto error = errorOf(wrong.shares());
    ASSERT_TRUE(error);
    EXPECT_EQ(apiErrorOf(*error), APIError::unauthorized);
}

// The objects of a process share their connections, but each request carries its own credentials: one
// connection serves two users and a wrong password in turn, and nobody sees another's shares.
TEST_F(ServerAccess, ObjectsShareConnectionsNotCredentials) {
    const Account anna = account();
    const Account bernd{server_->url(), QString::fromUtf8(TestServer::kOtherUser),
                        QString::fromUtf8(TestServer::kOtherPassword), std::nullopt};
    const Account wrong = account(QStringLiteral("falsch"));
    // Sorted and joined, so the comparison does not depend on the order in which the server lists
    // the shares.
    const auto names = [](const QList<RemoteShare>& shares) {
        QStringList out;
        for (const RemoteShare& share : shares) {
            out.append(share.name);
        }
        out.sort();
        return out.join(QLatin1Char(','));
    };
    // Resets the server's counts so that the limit checked below covers the requests of this loop
    // and not those of earlier tests.
    server_->resetRequestCount();
    // Fresh objects for alternating users in each round: a connection kept per object or per user,
    // or credentials remembered by a connection, would show up in the count or in the names.
    for (int round = 0; round < 3; ++round) {
        KestruneAPI first(anna);
        EXPECT_EQ(names(test::await(first.shares())), QStringLiteral("Archiv,Projekte"));
        KestruneAPI second(bernd);
        EXPECT_EQ(names(test::await(second.shares())), QStringLiteral("Privat,Projekte"));
    }
    // Six requests, one after another: at most one pooled connection (none when an earlier test left one
    // open) plus the one of this question.
    EXPECT_LE(server_->connections().accepted, 2);

    // A refused login in between leaves the others' requests alone.
    for (const Account& who : {anna, wrong, bernd, wrong, anna}) {
        KestruneAPI api(who);
        const auto error = errorOf(api.shares());
        // anna and wrong differ only in the password, so the comparison of accounts has to include
        // it.
        if (who == wrong) {
            ASSERT_TRUE(error);
            EXPECT_EQ(apiErrorOf(*error), APIError::unauthorized);
        } else {
            EXPECT_FALSE(error) << qPrintable(who.username);
        }
    }
}

// Qt queues a request behind the six connections of an origin; a request that would wait gets its own
// session instead, and the shared one is used again once a connection is free.
TEST(SessionPool, SeventhRequestToAnOriginGetsItsOwnSession) {
    // Names under .invalid never resolve, and the test sends no request; it only takes and returns
    // leases.
    const QUrl url(QStringLiteral("https://pool.invalid:8443/api/shares"));
    // Keeps the leases alive. A lease dropped inside the loop would free its place again, and the
    // seventh would then find room.
    std::vector<detail::SessionLease> held;
    for (int i = 0; i < detail::SessionLease::kConnectionsPerOrigin; ++i) {
        held.push_back(detail::SessionLease::acquire(url));
        EXPECT_TRUE(held.back().isShared()) << i;
    }
    {
        const detail::SessionLease overflow = detail::SessionLease::acquire(url);
        EXPECT_FALSE(overflow.isShared());
        // The overflow lease must come with a different manager; with the shared one its request
        // would queue behind the six.
        EXPECT_NE(overflow.manager(), held.front().manager());
        // Another origin has its own six.
        const detail::SessionLease other =
            detail::SessionLease::acquire(QUrl(QStringLiteral("https://pool.invalid:9443/")));
        // Only the port differs, 9443 instead of 8443, and that is enough for a separate count.
        EXPECT_TRUE(other.isShared());
    }
    // Destroying one lease frees one of the six places. The two leases of the block above are
    // already gone, so the next one has to be shared again.
    held.pop_back();
    EXPECT_TRUE(detail::SessionLease::acquire(url).isShared());
}

TEST_F(ServerAccess, StatusesBecomeTheirErrors) {
    // 409 and 412 both mean conflict. Statuses without a case of their own, here 400, 500 and 503,
    // fall to the server error, which keeps the number for its text.
    const struct {
        int status;
        APIError error;
    } cases[] = {
        {401, APIError::unauthorized}, {403, APIError::forbidden}, {404, APIError::notFound},
        {409, APIError::conflict},     {412, APIError::conflict},  {423, APIError::locked},
        {500, APIError::server},       {503, APIError::server},    {400, APIError::server},
    };
    KestruneAPI api(account());
    for (const auto& c : cases) {
        fault({{"path", "/api/shares"}, {"status", c.status}});
        const auto error = errorOf(api.shares());
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(apiErrorOf(*error), c.error) << c.status << ": " << qPrintable(error->description());
        // Only this case puts the status into its text: 503 must read "Serverfehler (503).".
        if (c.error == APIError::server) {
            EXPECT_EQ(error->description(), QStringLiteral("Serverfehler (%1).").arg(c.status));
        }
    }
}

TEST_F(ServerAccess, TransportFailuresKeepTheirDomain) {
    // A port on which nobody listens.
    QTcpServer closed;
    // Listening without a port lets the system pick a free one. Closing the socket again leaves a
    // number on which a connection is refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    KestruneAPI refused({QStringLiteral("https://localhost:%1").arg(port), QStringLiteral("anna"), {}, {}});
    auto error = errorOf(refused.info());
    ASSERT_TRUE(error);
    // The domain is what separates "no answer" from "an answer that says no", so it is checked
    // along with the text.
    EXPECT_TRUE(error->inDomain(ErrorDomain::kNetwork)) << qPrintable(error->domainName());
    EXPECT_EQ(error->description(), QStringLiteral("Der Server ist nicht erreichbar."));

    // A good status with a body that is not a share list is a decoding error; a connection dropped after the
    // status line is a transport error, even though the status was 200.
    KestruneAPI api(account());
    const struct {
        QJsonObject fault;
        ErrorDomain domain;
    } cases[] = {
        {{{"path", "/api/shares"}, {"status", 200}}, ErrorDomain::kDecoding},
        {{{"path", "/api/shares"}, {"dropAfterBytes", 3}}, ErrorDomain::kNetwork},
    };
    // Both cases ask for the same list; only the rule differs, so the resulting domain depends on
    // how the answer went wrong.
    for (const auto& c : cases) {
        fault(c.fault);
        error = errorOf(api.shares());
        ASSERT_TRUE(error) << qPrintable(domainName(c.domain));
        EXPECT_TRUE(error->inDomain(c.domain))
            << qPrintable(domainName(c.domain)) << ": " << qPrintable(error->domainName()) << " "
            << qPrintable(error->description());
    }
}

TEST_F(ServerAccess, ListingEncodesEachPiece) {
    // The five bytes are the size expected further down, and the spaces in folder and file name
    // must survive the trip in both directions.
    writeFile(projekte(QStringLiteral("Liste/Unter Ordner/a b.txt")), "12345");
    // "#" would start a fragment, "?" a query, and "%1;" looks like a broken escape. Left
    // unencoded, any of them would make the request ask for a different folder.
    writeFile(projekte(QStringLiteral("Liste/x#y?z%1;2/c.txt")), "");
    // An empty folder has to be listed like the others.
    QDir().mkpath(projekte(QStringLiteral("Liste/leer")));
    KestruneAPI api(account());

    QList<RemoteEntry> entries =
        test::await(api.listFolder(QStringLiteral("Projekte"), QStringLiteral("Liste")));
    QStringList names;
    for (const RemoteEntry& entry : entries) {
        names.append(entry.name);
        EXPECT_TRUE(entry.isFolder()) << qPrintable(entry.name);
    }
    // QString sorts by character code, so the capital "Unter Ordner" comes before "leer" and
    // "x#y?z%1;2".
    names.sort();
    EXPECT_EQ(names, (QStringList{"Unter Ordner", "leer", "x#y?z%1;2"}));

    entries = test::await(api.listFolder(QStringLiteral("Projekte"), QStringLiteral("Liste/Unter Ordner")));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("a b.txt"));
    EXPECT_EQ(entries[0].size, 5);
    EXPECT_FALSE(entries[0].isFolder());
    // Allows for a time that lost its fraction of a second on the way; a difference of two whole
    // seconds or more fails.
    EXPECT_LT(
        qAbs(entries[0].modified.secsTo(QFileInfo(projekte("Liste/Unter Ordner/a b.txt")).lastModified())),
        2);

    // Listing inside the awkward folder shows that a name taken from a listing can be used as a
    // path again.
    entries = test::await(api.listFolder(QStringLiteral("Projekte"), QStringLiteral("Liste/x#y?z%1;2")));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("c.txt"));

    // The share root: "/api/files/Projekte/".
    entries = test::await(api.listFolder(QStringLiteral("Projekte"), QString()));
    // Looks for one name only, because the shared server's root may also hold files of other
    // tests.
    EXPECT_TRUE(
        std::any_of(entries.begin(), entries.end(), [](const RemoteEntry& e) { return e.name == "Liste"; }));
}

TEST_F(ServerAccess, DownloadReplacesTheDestination) {
    writeFile(projekte(QStringLiteral("laden.txt")), "neuer Inhalt");
    const QString to = scratch_.filePath(QStringLiteral("ziel.txt"));
    // Longer than the new content on purpose: overwriting in place without truncating would leave
    // the old tail behind.
    writeFile(to, "alter, viel längerer Inhalt, der ganz verschwinden muss");
    KestruneAPI api(account());
    test::await(api.download(QStringLiteral("Projekte"), QStringLiteral("laden.txt"), to));
    EXPECT_EQ(readFile(to), QByteArray("neuer Inhalt"));
    EXPECT_EQ(leftovers({QStringLiteral("ziel.txt")}), QStringList());
}

TEST_F(ServerAccess, FailedDownloadLeavesNothing) {
    // 262144 bytes, so the cuts after 100000 and after 10 bytes both fall inside the body.
    QByteArray big(256 * 1024, 'k');
    writeFile(projekte(QStringLiteral("gross.bin")), big);
    KestruneAPI api(account());
    const QString to = scratch_.filePath(QStringLiteral("gross.bin"));
    const QString kept = scratch_.filePath(QStringLiteral("bleibt.bin"));
    // Stands for a file the user already has; no failed download may change it.
    writeFile(kept, "vorher");

    const struct {
        const char* what;
        QJsonObject fault;
        QString path;
        QString destination;
        std::optional<APIError> error;  // nothing: a transport error
    } cases[] = {
        {"dropped mid-body",
         {{"path", "/api/files/Projekte/gross.bin"}, {"dropAfterBytes", 100000}},
         QStringLiteral("gross.bin"),
         to,
         std::nullopt},
        {"dropped onto an existing file",
         {{"path", "/api/files/Projekte/gross.bin"}, {"dropAfterBytes", 10}},
         QStringLiteral("gross.bin"),
         kept,
         std::nullopt},
        {"missing on the server", {}, QStringLiteral("gibt-es-nicht.bin"), to, APIError::notFound},
        {"locked",
         {{"path", "/api/files/Projekte/gross.bin"}, {"status", 423}},
         QStringLiteral("gross.bin"),
         kept,
         APIError::locked},
    };
    // Through the shared session, and on a connection of its own (as large files go).
    for (const bool direct : {false, true}) {
        TransferLimits limits;
        // A threshold of 0 lets any known size qualify for a connection of its own; the other
        // round keeps the default.
        limits.directDownloadFrom = direct ? 0 : limits.directDownloadFrom;
        api.setLimits(limits);
        for (const auto& c : cases) {
            const QByteArray what = QByteArray(c.what) + (direct ? " (own connection)" : "");
            if (c.fault.isEmpty()) {
                // A case without a rule must not inherit the one from the case before.
                server_->clearFaults();
            } else {
                fault(c.fault);
            }
            const auto error =
                errorOf(api.download(QStringLiteral("Projekte"), c.path, c.destination,
                                     direct ? std::optional<qint64>(big.size()) : std::nullopt));
            // Passing the size goes with the threshold of 0 in the direct round; the shared round
            // passes no size. The ASSERT guards the dereferences below.
            ASSERT_TRUE(error) << what.constData();
            if (c.error) {
                EXPECT_EQ(apiErrorOf(*error), c.error)
                    << what.constData() << ": " << qPrintable(error->description());
            } else {
                EXPECT_TRUE(error->inDomain(ErrorDomain::kNetwork))
                    << what.constData() << ": " << qPrintable(error->domainName());
            }
            // Checked after every case, so a file left behind is reported with the case that made
            // it and cannot disturb a later one.
            EXPECT_FALSE(QFile::exists(to)) << what.constData();
            EXPECT_EQ(readFile(kept), QByteArray("vorher")) << what.constData();
            EXPECT_EQ(leftovers({QStringLiteral("bleibt.bin")}), QStringList()) << what.constData();
        }
    }
    // Back to the default limits for the last download.
    api.setLimits(TransferLimits());

    // A destination folder that does not exist is a file error before any traffic.
    const auto error = errorOf(api.download(QStringLiteral("Projekte"), QStringLiteral("gross.bin"),
                                            scratch_.filePath(QStringLiteral("fehlt/x.bin"))));
    ASSERT_TRUE(error);
    // The folder "fehlt" was never created, so the failure comes from the local file system and
    // not from the network or the server.
    EXPECT_TRUE(error->inDomain(ErrorDomain::kPosix)) << qPrintable(error->domainName());
}

TEST_F(ServerAccess, DownloadReportsItsBytesAsTheyLandAndRangesAreExact) {
    QByteArray big(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i) {
        // i * 13 repeats every 256 bytes, and i / 1024 shifts the pattern by one for each KiB:
        // byte 0 is 0, while byte 1024 is 1. A block written at the wrong KiB therefore shows up,
        // unless it is off by a multiple of 256 KiB.
        big[i] = char(i * 13 + i / 1024);
    }
    writeFile(projekte(QStringLiteral("gross.bin")), big);
    KestruneAPI api(account());
    struct Step {
        QString file;
        qint64 bytes;
        bool ranges;
        QByteArray onDisk;  // what a reader of the file finds at that moment
    };
    std::vector<Step> steps;
    // Reads the file inside the callback, because only then can it be told whether the reported
    // bytes are already there; after the download the temporary file is gone.
    api.setDownloadProgress([&](const QString& file, qint64 bytes, bool ranges) {
        steps.push_back({file, bytes, ranges, readFile(file)});
    });
    const QString to = scratch_.filePath(QStringLiteral("gross.bin"));
    // Through the shared session, and on a connection of its own (as large files go).
    for (const bool direct : {false, true}) {
        TransferLimits limits;
        limits.directDownloadFrom = direct ? 0 : limits.directDownloadFrom;
        api.setLimits(limits);
        // The callback stays registered for both rounds, so the steps of the first must go before
        // the second starts.
        steps.clear();
        test::await(api.download(QStringLiteral("Projekte"), QStringLiteral("gross.bin"), to, big.size()));
        EXPECT_EQ(readFile(to), big) << direct;
        ASSERT_FALSE(steps.empty()) << direct;
        qint64 last = 0;
        for (const Step& step : steps) {
            // Same folder as the destination, which lets the finished file be put in place by a
            // rename within one file system.
            EXPECT_EQ(QFileInfo(step.file).absolutePath(), QFileInfo(to).absolutePath());
            EXPECT_NE(step.file, to) << "the temporary file, not the destination";
            EXPECT_TRUE(step.ranges) << direct;
            // Strictly growing from 0: neither an empty report nor a repeated one is allowed.
            EXPECT_GT(step.bytes, last) << direct;
            // The file may already hold more than was reported, but never less. A reader may rely
            // on the first step.bytes bytes.
            EXPECT_TRUE(step.onDisk.startsWith(big.left(step.bytes))) << "reported bytes are in the file";
            last = step.bytes;
        }
        // The last report has to reach the full 1048576 bytes, not stop at the last chunk but one.
        EXPECT_EQ(last, big.size()) << direct;
    }

    const qint64 size = big.size();
    // Offset 1000 and length 10 mean bytes 1000 to 1009.
    EXPECT_EQ(
        test::await(api.downloadRange(QStringLiteral("Projekte"), QStringLiteral("gross.bin"), 1000, 10)),
        big.mid(1000, 10));
    // Starts at 1048571 and asks for 100 bytes, of which only 5 exist; a short result is a
    // success.
    EXPECT_EQ(test::await(
                  api.downloadRange(QStringLiteral("Projekte"), QStringLiteral("gross.bin"), size - 5, 100)),
              big.right(5))
        << "fewer bytes at the end";
    const auto beyond =
        errorOf(api.downloadRange(QStringLiteral("Projekte"), QStringLiteral("gross.bin"), size + 1, 10));
    ASSERT_TRUE(beyond);
    // A start beyond the end is an error, not an empty result, and maps to the general server
    // case.
    EXPECT_EQ(apiErrorOf(*beyond), APIError::server);
}

// A large file goes on a connection of its own: whole and byte for byte, or, when the server hangs up half
// way, as a transport failure that leaves nothing behind on the server.
TEST_F(ServerAccess, ALargeUploadArrivesWholeOrNotAtAll) {
    const QString source = scratch_.filePath(QStringLiteral("gross.bin"));
    // 24 MiB, or 25165824 bytes.
    QByteArray bytes(24 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // The product grows to about 2 * 10^11, which needs more than 32 bits; i is a qsizetype,
        // so on a 64-bit build it does not overflow.
        bytes[i] = char((i * 7919) >> 3);
    }
    writeFile(source, bytes);
    KestruneAPI api(account());
    std::vector<qint64> told;
    test::await(api.upload(QStringLiteral("Projekte"), QStringLiteral("gross.bin"), source, std::nullopt,
                           [&](qint64 sent, qint64 total) {
                               // The total must be the full size in every report, from the first
                               // one on.
                               EXPECT_EQ(total, bytes.size());
                               told.push_back(sent);
                           }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 24 MiB, as EXPECT_EQ would try
    // to.
    EXPECT_TRUE(readFile(projekte(QStringLiteral("gross.bin"))) == bytes);
    ASSERT_FALSE(told.empty());
    // Equal neighbours pass, so a repeated report is allowed here, but the count must not go back.
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), bytes.size());

    // Hangs up after 5242880 of the 25165824 bytes. The rule names the method and a fresh path, so
    // the check below cannot find a file from the first upload.
    fault({{"method", "PUT"}, {"path", "/api/files/Projekte/halb.bin"}, {"dropAfterBytes", 5 << 20}});
    const auto error =
        errorOf(api.upload(QStringLiteral("Projekte"), QStringLiteral("halb.bin"), source, std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->inDomain(ErrorDomain::kNetwork)) << qPrintable(error->description());
    EXPECT_FALSE(QFile::exists(projekte(QStringLiteral("halb.bin"))));
}

// Through the shared session, and on a connection of its own (the way large files go).
TEST_F(ServerAccess, UploadWithAndWithoutDate) {
    for (const bool ownConnection : {false, true}) {
        // Both rounds run the same checks, so a failure message needs this to say which transport
        // it came from.
        SCOPED_TRACE(ownConnection ? "own connection" : "shared session");
        uploadWithAndWithoutDate(ownConnection);
    }
}

// Called twice by the test above. The second call finds the uploaded files of the first under the
// same names, so it also covers replacing an existing file.
void ServerAccess::uploadWithAndWithoutDate(bool ownConnection) {
    const QString source = scratch_.filePath(QStringLiteral("quelle.bin"));
    // The length is given because of the zero byte: taken as a plain C string, the content would
    // end after 11 bytes instead of 23.
    writeFile(source, QByteArray("hoch damit \0 und weiter", 23));
    KestruneAPI api(account());
    if (ownConnection) {
        TransferLimits limits;
        // With a threshold of 0 even these 23 bytes go over a connection of their own.
        limits.directUploadFrom = 0;
        api.setLimits(limits);
    }
    // Made directly on the server's disk, so the uploads find their parent folder.
    QDir().mkpath(projekte(QStringLiteral("Hoch")));

    const QDateTime date(QDate(2021, 6, 15), QTime(8, 45, 30, 250), Qt::UTC);
    test::await(api.upload(QStringLiteral("Projekte"), QStringLiteral("Hoch/mit datum.bin"), source, date));
    EXPECT_EQ(readFile(projekte(QStringLiteral("Hoch/mit datum.bin"))), readFile(source));
    // Compared in whole seconds; the 250 milliseconds of the date are not checked.
    EXPECT_EQ(
        QFileInfo(projekte(QStringLiteral("Hoch/mit datum.bin"))).lastModified().toUTC().toSecsSinceEpoch(),
        date.toSecsSinceEpoch());

    // A minute of slack absorbs small differences between the clock and the file system's times.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    test::await(
        api.upload(QStringLiteral("Projekte"), QStringLiteral("Hoch/ohne datum.bin"), source, std::nullopt));
    EXPECT_EQ(readFile(projekte(QStringLiteral("Hoch/ohne datum.bin"))), readFile(source));
    // Without a date the file must carry a current time, not one from the past such as the 2021
    // date used above.
    EXPECT_GT(QFileInfo(projekte(QStringLiteral("Hoch/ohne datum.bin"))).lastModified(), before);

    // Into the read-only share, and from a file that is not there.
    auto error = errorOf(api.upload(QStringLiteral("Archiv"), QStringLiteral("x.bin"), source, std::nullopt));
    ASSERT_TRUE(error);
    // The read-only share refuses the write, and this answer comes from the server.
    EXPECT_EQ(apiErrorOf(*error), APIError::forbidden) << qPrintable(error->description());
    error = errorOf(api.upload(QStringLiteral("Projekte"), QStringLiteral("y.bin"),
                               scratch_.filePath("fehlt"), std::nullopt));
    ASSERT_TRUE(error);
    // A missing source is a local file error, so it carries the POSIX domain and no API error.
    EXPECT_TRUE(error->inDomain(ErrorDomain::kPosix)) << qPrintable(error->domainName());
}

TEST_F(ServerAccess, FolderMoveAndDelete) {
    KestruneAPI api(account());
    test::await(api.createFolder(QStringLiteral("Projekte"), QStringLiteral("Neu")));
    // The parent comes from the call before; the space checks that the name is encoded for the
    // request and decoded again on the server.
    test::await(api.createFolder(QStringLiteral("Projekte"), QStringLiteral("Neu/Unter Ordner")));
    EXPECT_TRUE(QFileInfo(projekte(QStringLiteral("Neu/Unter Ordner"))).isDir());

    writeFile(projekte(QStringLiteral("Neu/a.txt")), "a");
    writeFile(projekte(QStringLiteral("Neu/b.txt")), "b");
    // Renames within a folder; source gone and content at the new name together show a move and
    // not a copy.
    test::await(
        api.move(QStringLiteral("Projekte"), QStringLiteral("Neu/a.txt"), QStringLiteral("Neu/c d.txt")));
    EXPECT_FALSE(QFile::exists(projekte(QStringLiteral("Neu/a.txt"))));
    EXPECT_EQ(readFile(projekte(QStringLiteral("Neu/c d.txt"))), QByteArray("a"));

    // Never onto an existing target.
    auto error = errorOf(
        api.move(QStringLiteral("Projekte"), QStringLiteral("Neu/c d.txt"), QStringLiteral("Neu/b.txt")));
    ASSERT_TRUE(error);
    EXPECT_EQ(apiErrorOf(*error), APIError::conflict) << qPrintable(error->description());
    // After a refused move both files must be as they were: the target not overwritten, the source
    // not removed.
    EXPECT_EQ(readFile(projekte(QStringLiteral("Neu/b.txt"))), QByteArray("b"));
    EXPECT_EQ(readFile(projekte(QStringLiteral("Neu/c d.txt"))), QByteArray("a"));

    test::await(api.remove(QStringLiteral("Projekte"), QStringLiteral("Neu/b.txt")));
    EXPECT_FALSE(QFile::exists(projekte(QStringLiteral("Neu/b.txt"))));
    // Already gone: still a success.
    EXPECT_NO_THROW(test::await(api.remove(QStringLiteral("Projekte"), QStringLiteral("Neu/b.txt"))));

    // Locks are named by share and plain path, without URL encoding. SetUp clears the list before
    // the next test.
    server_->setLocks({QStringLiteral("Projekte/Neu/c d.txt")});
    error = errorOf(api.remove(QStringLiteral("Projekte"), QStringLiteral("Neu/c d.txt")));
    ASSERT_TRUE(error);
    EXPECT_EQ(apiErrorOf(*error), APIError::locked) << qPrintable(error->description());
    // A refused removal must leave the file in place.
    EXPECT_TRUE(QFile::exists(projekte(QStringLiteral("Neu/c d.txt"))));
}

TEST_F(ServerAccess, GetReturnsTheRawBody) {
    KestruneAPI api(account());
    const QByteArray body = test::await(api.get(QStringLiteral("/api/info")));
    // Decoding the raw bytes must give the same value as info(), which shows that get returns the
    // body unchanged.
    EXPECT_EQ(decodeServerInfo(body), test::await(api.info()));
}

// Uses a server of its own because the tunnel list goes into the configuration before start; the
// fixture's server is already running by then.
TEST(ServerAccessTunnels, ListAndIcon) {
    TestServer server;
    // Sets every field the client reads, plus "zusatz", an extra key that must not make decoding
    // fail.
    const QJsonObject full{{"name", "Terminal Server"},
                           {"host", "rdp01.intern"},
                           {"address", "10.0.0.5"},
                           {"ports", QJsonArray{3389, 443}},
                           {"description", "Terminal"},
                           {"windowsAuth", true},
                           {"url", "rdp://rdp01.intern"},
                           {"domain", "FIRMA"},
                           {"login", "anna@firma"},
                           {"shortcut", "Terminal"},
                           {"shortcutIcon", true},
                           {"icon", "icons/rdp.png"},
                           {"zusatz", 1}};
    // The list is stored under a user name, so the login below has to be "anna" to see it.
    server.config().insert("tunnels",
                           QJsonObject{{"anna", QJsonArray{full, QJsonObject{{"name", "wiki"},
                                                                             {"host", "wiki.intern"},
                                                                             {"ports", QJsonArray{443}}}}}});
    // The icon path in the entry is relative to the server's root folder, so the file goes there.
    // Its 14 bytes are an 8-byte PNG signature and the 6 characters of "-bild-"; the client is
    // expected to pass them on, not to read them as a picture.
    writeFile(server.rootPath() + QStringLiteral("/icons/rdp.png"),
              QByteArray("\x89PNG\r\n\x1a\n-bild-", 14));
    server.start();
    KestruneAPI api({server.url(), QStringLiteral("anna"), QStringLiteral("anna-pw"), {}});

    const QList<TunnelTarget> targets = test::await(api.tunnels());
    ASSERT_EQ(targets.size(), 2);
    // Checks the order of the list as well as each field. The icon's path on the server is not
    // part of the target, only the flag that there is one.
    EXPECT_EQ(targets[0], (TunnelTarget{"Terminal Server",
                                        "rdp01.intern",
                                        "10.0.0.5",
                                        {3389, 443},
                                        "Terminal",
                                        true,
                                        "rdp://rdp01.intern",
                                        "FIRMA",
                                        "anna@firma",
                                        "Terminal",
                                        true}));
    // Keys the entry leaves out must come back as empty members and not fail the list.
    EXPECT_EQ(targets[1], (TunnelTarget{"wiki", "wiki.intern", {}, {443}, {}, {}, {}, {}, {}, {}, {}}));
    // The name holds a space, so the request goes to ".../Terminal%20Server/icon".
    const QByteArray icon = test::await(api.get(ServerPaths::tunnelIcon(targets[0].name)));
    EXPECT_EQ(icon, QByteArray("\x89PNG\r\n\x1a\n-bild-", 14));
}

// The first entry is valid, and the second differs by giving its port as the text "22" instead of
// a number. The client must report a decoding error and neither convert the text nor return the
// good entry alone.
TEST(ServerAccessTunnels, PortAsTextFailsTheWholeList) {
    TestServer server;
    server.config().insert(
        "tunnels",
        QJsonObject{
            {"anna",
             QJsonArray{
                 QJsonObject{{"name", "ok"}, {"host", "ok.intern"}, {"ports", QJsonArray{22}}},
                 QJsonObject{{"name", "kaputt"}, {"host", "k.intern"}, {"ports", QJsonArray{"22"}}}}}});
    server.start();
    KestruneAPI api({server.url(), QStringLiteral("anna"), QStringLiteral("anna-pw"), {}});
    const auto error = errorOf(api.tunnels());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->inDomain(ErrorDomain::kDecoding)) << qPrintable(error->domainName());
}

TEST(ServerAccessProbe, InfoWithoutNameStillDecodes) {
    TestServer server;
    // toObject returns a copy, so the changed object has to be put back with insert before the
    // server starts.
    QJsonObject product = server.config().value("product").toObject();
    product.remove("name");
    server.config().insert("product", product);
    server.start();
    KestruneAPI api({server.url(), QStringLiteral("anna"), QStringLiteral("anna-pw"), {}});
    const ServerInfo info = test::await(api.info());
    // The absent name becomes an empty optional, not an empty string and not a decoding error.
    EXPECT_EQ(info.name, std::nullopt);
}

}  // namespace
}  // namespace kestrune
