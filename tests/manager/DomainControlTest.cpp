#include "base/Error.h"
#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/fileprovider/protocol/DomainControlServer.h"
#include "platform/fileprovider/protocol/SyncWatch.h"
#include "tests/support/Await.h"
#include "tests/support/RunUntil.h"

#include <QCoroLocalSocket>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kestrune::fp {
namespace {

using namespace std::chrono_literals;

// Sends bytes as they are and collects everything the server answers until it closes or goes quiet.
QCoro::Task<QByteArray> exchange(QString path, QByteArray bytes, int expectedLines) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.state() != QLocalSocket::ConnectedState) {
        co_return QByteArray("connect failed");
    }
    socket.write(bytes);
    QByteArray answer;
    while (answer.count('\n') < expectedLines && socket.state() == QLocalSocket::ConnectedState) {
        const bool ready = co_await qCoro(socket).waitForReadyRead(3000);
        if (!ready) {
            break;
        }
        answer += socket.readAll();
    }
    answer += socket.readAll();
    co_return answer;
}

class DomainControlTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString socketPath() const { return dir.filePath(QStringLiteral("run/kestrune/d.sock")); }
};

TEST(DomainControlProtocolTest, ParsesOnlyTheKnownOperations) {
    const std::pair<const char*, std::optional<DomainControlOp>> cases[] = {
        {R"({"op":"signalWorkingSet"})", DomainControlOp::SignalWorkingSet},
        {R"({"op":"signalErrorResolved","extra":1})", DomainControlOp::SignalErrorResolved},
        {R"( {"op":"status"} )", DomainControlOp::Status},
        {R"({"op":"stop"})", DomainControlOp::Stop},
        {R"({"op":"watch"})", DomainControlOp::Watch},
        {R"({"op":"configure","settings":{}})", DomainControlOp::Configure},
        {R"({"op":"Stop"})", std::nullopt},
        {R"({"op":1})", std::nullopt},
        {R"({"op":["stop"]})", std::nullopt},
        {R"(["stop"])", std::nullopt},
        {R"({"op":"stop")", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& [line, op] : cases) {
        EXPECT_EQ(parseDomainControlRequest(QByteArray(line)), op) << line;
    }
    const QByteArray padded = R"({"op":"stop","pad":")" + QByteArray(kMaxDomainControlLine, 'x') + R"("})";
    EXPECT_EQ(parseDomainControlRequest(padded), std::nullopt);
    for (const DomainControlOp op :
         {DomainControlOp::SignalWorkingSet, DomainControlOp::SignalErrorResolved, DomainControlOp::Status,
          DomainControlOp::Stop, DomainControlOp::Watch, DomainControlOp::Configure}) {
        EXPECT_EQ(parseDomainControlRequest(domainControlRequest(op).trimmed()), op);
    }
}

TEST_F(DomainControlTest, EachRequestReachesItsSignalAndIsAnswered) {
    DomainControlServer server(socketPath());
    server.setMountState(true, QStringLiteral("/home/u/Firma AG"));
    server.listen();
    QSignalSpy workingSet(&server, &DomainControlServer::workingSetSignalled);
    QSignalSpy resolved(&server, &DomainControlServer::errorResolved);
    QSignalSpy stop(&server, &DomainControlServer::stopRequested);

    const QJsonObject status =
        kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status));
    EXPECT_EQ(status.value(QLatin1String("mounted")).toBool(), true);
    EXPECT_EQ(status.value(QLatin1String("mount")).toString(), QStringLiteral("/home/u/Firma AG"));

    kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::SignalWorkingSet));
    kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::SignalErrorResolved));
    kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Stop));
    EXPECT_EQ(workingSet.count(), 1);
    EXPECT_EQ(resolved.count(), 1);
    EXPECT_EQ(stop.count(), 1);

    // Several requests in one write, a bad one among them: answered in order, the bad one refused.
    const QByteArray replies = kestrune::test::await(exchange(socketPath(),
                                                              R"({"op":"signalWorkingSet"})"
                                                              "\n"
                                                              R"({"op":"rm -rf"})"
                                                              "\n"
                                                              R"({"op":"status"})"
                                                              "\n",
                                                              3));
    const QList<QByteArray> lines = replies.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3) << replies.toStdString();
    EXPECT_EQ(lines[0], R"({"ok":true})");
    EXPECT_TRUE(lines[1].startsWith(R"({"error":)")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(R"("ok":false)"));
    EXPECT_TRUE(lines[2].contains(R"("mounted":true)"));
    EXPECT_EQ(workingSet.count(), 2);
}

