// The helper process end to end, inside private namespaces: real hosts file (bound over /etc), real
// loopback aliases, real resolver lookups, the real client.
#include "app/tunnels/HelperClient.h"
#include "helper/HostsFile.h"
#include "helper/Json.h"
#include "helper/Request.h"
#include "helper/State.h"
#include "tests/helper/HelperFixture.h"
#include "tests/support/Await.h"

#include <QDir>
#include <QFile>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

extern char** environ;

namespace kestrune::helper::test {
namespace {

using tunnels::HelperClient;
using Map = QMap<QString, QString>;

class HelperServiceTest : public HelperNamespaceTest {
protected:
    HelperClient client() const {
        // The installed-helper check looks at a file of our own; the socket is the running helper's.
        return HelperClient({QString::fromStdString(helperExecutable()), QString::fromStdString(socket())});
    }

    void apply(const Map& map) { kestrune::test::await(client().callHelper(map)); }

    // The error a call ends in, or nothing when it succeeds.
    std::optional<Error> failureOf(const Map& map) {
        try {
            apply(map);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }

    static Map numbered(int count) {
        Map map;
        for (int i = 0; i < count; ++i) {
            map.insert(QStringLiteral("host%1.internal").arg(i),
                       QStringLiteral("127.77.%1.%2").arg(i / 10).arg(i % 10 + 2));
        }
        return map;
    }
};

TEST_F(HelperServiceTest, AppliedNamesResolveAndAliasesFollowTheMap) {
    startHelper();
    apply({{"srv.internal", "127.77.152.15"}, {"Backup.lan", "127.77.7.9"}, {"nas.lan", "127.77.7.9"}});

    EXPECT_EQ(resolve("srv.internal"), "127.77.152.15");
    EXPECT_EQ(resolve("backup.lan"), "127.77.7.9");  // glibc compares names without case
    EXPECT_EQ(resolve("nas.lan"), "127.77.7.9");
    EXPECT_EQ(loopbackAliases(), (std::vector<std::string>{"127.77.152.15", "127.77.7.9"}));
    EXPECT_EQ(ScratchRoot::read(stateFile()),
              R"({"Backup.lan":{"address":"127.77.7.9","uid":0},"nas.lan":{"address":"127.77.7.9","uid":0},)"
              R"("srv.internal":{"address":"127.77.152.15","uid":0}})");

    // a → X after a → X, b → Y: Y's alias and b's line go, X stays.
    apply({{"srv.internal", "127.77.152.15"}});
    EXPECT_EQ(loopbackAliases(), (std::vector<std::string>{"127.77.152.15"}));
    EXPECT_EQ(resolve("nas.lan"), std::nullopt);

    // The empty map withdraws everything.
    apply({});
    EXPECT_EQ(loopbackAliases(), std::vector<std::string>{});
    EXPECT_EQ(resolve("srv.internal"), std::nullopt);
    EXPECT_EQ(ScratchRoot::read(hostsFile()), "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n");
    EXPECT_EQ(ScratchRoot::read(stateFile()), "{}");
}

TEST_F(HelperServiceTest, FiftyEntriesAreAppliedFiftyOneRefusedWithNothingChanged) {
    startHelper();
    apply(numbered(50));
    EXPECT_EQ(loopbackAliases().size(), 50u);
    EXPECT_EQ(resolve("host49.internal"), "127.77.4.11");
    const std::string hosts = ScratchRoot::read(hostsFile());
    const std::string state = ScratchRoot::read(stateFile());

    struct Case {
        const char* name;
        Map map;
    };
    Map oneBad = numbered(3);
    oneBad.insert(QStringLiteral("my_host"), QStringLiteral("127.77.9.9"));
    const Case cases[] = {
        {"51 entries", numbered(51)},
        {"one invalid host", oneBad},
        {"address outside the range", {{"srv", "127.0.0.1"}}},
        {"three-part address", {{"srv", "127.77.5"}}},
    };
    for (const auto& c : cases) {
        const auto error = failureOf(c.map);
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(error->is(ErrorDomain::kHelper, HelperCode::kRefused)) << c.name;
        EXPECT_EQ(error->description(), QStringLiteral("ungültige Einträge")) << c.name;
        EXPECT_EQ(ScratchRoot::read(hostsFile()), hosts) << c.name;
        EXPECT_EQ(ScratchRoot::read(stateFile()), state) << c.name;
        EXPECT_EQ(loopbackAliases().size(), 50u) << c.name;
    }
}

TEST_F(HelperServiceTest, FailedHostsWriteIsReportedAndKeepsThePreviousState) {
    startHelper();
    apply({{"srv.lan", "127.77.1.2"}});
    const std::string state = ScratchRoot::read(stateFile());
    // The hosts file can be read, but its temporary file cannot be written where a folder stands.
    ::mkdir((hostsFile() + ".kestrune-tmp").c_str(), 0755);

    const auto error = failureOf({{"srv.lan", "127.77.1.2"}, {"nas.lan", "127.77.1.3"}});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::kHelper, HelperCode::kRefused));
    EXPECT_TRUE(error->description().startsWith(QStringLiteral("Die Hosts-Datei"))) << error->what();
    EXPECT_EQ(ScratchRoot::read(stateFile()), state);
    // The alias step ran before the failure and stays, as the state file does not know it.
    EXPECT_EQ(loopbackAliases(), (std::vector<std::string>{"127.77.1.2", "127.77.1.3"}));
}

TEST_F(HelperServiceTest, AnsweringVersionAndRefusingBadRequestsNeverStopsTheService) {
    startHelper();
    struct Case {
        const char* name;
        std::string frame;
        std::string reply;
    };
    const auto framed = [](const std::string& body) {
        const auto n = static_cast<std::uint32_t>(body.size());
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               body;
    };
    const Case cases[] = {
        {"version", framed(R"({"method":"version"})"), R"({"ok":true,"version":"1"})"},
        {"not JSON", framed("\x01\x02 nonsense"), R"({"ok":false,"error":"ungültige Anfrage"})"},
        {"unknown method", framed(R"({"method":"shutdown"})"), R"({"ok":false,"error":"ungültige Anfrage"})"},
        {"non-text value", framed(R"({"method":"apply","map":{"srv":[1]}})"),
         R"({"ok":false,"error":"ungültige Einträge"})"},
        {"announced length over the cap", std::string("\x00\x01\x00\x01", 4) + "{",
         R"({"ok":false,"error":"Anfrage zu groß"})"},
        {"closed half way", std::string("\x00\x00\x00\x20", 4) + "{\"method\"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawFrame(socket(), c.frame), c.reply) << c.name;
    }
    EXPECT_EQ(rawExchange(socket(), R"({"method":"version"})"), R"({"ok":true,"version":"1"})");
}

TEST_F(HelperServiceTest, PeerThatIsNotTheAppIsRefusedAndChangesNothing) {
    startHelper("/bin/true");
    const std::string hosts = ScratchRoot::read(hostsFile());
    const auto error = failureOf({{"srv.lan", "127.77.1.2"}});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::kHelper, HelperCode::kRefused));
    EXPECT_EQ(error->description(), QStringLiteral("Aufrufer nicht zugelassen"));
    EXPECT_EQ(ScratchRoot::read(hostsFile()), hosts);
    EXPECT_TRUE(loopbackAliases().empty());
}

