// The app's side of the helper conversation against peers that misbehave in the ways a real helper can:
// refusing without a text, answering garbage, hanging up, hanging, or not being root at all.
#include "access/APIError.h"
#include "app/tunnels/HelperClient.h"
#include "tests/helper/ScratchRoot.h"
#include "tests/support/Await.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrune::tunnels {
namespace {

using helper::test::ScratchRoot;

// Returns a listening socket that the caller has to close, or -1. bind fails if the path already
// exists, so tests unlink a previous socket first.
int listenOn(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated. A path longer than that is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one framed request (or what arrives within a short while) from fd.
std::string readRequest(int fd) {
    std::string received;
    char buffer[4096];
    pollfd waiter{fd, POLLIN, 0};
    // The 500 ms apply to each wait for more data, not to the whole request. Silence, a hang-up or
    // an error ends the loop, and whatever has arrived until then is returned, possibly nothing.
    while (::poll(&waiter, 1, 500) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        if (received.size() >= 4) {
            // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which
            // would spoil the length.
            const auto b = [&](int k) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(received[k]));
            };
            // The first four bytes are the body length, highest byte first. The request
            // {"map":{},"method":"apply"} has 27 bytes, so its header is 00 00 00 1b and reading
            // stops at 31 bytes, without waiting for another 500 ms.
            if (received.size() >= 4 + ((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3))) {
                break;
            }
        }
    }
    return received;
}

// A stand-in helper that serves one connection with a fixed reply (sent verbatim) after reading the request.
class OneShotPeer {
public:
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept hasn't been reached yet. Reply and hold are captured by
    // value because the thread outlives the parameters.
    OneShotPeer(std::string path, std::string reply, std::chrono::milliseconds hold = {})
        : fd_(listenOn(path)), thread_([this, reply, hold] {
              const int connection = ::accept(fd_, nullptr, nullptr);
              if (connection < 0) {
                  return;
              }
              // Stored before the reply goes out, so a test whose call has ended with that reply
              // finds the request complete.
              request_ = readRequest(connection);
              // After a long hold the client may have hung up already; MSG_NOSIGNAL makes the send
              // below fail quietly instead of ending the test process with SIGPIPE.
              std::this_thread::sleep_for(hold);
              ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
              ::close(connection);
          }) {}
    ~OneShotPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown before this wakes a thread still waiting in accept when no client came. The
        // descriptor is closed only after the join, because the thread uses it until then. With a
        // hold, the join waits for the rest of it.
        thread_.join();
        ::close(fd_);
    }
    // The request body as received (after the 4-byte length).
    std::string request() const { return request_.size() >= 4 ? request_.substr(4) : ""; }

private:
    int fd_;
    std::string request_;
    // Declared last, so fd_ and request_ exist before the thread that uses them starts.
    std::thread thread_;
};

std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // The braces build the string from single characters, so zero bytes in the header are kept.
    // For {"ok":true}, 11 bytes long, the result is 00 00 00 0b plus the body, 15 bytes in all.
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           body;
}

class HelperClientTest : public ::testing::Test {
protected:
    // Builds a new client each time, from paths inside the scratch folder. The long default
    // time-out keeps it from deciding tests that are about something else.
    HelperClient client(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return HelperClient({scratch_.path() + QStringLiteral("/helper"), QString::fromStdString(socket())},
                            timeout);
    }
    std::string socket() const { return scratch_.file("helper.sock"); }

    ScratchRoot scratch_;
};

TEST_F(HelperClientTest, HelperCountsAsInstalledExactlyWhenItsFileExists) {
    EXPECT_TRUE(client().helperMissing());
    // An empty file is enough: existence counts, not content.
    ScratchRoot::write(scratch_.file("helper"), "");
    EXPECT_FALSE(client().helperMissing());
}

TEST_F(HelperClientTest, RepliesBecomeSuccessOrTheHelperError) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<QString> description;  // nothing: success
        ErrorDomain domain;
        // Zero means that the code isn't compared, only the domain and the text.
        qint64 code;
    };
    const QString invalid = makeError(APIError::invalidResponse).description();
    // The oversized reply is a bare header announcing 0x7f000000 bytes, so it has to be refused by
    // its length alone; its explicit size of 4 keeps the zero bytes in the string. The cut-short
    // reply has the header and 4 of the 11 promised bytes, and must end like a connection closed
    // without any reply.
    const Case cases[] = {
        {"success", framed(R"({"ok":true})"), std::nullopt, ErrorDomain::kInternal, 0},
        {"refusal with text", framed(R"({"ok":false,"error":"ungültige Einträge"})"),
         QStringLiteral("ungültige Einträge"), ErrorDomain::kHelper, 1},
        {"refusal without text", framed(R"({"ok":false})"), QStringLiteral("Fehler"), ErrorDomain::kHelper,
         1},
        {"refusal with empty text", framed(R"({"ok":false,"error":""})"), QStringLiteral("Fehler"),
         ErrorDomain::kHelper, 1},
        {"not JSON", framed("garbage"), invalid, ErrorDomain::kApi, 0},
        {"no ok member", framed(R"({"version":"1"})"), invalid, ErrorDomain::kApi, 0},
        {"reply over the cap", std::string("\x7f\x00\x00\x00", 4), invalid, ErrorDomain::kApi, 0},
        {"hung up without reply", "",
         QStringLiteral("Der Hilfsdienst hat die Verbindung ohne Antwort beendet."), ErrorDomain::kPosix,
         ECONNRESET},
        {"cut-short reply", framed(R"({"ok":true})").substr(0, 8),
         QStringLiteral("Der Hilfsdienst hat die Verbindung ohne Antwort beendet."), ErrorDomain::kPosix,
         ECONNRESET},
    };
    // The socket file stays behind when a peer is gone and bind refuses an existing path, so each
    // round removes it first.
    for (const auto& c : cases) {
        ::unlink(socket().c_str());
        OneShotPeer peer(socket(), c.reply);
        try {
            kestrune::test::await(
                client().callHelper({{QStringLiteral("srv"), QStringLiteral("127.77.1.2")}}));
            EXPECT_FALSE(c.description) << c.name << ": succeeded";
        } catch (const Error& error) {
            // Has to stop the test here, because the next line dereferences the description.
            ASSERT_TRUE(c.description) << c.name << ": " << error.what();
            EXPECT_EQ(error.description(), *c.description) << c.name;
            EXPECT_TRUE(error.inDomain(c.domain)) << c.name << ": " << qPrintable(error.domainName());
            if (c.code != 0) {
                EXPECT_EQ(error.code(), c.code) << c.name;
            }
        }
    }
}

