/*
 * Starts a child process, reports its end as a signal and makes sure it is reaped. The constructor
 * forks and execs, learns through a pipe whether the exec worked, then watches the child's pidfd
 * with a socket notifier. When the pidfd becomes readable, `reap` collects the wait status and
 * emits `exited`, which also wakes `waitForExit`. If the object is destroyed while the child still
 * runs, the pidfd passes to a `BackgroundReaper` that waits for the end in its place.
 */
#include "DomainProcess.h"

#include "base/Error.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFile>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <vector>

namespace kestrune::fp {
namespace {

constexpr idtype_t kPidfd = idtype_t(3);  // P_PIDFD

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSendSignal(int pidfd, int signal) {
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits without blocking for the child behind pidfd. True (with its wait status) once it has ended.
bool tryReap(int pidfd, int* waitStatus) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the child has not ended; the zeroed `si_pid` tells
    // that case apart. A success consumes the child's status, so it can be had once.
    if (::waitid(kPidfd, id_t(pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
        return false;
    }
    // Rebuilds the layout waitpid uses, so the W* macros work on it: exit code 3 becomes 0x300,
    // signal 9 becomes 9, and signal 11 with a core dump becomes 0x8b.
    if (info.si_code == CLD_EXITED) {
        *waitStatus = (info.si_status & 0xff) << 8;
    } else {
        *waitStatus = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
    return true;
}

// Main-thread only. Owns the pidfd of a child whose DomainProcess went away, until the child has ended.
class BackgroundReaper : public QObject {
public:
    explicit BackgroundReaper(int pidfd) : QObject(QCoreApplication::instance()), pidfd_(pidfd) {
        notifier_ = new QSocketNotifier(pidfd, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            int status = 0;
            if (tryReap(pidfd_, &status)) {
                // A pidfd stays readable after the child has ended, so the notifier would keep
                // firing until the deferred delete runs.
                notifier_->setEnabled(false);
                deleteLater();
            }
        });
    }
    ~BackgroundReaper() override { ::close(pidfd_); }

private:
    int pidfd_;
    QSocketNotifier* notifier_;
};

}  // namespace

DomainProcess::DomainProcess(const QString& program, const QStringList& arguments, QObject* parent)
    : QObject(parent) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments) {
        storage.push_back(argument.toUtf8());
    }
    // `argv` points into the buffers of `storage`, which therefore must stay unchanged until the
    // exec.
    std::vector<char*> argv;
    for (QByteArray& item : storage) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw Error(ErrorDomain::kPosix, errno, QString::fromLocal8Bit(std::strerror(errno)));
    }
    const pid_t parentPid = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal will come; a changed parent
        // pid shows that.
        if (::getppid() != parentPid) {
            ::_exit(127);
        }
        // The signal mask and ignored signals survive an exec, so a SIGTERM blocked here would
        // stay blocked in the new program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        // Reached only when execv failed. The pipe is still open because close_range merely marked
        // the descriptors close-on-exec.
        const int err = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(errorPipe[1], &err, sizeof err);
        ::_exit(127);
    }
    // Saved first, as close may change errno. The parent's write end must be closed, or the read
    // below would never see the end of the pipe.
    const int forkErrno = errno;
    ::close(errorPipe[1]);
    if (child < 0) {
        ::close(errorPipe[0]);
        throw Error(ErrorDomain::kPosix, forkErrno, QString::fromLocal8Bit(std::strerror(forkErrno)));
    }

    // The pipe closes at a successful exec; a failed one writes its errno first.
    int execErrno = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &execErrno, sizeof execErrno);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    // A successful exec closes the pipe and the read returns 0; a full int means failure. The
    // child is then reaped here, since no pidfd watches it yet.
    if (got == sizeof execErrno) {
        ::waitpid(child, nullptr, 0);
        throw Error(ErrorDomain::kPosix, execErrno,
                    QStringLiteral("%1 nicht zu starten: %2")
                        .arg(program, QString::fromLocal8Bit(std::strerror(execErrno))));
    }

    pid_ = child;
    // The child has not been reaped, so its pid cannot have been reused before the pidfd is
    // opened.
    pidfd_ = pidfdOpen(child);
    if (pidfd_ < 0) {
        // The destructor does not run when the constructor throws, so the child has to be ended
        // and reaped right here.
        const int err = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        throw Error(ErrorDomain::kPosix, err, QString::fromLocal8Bit(std::strerror(err)));
    }
    notifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &DomainProcess::reap);
}

DomainProcess::~DomainProcess() {
    // Goes first, so that it never watches a descriptor that is closed or handed to the reaper.
    notifier_.reset();
    if (pidfd_ < 0) {
        return;
    }
    if (running_) {
        pidfdSendSignal(pidfd_, SIGTERM);
        if (QCoreApplication::instance()) {
            new BackgroundReaper(pidfd_);  // closes the pidfd once the child has ended
            return;
        }
    }
    ::close(pidfd_);
}

void DomainProcess::sendSignal(int signal) {
    if (running_) {
        pidfdSendSignal(pidfd_, signal);
    }
}

void DomainProcess::reap() {
    if (!running_ || !tryReap(pidfd_, &waitStatus_)) {
        return;
    }
    // State is set before the signal, so handlers and `waitForExit` already see the process as
    // ended. Nothing touches the object after the emit.
    running_ = false;
    notifier_->setEnabled(false);
    emit exited(waitStatus_);
}

QCoro::Task<bool> DomainProcess::waitForExit(std::chrono::milliseconds timeout) {
    // `exited` is emitted once; waiting for it after the end would just run into the timeout. The
    // result comes from `running_`, not from what the await returns.
    if (running_) {
        co_await qCoro(this, &DomainProcess::exited, timeout);
    }
    co_return !running_;
}

// 0x300 gives "Status 3"; 0x8b gives "Signal 11", as WTERMSIG drops the core-dump bit.
QString DomainProcess::describeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return QStringLiteral("Status %1").arg(WEXITSTATUS(waitStatus));
    }
    return QStringLiteral("Signal %1").arg(WTERMSIG(waitStatus));
}

}  // namespace kestrune::fp
