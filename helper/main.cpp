// de.halvorn-it.KestruneMac.helper — the root service that maps tunnel host names to loopback addresses.
//
// Started by systemd through its socket unit (LISTEN_FDS/LISTEN_PID, the socket as descriptor 3). For tests:
//   --socket PATH           listen on PATH itself instead
//   --root DIR              prefix for every path the helper touches (hosts file, state file, run markers)
//   --client PATH           the executable a peer must run (default: the installed app)
//   --request-timeout MS    how long a connection may take to deliver its request
// The package's removal runs `--withdraw-all [--root DIR]` once: it takes the hosts block, the tunnel
// addresses on lo and the recorded map back and exits (0, or 1 with the reason on standard error).
// It writes no log: failures go back to the caller in the reply. The one exception is a settings file it has
// to ignore, which is reported on standard error (the journal, under systemd).
#include "helper/Apply.h"
#include "helper/FileIo.h"
#include "helper/HelperSettings.h"
#include "helper/HostsFile.h"
#include "helper/NamePolicy.h"
#include "helper/Ownership.h"
#include "helper/Service.h"
#include "helper/State.h"
#include "helper/Withdraw.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kestrune::helper;

namespace {

constexpr int kFirstActivatedFd = 3;
// As the socket unit's Backlog=: connections beyond the served ones wait here, and a short queue keeps a
// flood of them from standing between another user and the helper for long.
constexpr int kBacklog = 16;

// The socket systemd passed, or -1. The variables are checked against our own pid so that a descriptor
// meant for another process is never taken, and removed so that no child inherits them.
int activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    int fd = -1;
    if (pid != nullptr && fds != nullptr && std::strtol(pid, nullptr, 10) == ::getpid() &&
        std::strtol(fds, nullptr, 10) == 1) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(kFirstActivatedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
            listening) {
            fd = kFirstActivatedFd;
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return fd;
}

int ownSocket(const std::string& path) {
    // Bound under a temporary name and renamed into place once it listens and has its mode, so a client
    // that finds the path never meets a socket that refuses connections.
    const std::string pending = path + ".new";
    sockaddr_un address{};
    if (pending.size() >= sizeof address.sun_path) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, pending.c_str(), pending.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ::unlink(pending.c_str());
    // Anybody may connect; the peer check decides who is served.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0 || ::chmod(pending.c_str(), 0666) != 0 ||
        ::rename(pending.c_str(), path.c_str()) != 0) {
        ::unlink(pending.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

int usage() {
    static const char text[] =
        "Aufruf: de.halvorn-it.KestruneMac.helper [--socket PFAD] [--root ORDNER] [--client PFAD] "
        "[--request-timeout MS]\n"
        "        de.halvorn-it.KestruneMac.helper --withdraw-all [--root ORDNER]\n";
    [[maybe_unused]] const auto written = ::write(2, text, sizeof text - 1);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);

    Service::Options options;
    options.paths.statePath = settings::kStatePath;
    options.clientExecutable = settings::kClientExecutable;
    std::string socketPath;
    bool withdraw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--withdraw-all") {
            withdraw = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (argument == "--socket") {
            socketPath = value;
        } else if (argument == "--root") {
            options.paths.root = value == "/" ? "" : value;
        } else if (argument == "--client") {
            options.clientExecutable = value;
        } else if (argument == "--request-timeout") {
            options.requestTimeout = std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10));
        } else {
            return usage();
        }
    }

    if (withdraw) {
        if (!socketPath.empty()) {
            return usage();
        }
        try {
            withdrawAll(options.paths);
            return 0;
        } catch (const std::exception& failure) {
            const std::string text =
                std::string("Zuordnungen nicht zurückgenommen: ") + failure.what() + "\n";
            [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
            return 1;
        }
    }

    const int listenFd = socketPath.empty() ? activatedSocket() : ownSocket(socketPath);
    if (listenFd < 0) {
        return 1;
    }

    // After a reboot the aliases are gone; bring back what the state file records before serving anybody —
    // but only entries with an owner whose names the administrator's suffixes still allow. Ownerless entries
    // (a state file of an older helper) and names no longer allowed are taken back here.
    const State saved = loadState(options.paths);
    if (!saved.empty()) {
        try {
            const auto hosts = io::readFile(options.paths.hostsFile(), "hosts");
            const State restored = restorableAtStart(saved, loadNamePolicy(options.paths),
                                                     namesOutsideBlock(hosts.value_or(std::string())));
            applyState(options.paths, restored, saved);
        } catch (...) {
            // The service starts anyway; the next apply from the app repairs the hosts file.
        }
    }

    Service service(listenFd, options);
    service.run();
    return 1;
}
