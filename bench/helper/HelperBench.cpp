// bench_helper HELPER — one apply of a 50-host map (50 addresses on, the previous 50 off, hosts block and
// state file replaced and synced) through the helper and its socket, against the same work done by a
// shell script with the standard tools, in private mount and network namespaces (needs root).
#include "helper/HostsFile.h"
#include "helper/Json.h"
#include "helper/State.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace kestrune::helper;
using Clock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before a later command reads it.
void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Looks the program up in PATH and waits for it. Returns its exit code, or -1 if it could not be
// started or was ended by a signal. The by-value `argv` owns the strings that `args` points into.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends one request over its own connection and returns the reply's JSON, or an empty string if no
// connection or no payload came.
std::string helperCall(const std::string& socketPath, const std::string& body) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The helper may not be listening yet right after it was spawned. Retrying every 10 ms gives
    // it about five seconds.
    for (int attempt = 0; ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
         ++attempt) {
        if (attempt > 500) {
            ::close(fd);
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    // The length goes ahead of the body as four bytes, highest first: 300 bytes become 0, 0, 1,
    // 44.
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += body;
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    ssize_t got = 0;
    // Reads until the other side closes, since a reply may arrive in pieces. The timed calls
    // therefore include that close.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Drops the reply's own four-byte length prefix.
    return reply.size() > 4 ? reply.substr(4) : "";
}

Mapping numbered(int third) {
    Mapping map;
    for (int i = 0; i < 50; ++i) {
        map.emplace("host" + std::to_string(i) + ".internal",
                    "127.77." + std::to_string(third) + "." + std::to_string(i + 2));
    }
    return map;
}

// The shell script a helper without its own code would run for the step from `old` to `wanted`: one `ip` per
// address, or (batched) one `ip` for all of them as the helper does.
std::string peerScript(const std::string& root, const Mapping& wanted, const Mapping& old,
                       const std::string& hostsText, bool batched) {
    std::string lines;
    for (const auto& entry : wanted) {
        lines += "addr add " + entry.second + "/32 dev lo\n";
    }
    for (const auto& entry : old) {
        lines += "addr del " + entry.second + "/32 dev lo\n";
    }
    std::string script;
    // -force carries on after a failing line, such as deleting an address that is not set. The
    // quoted END stops the shell from expanding the text.
    if (batched) {
        script += "ip -force -batch - 2>/dev/null <<'END'\n" + lines + "END\n";
    } else {
        std::istringstream each(lines);
        for (std::string line; std::getline(each, line);) {
            script += "ip " + line + " 2>/dev/null\n";
        }
    }
    // END has to stand on its own line, so `hostsText` must end with a newline.
    script += "cat > /etc/hosts.peer-tmp <<'END'\n" + hostsText + "END\n";
    // Syncing the temporary file before the rename puts the content on disk first, and syncing the
    // directory afterwards makes the rename itself durable.
    script +=
        "chmod 0644 /etc/hosts.peer-tmp && sync /etc/hosts.peer-tmp && mv /etc/hosts.peer-tmp /etc/hosts && "
        "sync /etc\n";
    // The JSON stands in single quotes, so no name or address may contain one; those from
    // numbered() do not.
    script += "printf '%s' '" + jsonEncodeMap(wanted) + "' > " + root + "/peer-state.tmp && sync " + root +
              "/peer-state.tmp && mv " + root + "/peer-state.tmp " + root + "/peer-state.json\n";
    return script;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_helper HELPER [RUNS]\n");
        return 2;
    }
    const std::string helper = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
    // The private network namespace keeps the test addresses off the host's loopback. Marking all
    // mounts private stops the later bind over /etc from spreading to the host.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "bench_helper needs root (private namespaces)\n");
        return 1;
    }
    char scratchTemplate[] = "/tmp/kestrune-bench-helper.XXXXXX";
    const std::string root = ::mkdtemp(scratchTemplate);
    ::mkdir((root + "/etc").c_str(), 0755);
    std::string hosts = "127.0.0.1 localhost\n";
    for (int i = 0; i < 200; ++i) {
        hosts += "10.1.0." + std::to_string(i + 1) + " pc" + std::to_string(i) + ".lan\n";
    }
    writeAll(root + "/etc/hosts", hosts);
    writeAll(root + "/etc/nsswitch.conf", "hosts: files\n");
    // Must be copied before the bind mount hides the real /etc, because the dynamic loader of
    // programs started later looks for its cache there.
    writeAll(root + "/etc/ld.so.cache", readAll("/etc/ld.so.cache"));
    ::mount((root + "/etc").c_str(), "/etc", nullptr, MS_BIND, nullptr);
    // Loopback is down in a new network namespace.
    run({"ip", "link", "set", "lo", "up"});

    char self[PATH_MAX] = {};
    [[maybe_unused]] const ssize_t selfLength = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string socketPath = root + "/helper.sock";
    // The scratch tree's etc is bound over /etc, so paths under --root and the peer script's /etc
    // paths name the same files.
    std::vector<std::string> helperArgs = {helper, "--socket", socketPath, "--root", root, "--client", self};
    std::vector<char*> args;
    for (auto& a : helperArgs) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t helperPid = 0;
    ::posix_spawn(&helperPid, args[0], nullptr, nullptr, args.data(), environ);

    const Mapping maps[2] = {numbered(1), numbered(2)};
    const auto applyBody = [](const Mapping& map) {
        return std::string(R"({"method":"apply","map":)") + jsonEncodeMap(map) + "}";
    };
    // Untimed: it absorbs the helper's startup and leaves maps[1] in place, so the first timed
    // apply, of maps[0], already swaps all 50 addresses.
    bool ok = helperCall(socketPath, applyBody(maps[1])) == R"({"ok":true})";

    std::vector<double> ours;
    for (int i = 0; i < runs && ok; ++i) {
        const auto start = Clock::now();
        ok = helperCall(socketPath, applyBody(maps[i % 2])) == R"({"ok":true})";
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Asks for an empty map before the helper is stopped, so the shell runs start without the
    // helper's mapping and without it running beside them.
    helperCall(socketPath, R"({"method":"apply","map":{}})");
    ::kill(helperPid, SIGTERM);
    ::waitpid(helperPid, nullptr, 0);

    const auto timePeer = [&](bool batched) {
        std::vector<double> times;
        for (int step = 0; step < 2; ++step) {
            // Step 0 goes from maps[1] to maps[0] and step 1 goes back. Both start from the
            // original hosts text, so blocks do not pile up, and both are written before the clock
            // starts.
            writeAll(
                root + "/step" + std::to_string(step) + ".sh",
                peerScript(root, maps[step], maps[1 - step], rewriteHostsText(hosts, maps[step]), batched));
        }
        // Puts maps[1] in place untimed, as for the helper, so the first timed script is a full
        // swap. Its deletions may fail on missing addresses, which the script ignores.
        run({"sh", root + "/step1.sh"});
        for (int i = 0; i < runs && ok; ++i) {
            const auto start = Clock::now();
            run({"sh", root + "/step" + std::to_string(i % 2) + ".sh"});
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return times;
    };
    const std::vector<double> peerEach = timePeer(false);
    const std::vector<double> peerBatched = timePeer(true);

    ::umount2("/etc", MNT_DETACH);
    // The lazy unmount just before makes the real /etc visible again. Cleanup comes ahead of the
    // `ok` check so that a failed run leaves no scratch tree.
    run({"rm", "-rf", root});
    if (!ok) {
        std::fprintf(stderr, "bench_helper: the helper did not apply\n");
        return 1;
    }
    // Reached only when all applies succeeded, so `ours` holds one time per run; median() needs at
    // least one.
    const double oursMs = median(ours);
    for (const auto& [name, times] : {std::pair{"helper_apply_50_hosts", &peerEach},
                                      std::pair{"helper_apply_50_hosts_vs_batched_shell", &peerBatched}}) {
        const double peerMs = median(*times);
        std::printf("bench %s: ours=%.1fms peer=%.1fms ratio=%.2f (medians of %d)\n", name, oursMs, peerMs,
                    oursMs / peerMs, runs);
    }
    return 0;
}