TEST_F(HelperServiceTest, SilentPeerNeitherBlocksOthersNorStaysForever) {
    startHelper({}, 1500);
    const int silent = connectTo(socket());
    ASSERT_GE(silent, 0);

    const auto started = std::chrono::steady_clock::now();
    apply({{"srv.lan", "127.77.1.2"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(resolve("srv.lan"), "127.77.1.2");

    // After its time the silent connection is closed by the helper without a reply.
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
}

TEST_F(HelperServiceTest, ListenHandsOutSocketsOnlyForMappedAddresses) {
    startHelper();
    apply({{"srv.lan", "127.77.1.2"}});
    HelperClient helper = client();

    const int fd = kestrune::test::await(helper.listen(QStringLiteral("127.77.1.2"), 80));
    ASSERT_GE(fd, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), 80);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), (127u << 24) | (77u << 16) | (1u << 8) | 2u);
    int listening = 0;
    length = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    EXPECT_TRUE(listening);

    struct Case {
        const char* name;
        QString address;
        quint16 port;
        QString text;
    };
    const Case cases[] = {
        {"valid but not mapped", QStringLiteral("127.77.1.3"), 80,
         QStringLiteral("Adresse nicht freigegeben")},
        {"outside the range", QStringLiteral("127.0.0.1"), 80, QStringLiteral("ungültige Anfrage")},
        {"any address", QStringLiteral("0.0.0.0"), 80, QStringLiteral("ungültige Anfrage")},
        {"port taken", QStringLiteral("127.77.1.2"), 80,
         QStringLiteral("Adresse wird bereits verwendet (98)")},
    };
    for (const auto& c : cases) {
        try {
            kestrune::test::await(helper.listen(c.address, c.port));
            ADD_FAILURE() << c.name;
        } catch (const Error& error) {
            EXPECT_TRUE(error.is(ErrorDomain::kHelper, HelperCode::kRefused)) << c.name;
            EXPECT_EQ(error.description(), c.text) << c.name;
        }
    }
    ::close(fd);

    apply({});
    EXPECT_THROW(kestrune::test::await(helper.listen(QStringLiteral("127.77.1.2"), 80)), Error);
}

