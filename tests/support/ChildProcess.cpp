/*
 * Runs a program through posix_spawnp and follows it by polling, without an event loop. start()
 * sets up the child's descriptors and strings, then keeps its pid and the read end of an optional
 * pipe. From then on reap() notices the child's end and readAvailable() reads the pipe; the
 * waiting functions alternate between the two until a deadline. running_ guards the pid, so
 * signals go out only before the child is reaped.
 */
#include "tests/support/ChildProcess.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrune::test {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// The argv/envp arrays borrow from the byte arrays beside them.
struct CStrings {
    std::vector<QByteArray> texts;
    std::vector<char*> pointers;
    explicit CStrings(const QStringList& list) {
        texts.reserve(size_t(list.size()));
        for (const QString& s : list) {
            texts.push_back(s.toLocal8Bit());
        }
        // A second pass, so the pointers are taken from arrays that no longer change.
        for (QByteArray& t : texts) {
            pointers.push_back(t.data());
        }
        // The null pointer marks the end of the array for posix_spawnp; an empty list yields just
        // this.
        pointers.push_back(nullptr);
    }
};

// Frees the action list on each way out of start(), the throwing ones included. Not copyable, as
// two owners would destroy it twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        // The child starts as from a shell: no blocked signals, SIGPIPE back to its default.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, unlike a handled one, so it has to be reset
        // by name.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // Without these flags posix_spawnp ignores the mask and the default set above.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

ChildProcess::~ChildProcess() {
    if (running_) {
        kill();
        // Bounded: a child stuck in the kernel (on a dead mount) must not hang the test as well.
        waitForFinished(std::chrono::seconds(30));
    }
    if (outFd_ >= 0) {
        ::close(outFd_);
    }
}

void ChildProcess::start(const QString& program, const QStringList& arguments, const Options& options) {
    // Only reap() clears running_, so a child that has ended unnoticed still counts as running
    // here.
    if (running_) {
        throw std::runtime_error("child process already running");
    }
    if (outFd_ >= 0) {
        ::close(outFd_);
        outFd_ = -1;
    }
    output_.clear();
    exitedNormally_ = false;
    exitCode_ = -1;

    SpawnActions actions;
    int pipeFds[2] = {-1, -1};
    if (options.stdOut == Output::Capture || options.stdErr == Output::Capture) {
        // Close-on-exec, so no other child of the test holds the write end open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    const auto route = [&](Output how, int target) {
        switch (how) {
            case Output::Inherit:
                break;
            case Output::Capture:
                // dup2 makes a copy without close-on-exec, so the target survives the exec while
                // the original pipe ends close.
                posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], target);
                break;
            case Output::Discard:
                posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
                break;
        }
    };
    route(options.stdOut, STDOUT_FILENO);
    route(options.stdErr, STDERR_FILENO);

    CStrings argv(QStringList{program} + arguments);
    std::optional<CStrings> envp;
    if (options.environment) {
        envp.emplace(options.environment->toStringList());
    }
    SpawnAttributes attributes;
    const QByteArray path = QFile::encodeName(program);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, path.constData(), actions.get(), attributes.get(),
                                     argv.pointers.data(), envp ? envp->pointers.data() : environ);
    // The parent's copy of the write end has to go, or the read end would never report end of file
    // once the child is gone.
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    // posix_spawnp returns the error number instead of setting errno.
    if (error != 0) {
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
        }
        throw std::runtime_error("cannot start " + path.toStdString() + ": " + std::strerror(error));
    }
    // Set only after a successful spawn, so a failed start() leaves the object idle and ready for
    // another try.
    pid_ = pid;
    running_ = true;
    outFd_ = pipeFds[0];
}

int ChildProcess::execute(const QString& program, const QStringList& arguments,
                          std::chrono::milliseconds timeout) {
    ChildProcess child;
    try {
        child.start(program, arguments, {});
    } catch (const std::runtime_error&) {
        return -1;
    }
    if (!child.waitForFinished(timeout)) {
        child.kill();
        // Reaps the killed child. If 5 s are not enough, running_ stays true and the destructor
        // tries again.
        child.waitForFinished(std::chrono::seconds(5));
        return -1;
    }
    return child.exitedNormally() ? child.exitCode() : -1;
}

bool ChildProcess::reap() {
    if (!running_) {
        return true;
    }
    int status = 0;
    pid_t got = -1;
    // WNOHANG makes this a check, not a wait: 0 means the child still runs.
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) {
        return false;
    }
    // Cleared even when waitpid() fails, so no wait can loop on a child that cannot be reaped.
    running_ = false;
    // exit(3) gives true and 3; a child killed by a signal keeps the false and -1 set by start().
    if (got == pid_ && WIFEXITED(status)) {
        exitedNormally_ = true;
        exitCode_ = WEXITSTATUS(status);
    }
    return true;
}

bool ChildProcess::isRunning() {
    return !reap();
}

// Reads whatever the pipe has, waiting at most `timeoutMs` for the first bytes; true when some came.
bool ChildProcess::readAvailable(int timeoutMs) {
    if (outFd_ < 0) {
        return false;
    }
    // POLLHUP is reported unasked, so the end of the writers also wakes poll(); read() then
    // returns 0.
    pollfd p{outFd_, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return false;
    }
    char buffer[16384];
    const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n <= 0) {
        // An interrupted read keeps the pipe for the next call; end of file or another error
        // closes it.
        if (n == 0 || errno != EINTR) {
            ::close(outFd_);  // every writer has ended
            outFd_ = -1;
        }
        return false;
    }
    output_.append(buffer, qsizetype(n));
    return true;
}

bool ChildProcess::waitForOutput(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Reading comes before the deadline check, so a timeout of 0 still picks up waiting bytes.
        // A silent 120 ms wait polls for about 50, 50 and 20 ms.
        if (readAvailable(std::min(remainingMs(deadline), 50))) {
            return true;
        }
        if (remainingMs(deadline) == 0 || (outFd_ < 0 && !isRunning())) {
            return false;
        }
        // With the pipe closed readAvailable() returns at once; the sleep keeps the loop from
        // spinning until the child ends.
        if (outFd_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

QByteArray ChildProcess::takeOutput() {
    while (readAvailable(0)) {
    }
    QByteArray all;
    // The swap empties output_, so output() later holds only newer bytes.
    all.swap(output_);
    return all;
}

bool ChildProcess::waitForFinished(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (reap()) {
            // Draining after the reap catches the child's last writes, which are all in the pipe
            // by then. It stops when the pipe is empty, even if a grandchild holds the write end
            // open.
            while (readAvailable(0)) {
            }
            return true;
        }
        if (remainingMs(deadline) == 0) {
            return false;
        }
        // Short slices, because the child may end without any event on the pipe.
        if (outFd_ >= 0) {
            readAvailable(std::min(remainingMs(deadline), 10));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remainingMs(deadline), 10)));
        }
    }
}

void ChildProcess::terminate() {
    // Once reaped, the pid may belong to another process.
    if (running_) {
        ::kill(pid_, SIGTERM);
    }
}

void ChildProcess::kill() {
    if (running_) {
        ::kill(pid_, SIGKILL);
    }
}

}  // namespace kestrune::test
