/*
 * Prepares the isolated world the helper tests run in and gives them ways to talk to the helper.
 * SetUp binds a scratch etc/ over /etc and clears loopback aliases, startHelper spawns the helper
 * on a socket inside the same scratch root, and TearDown undoes this in reverse. The free
 * functions send length-prefixed requests over that socket, either byte for byte or while watching
 * for a passed descriptor, and can do so from a forked child under another user id. External tools
 * such as ip and getent are run as child processes whose standard output is parsed.
 */
#include "tests/helper/HelperFixture.h"

#include "helper/Json.h"
#include "helper/PeerCheck.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrune::helper::test {

bool inPrivateNamespaces() {
    // Ours must differ from our parent's (the launcher unshared them for us) and from init's where we may
    // look at init at all.
    const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/";
    // A namespace is identified by the inode number behind its /proc link, so equal numbers mean a
    // shared namespace. The parent's link must be readable and differ, while init's counts only
    // when stat succeeds. Sharing just one of the two kinds is enough for false.
    for (const char* ns : {"net", "mnt"}) {
        struct stat mine {};
        struct stat other {};
        if (::stat((std::string("/proc/self/ns/") + ns).c_str(), &mine) != 0) {
            return false;
        }
        if (::stat((parent + ns).c_str(), &other) != 0 || other.st_ino == mine.st_ino) {
            return false;
        }
        if (::stat((std::string("/proc/1/ns/") + ns).c_str(), &other) == 0 && other.st_ino == mine.st_ino) {
            return false;
        }
    }
    return ::geteuid() == 0;
}

ToolResult runProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    ToolResult result;
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 loses the close-on-exec flag, while the original pipe ends keep it
    // and vanish at exec. The child therefore holds the write end only as its standard output, and
    // its exit brings end of file.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n = 0;
        // Drains the pipe before waiting. A child that writes more than the pipe holds would
        // otherwise block in write while this process blocks in waitpid.
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program killed by a signal reports -1, the same status as one that could not be
        // started.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFds[0]);
    return result;
}

