// Whether a target is reached directly: the probe, its time limit, the per-target cache, and the one-shot
// flag the probe's callbacks meet in.
#include "app/tunnels/TunnelService.h"
#include "base/OnceFlag.h"
#include "tests/support/Await.h"
#include "tests/support/TestServer.h"
#include "tests/tunnels/TunnelFixture.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

using tunnels::TunnelService;

// Asks TunnelService::isDirect() about real loopback ports and compares the answers with what
// direct() keeps under the target's name. The service reads a manual clock, so the tests decide
// how old a cached answer is, while the probe's own time limit runs in real time. One test makes a
// port that stays silent by filling its listener's queue, then gives it room to show that a late
// connection changes nothing. The last test works without the service: it finishes a OnceFlag
// before or after a coroutine waits on it, from the same or another thread, and checks which value
// arrives and where.
TunnelTarget targetAt(std::optional<QString> address) {
    TunnelTarget target;
    target.name = QStringLiteral("srv");
    target.host = QStringLiteral("srv.firma.local");
    target.address = std::move(address);
    return target;
}

// The service is declared last and so destroyed first, before the helper and the clock whose
// addresses its options were built from.
class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        tunnels::TunnelServiceOptions options = test::tunnelOptions(&helper, &clock, dir);
        // Well below the real waits used later, so the silent-port test sees the limit pass
        // quickly.
        options.probeTimeout = std::chrono::milliseconds(400);
        service = std::make_unique<TunnelService>(options);
    }

    FakeHelper helper;
    ManualClock clock{1'800'000'000.0};
    QTemporaryDir dir;
    std::unique_ptr<TunnelService> service;
};

TEST_F(ReachabilityTest, ATargetWithoutAnAddressIsNeverProbed) {
    // The target does listen: a probe would connect, so the false answers can only come from the
    // missing address.
    Target open(Target::echo());
    open.start();
    // Both forms of "no address" are tried: an empty optional, and one that holds a null QString.
    for (const std::optional<QString>& address :
         {std::optional<QString>(), std::optional<QString>(QString())}) {
        EXPECT_FALSE(await(service->isDirect(targetAt(address), open.port())));
    }
    EXPECT_TRUE(service->direct().empty());
}

TEST_F(ReachabilityTest, OneProbeAnswersForEveryPortOfTheTargetWhileFresh) {
    Target open(Target::echo());
    open.start();
    const quint16 closed = freeLoopbackPort();
    const TunnelTarget target = targetAt(QStringLiteral("127.0.0.1"));
    struct Step {
        const char* what;
        double advance;
        quint16 port;
        bool direct;
    };
    // The advances add up. The first probe is at 0; at 59 its answer still holds, although the
    // port asked for is closed. At 61 it has expired and the closed port is probed. At 91 that new
    // answer is only 30 seconds old, so even the open port counts as not direct.
    const Step steps[] = {
        {"a probe on the open port", 0, open.port(), true},
        {"another port within the minute: the cached answer", 59, closed, true},
        {"after the minute: a new probe on that port", 2, closed, false},
        {"and its answer serves the open port", 30, open.port(), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock.advance(step.advance);
        EXPECT_EQ(await(service->isDirect(target, step.port)), step.direct);
        // One entry under the name, whichever port was asked for. The assertion also protects at()
        // below, which throws for an absent key.
        ASSERT_EQ(service->direct().count(target.name), 1u);
        EXPECT_EQ(service->direct().at(target.name).reachable, step.direct);
    }
}

// A listener whose queue of unaccepted connections is full drops further connection attempts without an
// answer: the probe neither connects nor fails until its time is up.
TEST_F(ReachabilityTest, AProbeWithoutAnAnswerIsNotDirectAfterItsTime) {
    // Non-blocking, so that the accept loop further down ends with an error once the queue is
    // empty instead of waiting.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `sa` is still 0, so the kernel picks a free one; getsockname() reads it back.
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len);
    const quint16 port = ntohs(sa.sin_port);
    std::vector<int> waiting;
    // With a backlog of 0 Linux still queues one finished connection. The first attempt takes that
    // place, the second finds the queue full.
    for (int i = 0; i < 2; ++i) {
        // A blocking connect() would hang the test on the attempt that gets no answer.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        waiting.push_back(fd);
    }
    QTest::qWait(100);

    const TunnelTarget target = targetAt(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(await(service->isDirect(target, port)));
    EXPECT_FALSE(service->direct().at(QStringLiteral("srv")).reachable);

    // Room in the queue now: the dropped attempt would be answered, but the probe has given its answer.
    while (true) {
        const int fd = ::accept4(full, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
            break;
        }
        ::close(fd);
    }
    // Linux repeats an unanswered connection attempt after about a second. The wait covers that
    // and keeps the event loop running, so a late success would be delivered here.
    QTest::qWait(1500);
    EXPECT_FALSE(service->direct().at(QStringLiteral("srv")).reachable);
    // With room for everyone the port answers, so the first answer came from the time limit.
    for (const int fd : waiting) {
        ::close(fd);
    }
    // Calling listen() again on a listening socket only changes its backlog.
    ASSERT_EQ(::listen(full, 64), 0);
    // Past the cache's minute; otherwise the stored "not direct" would be returned without a
    // probe.
    clock.advance(61);
    EXPECT_TRUE(await(service->isDirect(target, port)));
    ::close(full);
}

TEST(OnceFlagTest, TheFirstFinishDecides) {
    struct Case {
        const char* what;
        bool beforeAwait;  // finished before the waiter arrives
        bool fromOtherThread;
    };
    const Case cases[] = {
        {"finished later on this thread", false, false},
        {"finished later on another thread", false, true},
        {"finished before the await", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto flag = std::make_shared<OnceFlag<int>>();
        // True only if the first finish() reports that it decided and the second reports that it
        // did not.
        const auto finishAll = [flag] {
            const bool first = flag->finish(1);
            const bool second = flag->finish(2);
            return first && !second;
        };
        std::optional<bool> decided;
        if (c.beforeAwait) {
            decided = finishAll();
        }
        QThread* resumedOn = nullptr;
        // The flag and the pointer are parameters, not captures: a coroutine copies its parameters
        // into its frame, while captures would die with this temporary lambda at the end of the
        // statement, before the waiter resumes.
        auto waiter = [](std::shared_ptr<OnceFlag<int>> f, QThread** on) -> QCoro::Task<int> {
            const int value = co_await *f;
            *on = QThread::currentThread();
            co_return value;
        }(flag, &resumedOn);
        if (!c.beforeAwait) {
            if (c.fromOtherThread) {
                std::thread other([&] { decided = finishAll(); });
                // Joining first makes `decided` readable here without a race.
                other.join();
            } else {
                decided = finishAll();
            }
        }
        EXPECT_EQ(await(std::move(waiter)), 1);
        EXPECT_EQ(decided, true) << "the second finish must be ignored";
        // Also when another thread finished the flag, the waiter goes on in the thread it waited
        // in.
        EXPECT_EQ(resumedOn, QThread::currentThread());
        EXPECT_TRUE(flag->used());
    }
}

}  // namespace
}  // namespace kestrune::test
