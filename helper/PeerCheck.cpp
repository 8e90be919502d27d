#include "helper/PeerCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "helper/detail/Pidfd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

// Kernel 6.5 and later hand out a pidfd for the peer as it was at connect time; older headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kestrune::helper {

namespace {

bool credentials(int socketFd, ucred& cred) {
    socklen_t length = sizeof cred;
    return ::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
           cred.pid > 0;
}

bool alive(int pidfd) {
    return ::pidfd_send_signal(pidfd, 0, nullptr, 0) == 0;
}

// The process id the kernel reports for a pidfd (-1 once the process has been reaped).
pid_t pidOf(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            return static_cast<pid_t>(std::atol(line.c_str() + 4));
        }
    }
    return -1;
}

bool safeEntry(const struct stat& st) {
    if (st.st_uid != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
    }
    return true;  // a symlink's own mode means nothing; its folder decides who may change it
}

// Every prefix of an absolute path (the path itself excluded) must be a safe folder or root-owned link.
bool safeAncestors(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    for (std::size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0 || !safeEntry(st)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool pinPeer(int socketFd, PinnedPeer& out) {
    ucred cred{};
    if (!credentials(socketFd, cred)) {
        return false;
    }
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0) {
        return errno == ENOPROTOOPT && pinPeerByNumber(socketFd, out);
    }
    // The kernel pinned the very process that connected; it has to be alive still.
    const pid_t pid = pidOf(pidfd);
    if (pid != cred.pid || !alive(pidfd)) {
        ::close(pidfd);
        return false;
    }
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.pidfd = pidfd;
    return true;
}

bool pinPeerByNumber(int socketFd, PinnedPeer& out) {
    // The number may have been recycled between connect and here; reading the credentials again and
    // comparing the owner of the pinned process narrows that to a process of the same user that also runs
    // the trusted executable.
    ucred cred{};
    if (!credentials(socketFd, cred)) {
        return false;
    }
    const int pidfd = ::pidfd_open(cred.pid, 0);
    if (pidfd < 0) {
        return false;
    }
    ucred again{};
    struct stat procEntry {};
    const std::string proc = "/proc/" + std::to_string(cred.pid);
    if (!credentials(socketFd, again) || again.pid != cred.pid || again.uid != cred.uid ||
        ::stat(proc.c_str(), &procEntry) != 0 || procEntry.st_uid != cred.uid || !alive(pidfd)) {
        ::close(pidfd);
        return false;
    }
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.pidfd = pidfd;
    return true;
}

void closePeer(PinnedPeer& peer) {
    if (peer.pidfd >= 0) {
        ::close(peer.pidfd);
    }
    peer.pidfd = -1;
}

bool peerRunsExecutable(const PinnedPeer& peer, const std::string& expectedExecutable) {
    if (peer.pidfd < 0 || !isTrustedExecutable(expectedExecutable)) {
        return false;
    }
    const std::string proc = "/proc/" + std::to_string(peer.pid);
    const int procFd = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) {
        return false;
    }
    // The folder was opened while the pinned process was alive, so it belongs to that process and not to a
    // later one with the same number: a live process keeps its number.
    if (!alive(peer.pidfd)) {
        ::close(procFd);
        return false;
    }
    struct stat running {};
    const bool statted = ::fstatat(procFd, "exe", &running, 0) == 0;
    ::close(procFd);
    struct stat expected {};
    if (!statted || ::stat(expectedExecutable.c_str(), &expected) != 0) {
        return false;
    }
    return running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
}

bool isTrustedExecutable(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return safeAncestors(path) && safeAncestors(resolved);
}

}  // namespace kestrune::helper