// The peer check tells which program connected, not who runs it: any user can make the genuine app send
// anything. What one user's requests can do to another's is bounded by the entries' owners.
TEST_F(HelperServiceTest, UsersChangeAndListenOnTheirOwnEntriesOnly) {
    startHelper();
    const std::string sock = socket();
    const auto applyAs = [&](uid_t uid, const helper::Mapping& map) {
        return asUser(uid, [&] { return rawRequest(sock, applyBody(map)).body; });
    };
    const auto listenAs = [&](uid_t uid, const std::string& address) {
        return asUser(uid, [&] {
            const RawReply reply = rawRequest(sock, listenBody(address, 80));
            return reply.body + (reply.passedFd ? " +fd" : "");
        });
    };
    const std::string ok = R"({"ok":true})";
    ASSERT_EQ(applyAs(kVictim, {{"intranet.firma.local", "127.77.1.2"}}), ok);

    const struct {
        const char* name;
        helper::Mapping map;
        const char* refusal;
    } refused[] = {
        {"a public name", {{"www.example.com", "127.77.2.2"}}, "Name nicht freigegeben: www.example.com"},
        {"another public name",
         {{"evil.lan", "127.77.2.2"}, {"security.debian.org", "127.77.2.3"}},
         "Name nicht freigegeben: security.debian.org"},
        {"a single label", {{"wpad", "127.77.2.2"}}, "Name ohne Domäne nicht erlaubt: wpad"},
        {"a name of the hosts file",
         {{"files.corp", "127.77.2.2"}},
         "Name steht schon in der Hosts-Datei: files.corp"},
        {"the victim's name",
         {{"Intranet.Firma.Local", "127.77.2.2"}},
         "Name oder Adresse gehört einem anderen Benutzer: Intranet.Firma.Local"},
        {"the victim's address",
         {{"evil.lan", "127.77.1.2"}},
         "Name oder Adresse gehört einem anderen Benutzer: evil.lan"},
    };
    ScratchRoot::write(hostsFile(), ScratchRoot::read(hostsFile()) + "10.0.0.5 files.corp\n");
    const std::string hosts = ScratchRoot::read(hostsFile());
    for (const auto& c : refused) {
        EXPECT_EQ(applyAs(kAttacker, c.map), refusalReply(c.refusal)) << c.name;
        EXPECT_EQ(ScratchRoot::read(hostsFile()), hosts) << c.name;
    }
    EXPECT_EQ(resolve("intranet.firma.local"), "127.77.1.2");
    EXPECT_EQ(resolve("www.example.com"), std::nullopt);

    // The hosts block holds both users' entries; the attacker's empty map takes back hers only.
    ASSERT_EQ(applyAs(kAttacker, {{"evil.lan", "127.77.2.2"}}), ok);
    EXPECT_EQ(resolve("evil.lan"), "127.77.2.2");
    EXPECT_EQ(resolve("intranet.firma.local"), "127.77.1.2");
    EXPECT_EQ(listenAs(kAttacker, "127.77.1.2"), refusalReply("Adresse nicht freigegeben"));
    EXPECT_EQ(listenAs(kAttacker, "127.77.2.2"), ok + " +fd");
    EXPECT_EQ(listenAs(kVictim, "127.77.1.2"), ok + " +fd");
    ASSERT_EQ(applyAs(kAttacker, {}), ok);
    EXPECT_EQ(resolve("evil.lan"), std::nullopt);
    EXPECT_EQ(resolve("intranet.firma.local"), "127.77.1.2");
    EXPECT_EQ(loopbackAliases(), std::vector<std::string>{"127.77.1.2"});
    EXPECT_EQ(ScratchRoot::read(stateFile()),
              R"({"intranet.firma.local":{"address":"127.77.1.2","uid":4001}})");

    // The app shows the refusal as the helper wrote it.
    const auto error = failureOf({{"wpad", "127.77.3.3"}});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::kHelper, HelperCode::kRefused));
    EXPECT_EQ(error->description(), QStringLiteral("Name ohne Domäne nicht erlaubt: wpad"));

    // Where logind keeps track, a user without a login session may withdraw, nothing more.
    QDir(scratch_->path()).mkpath(QStringLiteral("run/systemd/seats"));
    QDir(scratch_->path()).mkpath(QStringLiteral("run/systemd/users"));
    ScratchRoot::write(scratch_->file("run/systemd/users/4001"), "NAME=victim\nSTATE=active\n");
    const std::string noSession = refusalReply("Keine angemeldete Sitzung des Benutzers");
    EXPECT_EQ(applyAs(kAttacker, {{"evil.lan", "127.77.2.2"}}), noSession);
    EXPECT_EQ(listenAs(kAttacker, "127.77.2.2"), noSession);
    EXPECT_EQ(applyAs(kAttacker, {}), ok);
    EXPECT_EQ(applyAs(kVictim, {{"intranet.firma.local", "127.77.1.2"}, {"wiki.firma.local", "127.77.1.3"}}),
              ok);
}