std::vector<std::string> loopbackAliases() {
    std::vector<std::string> aliases;
    std::istringstream lines(runProgram({"ip", "-4", "-o", "addr", "show", "dev", "lo"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(" inet 127.77.");
        if (at != std::string::npos) {
            const auto start = at + 6;
            aliases.push_back(line.substr(start, line.find('/', start) - start));
        }
    }
    std::sort(aliases.begin(), aliases.end());
    return aliases;
}

int connectTo(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // 500 attempts with 10 ms between them give the 5 s. Each attempt takes a new socket, because
    // the state of one whose connect failed is not specified.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string rawFrame(const std::string& socketPath, const std::string& frame) {
    const int fd = connectTo(socketPath);
    if (fd < 0) {
        return "";
    }
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);  // a cut-short frame then ends at once instead of waiting out the time-out
    std::string received;
    char buffer[4096];
    pollfd waiter{fd, POLLIN, 0};
    // The 20 s limit applies to each wait, not to the whole reply, and starts again after every
    // chunk. The normal end is the helper closing its side.
    while (::poll(&waiter, 1, 20000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Drops the 4-byte length prefix without comparing it with what arrived. Fewer than 4 bytes
    // count as no reply.
    return received.size() >= 4 ? received.substr(4) : "";
}

RawReply rawRequest(const std::string& socketPath, const std::string& body) {
    RawReply reply;
    const int fd = connectTo(socketPath);
    if (fd < 0) {
        return reply;
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    // The length goes first, highest byte first: a body of 300 bytes gets the prefix 0, 0, 1, 44.
    const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} +
                              body;
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::string received;
    pollfd waiter{fd, POLLIN, 0};
    // Unlike rawFrame, this keeps the sending side open, so the loop ends when the helper closes
    // the connection or stays silent for 20 s.
    while (::poll(&waiter, 1, 20000) > 0) {
        char buffer[4096];
        iovec io{buffer, sizeof buffer};
        // Has room for one descriptor. The message header is rebuilt in each round because recvmsg
        // overwrites msg_controllen with the length it actually received.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            break;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
                reply.passedFd = true;
                ::close(passed);
            }
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    reply.body = received.size() >= 4 ? received.substr(4) : "";
    return reply;
}

std::string applyBody(const std::map<std::string, std::string>& map) {
    return R"({"method":"apply","map":)" + jsonEncodeMap(map) + "}";
}

std::string listenBody(const std::string& address, int port) {
    return R"({"method":"listen","address":")" + address + R"(","port":)" + std::to_string(port) + "}";
}

bool becomeUser(uid_t uid) {
    // The user id must change last, since without root the groups can no longer be set. Setting
    // real, effective and saved ids together leaves no way back to root.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

std::string asUser(uid_t uid, const std::function<std::string()>& work) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) {
        return "";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        if (!becomeUser(uid)) {
            ::_exit(2);
        }
        const std::string text = work();
        // The child leaves through _exit, so it neither returns into the test runner nor flushes
        // output buffers inherited from the parent.
        [[maybe_unused]] const ssize_t written = ::write(result[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(result[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

std::string rawExchange(const std::string& socketPath, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return rawFrame(socketPath, frame + body);
}

std::string HelperNamespaceTest::helperExecutable() {
    return KESTRUNE_HELPER;
}

std::string HelperNamespaceTest::selfExecutable() {
    char path[PATH_MAX] = {};
    // readlink adds no terminator, so the length comes from its return value.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

void HelperNamespaceTest::SetUp() {
    if (!inPrivateNamespaces()) {
        GTEST_SKIP()
            << "needs root in private mount and network namespaces (run the suite under unshare -mn)";
    }
    scratch_.emplace();
    // Other users reach the socket inside (the helper makes it 0666), and nothing else of the scratch root.
    ::chmod(scratch_->root().c_str(), 0711);
    ScratchRoot::write(scratch_->file("etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n");
    ScratchRoot::write(scratch_->file("etc/nsswitch.conf"), "hosts: files\n");
    // The bind hides the machine's own /etc, including the cache the dynamic loader uses to find
    // libraries. It has to be copied before the mount, while the real one is still visible.
    ScratchRoot::write(scratch_->file("etc/ld.so.cache"), ScratchRoot::read("/etc/ld.so.cache"));
    // Nothing of the bind escapes: the mount namespace is private, and its propagation too.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(scratch_->file("etc").c_str(), "/etc", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Set only once the bind has succeeded, because a failed ASSERT returns from SetUp before this
    // line. TearDown then leaves /etc alone.
    etcBound_ = true;
    ASSERT_EQ(runProgram({"ip", "link", "set", "lo", "up"}).status, 0);
    // Tests in one process share lo, so addresses left by an earlier test are removed here. The
    // /32 is added again because loopbackAliases cuts the prefix length off.
    for (const auto& alias : loopbackAliases()) {
        runProgram({"ip", "addr", "del", alias + "/32", "dev", "lo"});
    }
}

void HelperNamespaceTest::TearDown() {
    // GoogleTest calls TearDown even after a skip or a failure in SetUp, so each step copes with
    // nothing having been set up. The helper stops first, and the bind goes before the scratch
    // folder it shows.
    killHelper();
    if (etcBound_) {
        ::umount2("/etc", MNT_DETACH);
    }
    scratch_.reset();
}

void HelperNamespaceTest::startHelper(const std::string& client, int requestTimeoutMs,
                                      const std::vector<std::string>& launcher) {
    killHelper();
    if (client.empty()) {
        // The helper serves this test process only when its executable is one nobody but root can swap.
        ASSERT_TRUE(isTrustedExecutable(selfExecutable()))
            << selfExecutable() << ": the build folder and every folder above it must be root's and not "
            << "writable by others, or the helper refuses this test as its client";
    }
    ::unlink(socket().c_str());
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {helperExecutable(), "--socket", socket(), "--root", scratch_->root(), "--client",
                             client.empty() ? selfExecutable() : client, "--request-timeout",
                             std::to_string(requestTimeoutMs)});
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    helperPid_ = pid;  // a launcher such as setpriv execs the helper in place
    // Waits up to 5 s for the socket file, which means something only because a file from an
    // earlier helper was unlinked before the spawn. The file can exist before the helper listens;
    // the retries in connectTo cover that gap.
    for (int i = 0; i < 500 && ::access(socket().c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void HelperNamespaceTest::killHelper(int signal) {
    // The guard matters: kill with -1 would signal every process this one may reach. The wait has
    // no limit, so the signal must be one that ends the helper.
    if (helperPid_ > 0) {
        ::kill(helperPid_, signal);
        int status = 0;
        ::waitpid(helperPid_, &status, 0);
    }
    helperPid_ = -1;
}

std::optional<std::string> HelperNamespaceTest::resolve(const std::string& host) {
    const ToolResult result = runProgram({"getent", "hosts", host});
    if (result.status != 0) {
        return std::nullopt;
    }
    // getent prints the address, blanks, then the names; the part before the first blank is the
    // address.
    return result.output.substr(0, result.output.find_first_of(" \t"));
}

}  // namespace kestrune::helper::test