// The user's settings reach the drive over the socket as they were sent; settings the drive cannot read are
// refused and change nothing.
TEST_F(DomainControlTest, ConfigureCarriesTheSettingsAndUnreadableOnesAreRefused) {
    DomainControlServer server(socketPath());
    server.listen();
    QList<DriveSettings> received;
    QObject::connect(&server, &DomainControlServer::configured, &server,
                     [&](const DriveSettings& settings) { received << settings; });
    const DriveSettings held{true, 512};
    kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Configure, 5s,
                                                   domainControlSettingsFields(held)));
    EXPECT_EQ(received, QList<DriveSettings>{held});

    const char* const bad[] = {
        R"({"op":"configure"})",
        R"({"op":"configure","settings":[]})",
        R"({"op":"configure","settings":{"uploadsPaused":true}})",
        R"({"op":"configure","settings":{"cacheLimitMb":512}})",
        R"({"op":"configure","settings":{"uploadsPaused":"ja","cacheLimitMb":512}})",
        R"({"op":"configure","settings":{"uploadsPaused":false,"cacheLimitMb":0}})",
        R"({"op":"configure","settings":{"uploadsPaused":false,"cacheLimitMb":-5}})",
        R"({"op":"configure","settings":{"uploadsPaused":false,"cacheLimitMb":1.5}})",
        R"({"op":"configure","settings":{"uploadsPaused":false,"cacheLimitMb":1e30}})",
        R"({"op":"configure","settings":{"uploadsPaused":false,"cacheLimitMb":"512"}})",
    };
    for (const char* request : bad) {
        const QByteArray reply = kestrune::test::await(exchange(socketPath(), QByteArray(request) + '\n', 1));
        EXPECT_TRUE(reply.contains(R"("ok":false)")) << request << " → " << reply.toStdString();
    }
    EXPECT_EQ(received.size(), 1) << "no refused request reached the drive";

    // The same settings as the drive's command line at its start.
    EXPECT_EQ(DriveSettings().arguments(), (QStringList{"--cache-limit-mb", "10240"}));
    EXPECT_EQ(held.arguments(), (QStringList{"--cache-limit-mb", "512", "--uploads-paused"}));
}