// A state file of a helper that recorded no owners may hold anybody's names, public ones included: the start
// takes them back instead of bringing them back.
TEST_F(HelperServiceTest, EntriesWithoutAnOwnerAreTakenBackAtStart) {
    ScratchRoot::write(hostsFile(), helper::rewriteHostsText(ScratchRoot::read(hostsFile()),
                                                             {{"www.example.com", "127.77.9.9"}}));
    QDir(scratch_->path()).mkpath(QStringLiteral("var/lib/kestrune"));
    ScratchRoot::write(stateFile(), R"({"www.example.com":"127.77.9.9"})");
    runProgram({"ip", "addr", "add", "127.77.9.9/32", "dev", "lo"});
    ASSERT_EQ(resolve("www.example.com"), "127.77.9.9");

    startHelper();
    EXPECT_EQ(rawExchange(socket(), R"({"method":"version"})"), R"({"ok":true,"version":"1"})");
    EXPECT_EQ(resolve("www.example.com"), std::nullopt);
    EXPECT_EQ(loopbackAliases(), std::vector<std::string>{});
    EXPECT_EQ(ScratchRoot::read(stateFile()), "{}");
}

// When `ip` fails the apply fails: the reply says so, and the state still names the old aliases, so a later
// apply takes them off.
TEST_F(HelperServiceTest, FailingIpFailsTheApplyAndKeepsTheState) {
    startHelper();
    apply({{"srv.lan", "127.77.1.2"}});
    const std::string hosts = ScratchRoot::read(hostsFile());
    const std::string state = ScratchRoot::read(stateFile());

    // Without CAP_NET_ADMIN every change of lo fails ("Operation not permitted").
    startHelper({}, 5000, {"setpriv", "--bounding-set=-net_admin", "--"});
    const auto error = failureOf({{"nas.lan", "127.77.1.3"}});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::kHelper, HelperCode::kRefused));
    EXPECT_EQ(error->description(),
              QStringLiteral("Die Loopback-Adressen können nicht geändert werden (ip: Status 1)"));
    EXPECT_EQ(ScratchRoot::read(stateFile()), state);
    EXPECT_EQ(ScratchRoot::read(hostsFile()), hosts);
    EXPECT_EQ(loopbackAliases(), std::vector<std::string>{"127.77.1.2"});

    startHelper();
    apply({{"nas.lan", "127.77.1.3"}});
    EXPECT_EQ(loopbackAliases(), std::vector<std::string>{"127.77.1.3"});
    EXPECT_EQ(resolve("srv.lan"), std::nullopt);
}