// The comparison is byte for byte. Keys come out sorted, so "a" precedes "b" although it was
// inserted second, and "map" precedes "method". An empty map must still be sent as {}, not left
// out.
TEST_F(HelperClientTest, SendsTheWholeMapAndTheEmptyMapAsAnObject) {
    for (const auto& [map, expected] : std::vector<std::pair<QMap<QString, QString>, std::string>>{
             {{}, R"({"map":{},"method":"apply"})"},
             {{{QStringLiteral("b"), QStringLiteral("127.77.1.3")},
               {QStringLiteral("a"), QStringLiteral("127.77.1.2")}},
              R"({"map":{"a":"127.77.1.2","b":"127.77.1.3"},"method":"apply"})"}}) {
        ::unlink(socket().c_str());
        std::string received;
        {
            OneShotPeer peer(socket(), framed(R"({"ok":true})"));
            kestrune::test::await(client().callHelper(map));
            // Copied out inside the block, since the peer and its request are gone after it.
            received = peer.request();
        }
        EXPECT_EQ(received, expected);
    }
}

TEST_F(HelperClientTest, UnreachableOrHangingHelperEndsTheCallWithAnError) {
    // Nobody listens.
    try {
        kestrune::test::await(client().callHelper({}));
        ADD_FAILURE() << "succeeded without a helper";
    } catch (const Error& error) {
        // ENOENT because no socket file exists yet; the peer is created further down.
        EXPECT_TRUE(error.is(ErrorDomain::kPosix, ENOENT)) << error.what();
    }

    // A helper that never answers: the call ends at its time-out instead of waiting forever.
    OneShotPeer peer(socket(), framed(R"({"ok":true})"), std::chrono::milliseconds(2000));
    try {
        // 300 ms is well below the 2000 ms the peer holds its reply, so only the time-out can end
        // this call.
        kestrune::test::await(client(std::chrono::milliseconds(300)).callHelper({}));
        ADD_FAILURE() << "succeeded although the helper hung";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(ErrorDomain::kPosix, ETIMEDOUT)) << error.what();
    }
}

TEST_F(HelperClientTest, PeerThatIsNotRootGetsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    // A socket served by an unprivileged process, as if a user had put one in the helper's place.
    const std::string folder = scratch_.file("open");
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);
    ::chmod(scratch_.root().c_str(), 0711);
    // The child's user has to be able to create the socket here. mkdir's mode is reduced by the
    // umask, hence the chmod after it, and 0711 on the scratch root lets other users pass through
    // without listing it.
    const std::string path = folder + "/helper.sock";
    // Carries two bytes from the child: first 'r' or 'x' for listening or not, then 'y' or 'n' for
    // whether the client sent anything.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first; once the user id is given up, the process may no longer
        // change its group. The child leaves through _exit, so that the test program's exit
        // handlers don't run a second time.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = listenOn(path);
        char ready = fd >= 0 ? 'r' : 'x';
        [[maybe_unused]] auto w = ::write(report[1], &ready, 1);
        const int connection = ::accept(fd, nullptr, nullptr);
        char buffer[256];
        pollfd waiter{connection, POLLIN, 0};
        // Report how many bytes the client sent before it gave up on us.
        const ssize_t n = ::poll(&waiter, 1, 2000) > 0 ? ::recv(connection, buffer, sizeof buffer, 0) : 0;
        // Both a wait without data and a connection closed by the client give 'n', as recv then
        // returns 0.
        const char count = static_cast<char>(n > 0 ? 'y' : 'n');
        w = ::write(report[1], &count, 1);
        ::_exit(0);
    }
    char ready = 0;
    // Blocks until the child is listening; connecting earlier could fail for lack of a socket and
    // not because of the peer's user.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');

    HelperClient helper({scratch_.path() + QStringLiteral("/helper"), QString::fromStdString(path)});
    try {
        kestrune::test::await(helper.callHelper({{QStringLiteral("srv"), QStringLiteral("127.77.1.2")}}));
        ADD_FAILURE() << "succeeded against a user's socket";
    } catch (const Error& error) {
        // The connection itself succeeds, so the error has to come from the client's check of who
        // is at the other end.
        EXPECT_TRUE(error.is(ErrorDomain::kPosix, EPERM)) << error.what();
    }
    char sent = 0;
    // The child answers at the latest about 2 s after accepting, or sooner once the client has
    // hung up.
    EXPECT_EQ(::read(report[0], &sent, 1), 1);
    EXPECT_EQ(sent, 'n') << "the map went to a process that is not root";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ::close(report[1]);
}

}  // namespace
}  // namespace kestrune::tunnels