// The drive's report of unsent edits crosses the control socket as JSON and is read back whole; anything
// that is not such a report is refused as a whole instead of being read as "nothing owed".
TEST_F(DomainControlTest, SyncReportCrossesTheSocketWholeAndBadReportsAreRefused) {
    const SyncReport report{
        2,
        (qint64(5) << 30) + 7,
        {{QStringLiteral("Film.mp4"), qint64(5) << 30, 1234, true, QString()},
         {QStringLiteral("Bericht.odt"), 7, 0, false, QStringLiteral("Serverfehler (507).")}},
        true,
        {{QStringLiteral("Angebot.odt"), 2048, 1'800'000'000'000}, {QStringLiteral("a.txt"), 0, 1}}};
    DomainControlServer server(socketPath());
    SyncReport current = report;
    server.setSyncSource([&] { return current; });
    server.listen();
    const QJsonObject status =
        kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status));
    ASSERT_TRUE(status.value(QLatin1String("sync")).isObject());
    EXPECT_EQ(SyncReport::fromJson(status.value(QLatin1String("sync")).toObject()), report);
    // A copied-in folder owes thousands of files: the reply is far longer than a request may be, and comes in
    // pieces.
    current = SyncReport();
    for (int i = 0; i < 5000; ++i) {
        current.files << SyncReport::File{QStringLiteral("Ordner/Datei-%1.txt").arg(i), i, 0, false,
                                          QString()};
        current.pendingUploads += 1;
        current.bytesLeft += i;
    }
    const QJsonObject many =
        kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status));
    EXPECT_EQ(SyncReport::fromJson(many.value(QLatin1String("sync")).toObject()), current);
    // Nothing owed: the reply has no "sync" at all, which reads as an empty report.
    current = SyncReport();
    const QJsonObject idle =
        kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status));
    EXPECT_FALSE(idle.contains(QLatin1String("sync")));
    EXPECT_EQ(SyncReport::fromJson(QJsonObject()), SyncReport());

    const char* const bad[] = {
        R"({"pendingUploads":"1"})",
        R"({"pendingUploads":-1})",
        R"({"pendingUploads":1e12})",
        R"({"bytesLeft":1.5})",
        R"({"files":{}})",
        R"({"files":[1]})",
        R"({"files":[{"size":1}]})",
        R"({"files":[{"name":"","size":1}]})",
        R"({"files":[{"name":"a","size":-3}]})",
        R"({"files":[{"name":"a","sent":"viel"}]})",
        R"({"files":[{"name":"a","uploading":"ja"}]})",
        R"({"files":[{"name":"a","lastError":5}]})",
        R"({"uploadsPaused":"ja"})",
        R"({"finished":{}})",
        R"({"finished":[1]})",
        R"({"finished":[{"size":1,"finishedMs":1}]})",
        R"({"finished":[{"name":"a","finishedMs":-1}]})",
    };
    // Held with nothing owed is still something to tell.
    SyncReport paused;
    paused.uploadsPaused = true;
    EXPECT_FALSE(paused.isEmpty());
    EXPECT_EQ(SyncReport::fromJson(paused.toJson()), paused);
    for (const char* text : bad) {
        EXPECT_EQ(SyncReport::fromJson(QJsonDocument::fromJson(text).object()), std::nullopt) << text;
    }
}

// The tray follows a drive's uploads by watching its control socket: the report comes at once, again after
// each change the drive announces, with a running upload's progress without any announcement, and again from
// a drive that was restarted. Other requests are answered meanwhile.
TEST_F(DomainControlTest, AWatcherHearsEveryChangeOfTheReportAndFollowsARestartedDrive) {
    SyncReport current{1, 10, {{QStringLiteral("Bericht.odt"), 10, 0, false, QString()}}};
    auto server = std::make_unique<DomainControlServer>(socketPath());
    server->setSyncSource([&] { return current; });
    server->listen();

    SyncWatch watch(socketPath());
    QList<SyncReport> heard;
    int lost = 0;
    QObject::connect(&watch, &SyncWatch::reported, [&](const SyncReport& report) { heard << report; });
    QObject::connect(&watch, &SyncWatch::lost, [&] { ++lost; });
    kestrune::test::runUntil([&] { return heard.size() == 1; });
    EXPECT_EQ(heard.last(), current);
    EXPECT_TRUE(watch.isWatching());

    // An upload starts: announced by the drive.
    current.files[0].uploading = true;
    server->syncChanged();
    kestrune::test::runUntil([&] { return heard.size() == 2; });
    EXPECT_EQ(heard.last(), current);
    // Its progress is not announced; the watched drive looks by itself.
    current.files[0].sent = 4;
    current.bytesLeft = 6;
    kestrune::test::runUntil([&] { return heard.size() == 3; });
    EXPECT_EQ(heard.last(), current);
    // An announcement that changes nothing sends nothing; a plain status request is still answered.
    server->syncChanged();
    const QJsonObject status =
        kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status));
    EXPECT_EQ(SyncReport::fromJson(status.value(QLatin1String("sync")).toObject()), current);
    // The upload is through: an empty report.
    current = SyncReport();
    server->syncChanged();
    kestrune::test::runUntil([&] { return heard.size() >= 4; });
    EXPECT_EQ(heard.size(), 4);
    EXPECT_EQ(heard.last(), SyncReport());

    // The drive stops and comes back with an edit still owed.
    server.reset();
    kestrune::test::runUntil([&] { return lost == 1; });
    EXPECT_FALSE(watch.isWatching());
    current = SyncReport{1, 3, {{QStringLiteral("neu.txt"), 3, 0, false, QString()}}, {}};
    server = std::make_unique<DomainControlServer>(socketPath());
    server->setSyncSource([&] { return current; });
    server->listen();
    kestrune::test::runUntil([&] { return heard.size() == 5; });
    EXPECT_EQ(heard.last(), current);
    EXPECT_TRUE(watch.isWatching());
}