// One user holding many connections open gets a few served at a time and the rest refused at once, so another
// user's request is answered while hers are still open (before, it waited behind them in the backlog).
TEST_F(HelperServiceTest, OneUsersConnectionsLeaveRoomForAnother) {
    startHelper({}, 60000);  // the attacker's silent connections would otherwise be dropped before long
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::string sock = socket();
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        if (!becomeUser(kAttacker)) {
            ::_exit(2);
        }
        std::vector<int> held;
        for (int i = 0; i < 40; ++i) {
            held.push_back(connectTo(sock));
        }
        char byte = 'r';
        [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
        [[maybe_unused]] auto r = ::read(done[0], &byte, 1);
        // Report how many connections are still open and silent, and how many were refused.
        int open = 0;
        int refused = 0;
        for (const int fd : held) {
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            open += n < 0 && errno == EAGAIN ? 1 : 0;
            refused += n > 4 && std::string(buffer + 4, static_cast<std::size_t>(n - 4)) ==
                                    refusalReply("Zu viele gleichzeitige Anfragen")
                           ? 1
                           : 0;
        }
        const char counts[2] = {static_cast<char>(open), static_cast<char>(refused)};
        w = ::write(ready[1], counts, 2);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    EXPECT_EQ(rawExchange(socket(), R"({"method":"version"})"), R"({"ok":true,"version":"1"})");

    ASSERT_EQ(::write(done[1], "d", 1), 1);
    char counts[2] = {};
    ASSERT_EQ(::read(ready[0], counts, 2), 2);
    EXPECT_EQ(counts[0], 4) << "connections of the attacker still held";
    EXPECT_EQ(counts[1], 36) << "connections of the attacker refused";
    int status = 0;
    ::waitpid(attacker, &status, 0);
    for (const int fd : {ready[0], ready[1], done[0], done[1]}) {
        ::close(fd);
    }
}

TEST_F(HelperServiceTest, StartUpReappliesTheSavedMapBeforeServing) {
    startHelper();
    apply({{"srv.lan", "127.77.1.2"}});
    killHelper();
    // As after a reboot: the aliases are gone and the hosts block was lost.
    runProgram({"ip", "addr", "del", "127.77.1.2/32", "dev", "lo"});
    ScratchRoot::write(hostsFile(), "127.0.0.1 localhost\n");

    startHelper();
    // The version reply comes only once the helper serves; the re-apply is done by then.
    EXPECT_EQ(rawExchange(socket(), R"({"method":"version"})"), R"({"ok":true,"version":"1"})");
    EXPECT_EQ(loopbackAliases(), std::vector<std::string>{"127.77.1.2"});
    EXPECT_EQ(resolve("srv.lan"), "127.77.1.2");
}

TEST_F(HelperServiceTest, SocketActivationPassesTheListeningSocket) {
    const std::string activated = scratch_->file("activated.sock");
    std::vector<std::string> argv = {"systemd-socket-activate", "-l",     activated,        "--",
                                     helperExecutable(),        "--root", scratch_->root(), "--client",
                                     selfExecutable()};
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    helperPid_ = pid;  // systemd-socket-activate execs the helper in place, so this is the helper's pid later
    for (int i = 0; i < 500 && ::access(activated.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HelperClient helper({QString::fromStdString(helperExecutable()), QString::fromStdString(activated)});
    kestrune::test::await(helper.callHelper({{"srv.lan", "127.77.3.4"}}));
    EXPECT_EQ(resolve("srv.lan"), "127.77.3.4");
}

// The package's removal: everything the helper put on the system goes, also when the state file that
// names the aliases was lost or damaged, and also addresses of the range that it no longer names.
TEST_F(HelperServiceTest, WithdrawAllTakesBackTheBlockEveryTunnelAddressAndTheMap) {
    const std::string before = ScratchRoot::read(hostsFile());
    for (const bool damagedState : {false, true}) {
        SCOPED_TRACE(damagedState ? "damaged state file" : "intact state file");
        startHelper();
        apply({{"srv.internal", "127.77.1.2"}, {"nas.lan", "127.77.7.9"}});
        killHelper();
        runProgram({"ip", "addr", "add", "127.77.200.1/32", "dev", "lo"});
        if (damagedState) {
            ScratchRoot::write(stateFile(), "{\"srv.intern\":");
        }

        const ToolResult result =
            runProgram({helperExecutable(), "--withdraw-all", "--root", scratch_->root()});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(loopbackAliases(), std::vector<std::string>{});
        EXPECT_EQ(resolve("srv.internal"), std::nullopt);
        EXPECT_EQ(ScratchRoot::read(hostsFile()), before);
        EXPECT_EQ(ScratchRoot::read(stateFile()), "{}");
        EXPECT_NE(runProgram({"ip", "-4", "-o", "addr", "show", "dev", "lo"}).output.find("127.0.0.1/8"),
                  std::string::npos);
    }
    // Nothing applied: withdrawing again changes nothing and succeeds.
    EXPECT_EQ(runProgram({helperExecutable(), "--withdraw-all", "--root", scratch_->root()}).status, 0);
    EXPECT_EQ(ScratchRoot::read(hostsFile()), before);
}

TEST_F(HelperServiceTest, BoundHostsFileIsRewrittenInPlace) {
    // Containers bind a file over /etc/hosts; renaming over it fails with EBUSY.
    const std::string outside = scratch_->file("outside-hosts");
    ScratchRoot::write(outside, "127.0.0.1 localhost\n# a long comment that makes the old text longer\n");
    // Bound where the helper writes and where the resolver reads (the /etc bind does not see later mounts).
    ASSERT_EQ(::mount(outside.c_str(), hostsFile().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(outside.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    startHelper();
    apply({{"srv.lan", "127.77.1.2"}});
    EXPECT_EQ(resolve("srv.lan"), "127.77.1.2");
    apply({});
    EXPECT_EQ(ScratchRoot::read(outside),
              "127.0.0.1 localhost\n# a long comment that makes the old text longer\n");
    EXPECT_NE(::access((hostsFile() + ".kestrune-tmp").c_str(), F_OK), 0);
    killHelper();
    ::umount2("/etc/hosts", MNT_DETACH);
    ::umount2(hostsFile().c_str(), MNT_DETACH);
}

TEST_F(HelperServiceTest, KilledMidApplyLeavesTheOldOrTheNewCompleteHostsFile) {
    // A long hosts file makes the write a real window for the kill to land in.
    std::string base = "127.0.0.1 localhost\n";
    for (int i = 0; i < 4000; ++i) {
        base += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " pc" +
                std::to_string(i) + ".lan\n";
    }
    ScratchRoot::write(hostsFile(), base);
    const helper::Mapping first{{"alpha.lan", "127.77.1.2"}, {"beta.lan", "127.77.1.3"}};
    const helper::Mapping second{{"gamma.lan", "127.77.2.2"}};
    const auto stateOf = [](const helper::Mapping& map) {
        helper::State state;
        for (const auto& [host, address] : map) {
            state.emplace(host, helper::Entry{address, 0});
        }
        return helper::encodeState(state);
    };
    const std::string firstText = helper::rewriteHostsText(base, first);
    const std::string secondText = helper::rewriteHostsText(base, second);
    const auto body = [](const helper::Mapping& map) {
        std::string text = R"({"method":"apply","map":{)";
        bool comma = false;
        for (const auto& [host, address] : map) {
            text += (comma ? "," : "") + std::string("\"") + host + "\":\"" + address + "\"";
            comma = true;
        }
        return text + "}}";
    };

    startHelper();
    ASSERT_EQ(rawExchange(socket(), body(first)), R"({"ok":true})");
    // One undisturbed apply tells how long an apply takes here; kills are spread over twice that.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(rawExchange(socket(), body(first)), R"({"ok":true})");
    const auto applyTime =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    std::mt19937 random(20261216);
    std::uniform_int_distribution<long> delay(0, std::max<long>(2 * applyTime.count(), 1000));
    int seenNew = 0;
    for (int round = 0; round < 200; ++round) {
        const helper::Mapping& wanted = round % 2 == 0 ? second : first;
        const int fd = connectTo(socket());
        ASSERT_GE(fd, 0);
        const std::string request = body(wanted);
        const auto n = static_cast<std::uint32_t>(request.size());
        const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                              static_cast<char>(n >> 8), static_cast<char>(n)} +
                                  request;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        killHelper(SIGKILL);
        ::close(fd);

        const std::string now = ScratchRoot::read(hostsFile());
        ASSERT_TRUE(now == firstText || now == secondText)
            << "round " << round << ": " << now.size() << " bytes";
        seenNew += now == (round % 2 == 0 ? secondText : firstText) ? 1 : 0;
        const auto state = ScratchRoot::read(stateFile());
        ASSERT_TRUE(state == stateOf(first) || state == stateOf(second))
            << "round " << round << ": " << state;

        startHelper();  // re-applies the saved map; the next round may kill that too
    }
    // Both outcomes happened, so the kills did land before and after the replacement.
    EXPECT_GT(seenNew, 0);
    EXPECT_LT(seenNew, 200);
}

}  // namespace
}  // namespace kestrune::helper::test
