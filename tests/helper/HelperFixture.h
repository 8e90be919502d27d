#pragma once

#include "tests/helper/ScratchRoot.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::helper::test {

// True when this process runs in mount and network namespaces of its own (ctest starts the suite under
// `unshare -mn`), so binding over /etc and adding loopback addresses cannot reach the machine's own.
bool inPrivateNamespaces();

// Runs a program, waits, answers its exit status and standard output.
struct ToolResult {
    int status = -1;
    std::string output;
};
ToolResult runProgram(const std::vector<std::string>& argv);

// The 127.77.x.y addresses on lo, sorted.
std::vector<std::string> loopbackAliases();

// A raw protocol exchange: sends `body` with its length prefix (or `frame` verbatim) and answers the reply
// body ("" when the helper closed without one). Blocking, for tests that want to talk below the client.
std::string rawExchange(const std::string& socketPath, const std::string& body);
std::string rawFrame(const std::string& socketPath, const std::string& frame);
int connectTo(const std::string& socketPath);  // retries until the socket accepts (5 s)
// One exchange that also tells whether a descriptor came with the reply (a `listen` answer); it is closed.
struct RawReply {
    std::string body;
    bool passedFd = false;
};
RawReply rawRequest(const std::string& socketPath, const std::string& body);
std::string applyBody(const std::map<std::string, std::string>& map);
std::string listenBody(const std::string& address, int port);

// Two users besides root, for the tests of what one user may do to another's entries. They need not exist:
// the helper goes by the number alone.
inline constexpr uid_t kVictim = 4001;
inline constexpr uid_t kAttacker = 4002;
// In a forked child: becomes `uid` (the group of the same number, no others). False when that fails.
bool becomeUser(uid_t uid);
// Runs `work` in a child process acting as `uid` and answers what it returned ("" when it failed).
std::string asUser(uid_t uid, const std::function<std::string()>& work);

// Test fixture: a scratch root whose etc/ is bound over /etc (so glibc's resolver reads the helper's hosts
// file), lo up and cleared of tunnel aliases, and a helper process started on demand. Skips when the
// suite does not run as root in private namespaces.
class HelperNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the helper serving `socket()`; `client` = the executable a peer must run (default: this test).
    // `launcher` is put before the helper's command line (e.g. setpriv to start it with fewer capabilities).
    void startHelper(const std::string& client = {}, int requestTimeoutMs = 5000,
                     const std::vector<std::string>& launcher = {});
    void killHelper(int signal = 9);

    std::string socket() const { return scratch_->file("helper.sock"); }
    std::string hostsFile() const { return scratch_->file("etc/hosts"); }
    std::string stateFile() const { return scratch_->file("var/lib/kestrune/helper-state.json"); }
    std::string helperArgsRoot() const { return scratch_->root(); }
    static std::string helperExecutable();
    static std::string selfExecutable();
    std::optional<std::string> resolve(const std::string& host);  // getent hosts through glibc

    std::optional<ScratchRoot> scratch_;
    int helperPid_ = -1;
    bool etcBound_ = false;
};

}  // namespace kestrune::helper::test