TEST_F(DomainControlTest, OverlongRequestIsRefusedAndTheConnectionClosed) {
    DomainControlServer server(socketPath());
    server.listen();
    QSignalSpy stop(&server, &DomainControlServer::stopRequested);
    const QByteArray reply = kestrune::test::await(
        exchange(socketPath(), QByteArray(kMaxDomainControlLine + 10, ' ') + R"({"op":"stop"})", 1));
    EXPECT_TRUE(reply.contains(R"("ok":false)")) << reply.toStdString();
    EXPECT_EQ(stop.count(), 0);
}

TEST_F(DomainControlTest, SocketFolderIsPrivateAndStaleSocketsAreReplaced) {
    {
        DomainControlServer first(socketPath());
        first.listen();
        // A second process for the same domain must not take the socket over.
        DomainControlServer second(socketPath());
        EXPECT_THROW(second.listen(), Error);
        EXPECT_NO_THROW(
            kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status)));
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(socketPath()).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A socket file whose process died (nobody listens) is replaced.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath());
    std::memcpy(address.sun_path, path.constData(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ::chmod(QFile::encodeName(QFileInfo(socketPath()).absolutePath()).constData(), 0755);
    DomainControlServer server(socketPath());
    EXPECT_NO_THROW(server.listen());
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(socketPath()).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NO_THROW(kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::Status)));
}

TEST_F(DomainControlTest, AFileInTheSocketsPlaceIsLeftAlone) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(socketPath()).absolutePath()));
    QFile file(socketPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    DomainControlServer server(socketPath());
    EXPECT_THROW(server.listen(), Error);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "data");
}

TEST_F(DomainControlTest, ClientReportsAnUnreachableProcess) {
    try {
        kestrune::test::await(sendDomainControlRequest(socketPath(), DomainControlOp::SignalWorkingSet, 2s));
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(ErrorDomain::kProcess, ProcessCode::kDomainUnreachable)) << error.what();
    }
}

// The child connects as another user (through folders opened up for the test) and tells how it went:
// 0 closed without an answer, 1 answered, 2 could not connect, 3 no answer in time.
int connectAsOtherUser(const QByteArray& path) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        return 4;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 2;
    }
    const char request[] = "{\"op\":\"stop\"}\n";
    if (::write(fd, request, sizeof request - 1) < 0) {
        return 0;  // already closed
    }
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    return got > 0 ? 1 : got == 0 || errno == ECONNRESET ? 0 : 3;
}

TEST_F(DomainControlTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // A folder other users can pass through, so that only the peer check stands in the way.
    QTemporaryDir open(QStringLiteral("/tmp/kestrune-peer-XXXXXX"));
    const QString path = open.filePath(QStringLiteral("kestrune/d.sock"));
    DomainControlServer server(path);
    server.listen();
    ASSERT_EQ(::chmod(QFile::encodeName(open.path()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open.filePath(QStringLiteral("kestrune"))).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);
    QSignalSpy stop(&server, &DomainControlServer::stopRequested);

    const QByteArray socketFile = QFile::encodeName(path);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(connectAsOtherUser(socketFile));
    }
    int status = -1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(stop.count(), 0);
    // The owner is still served.
    EXPECT_NO_THROW(kestrune::test::await(sendDomainControlRequest(path, DomainControlOp::Status)));
}

}  // namespace
}  // namespace kestrune::fp
