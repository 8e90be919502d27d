/*
 * Runs one external program and reduces its end to a single number. runTool sets up arguments and
 * redirections, spawns the child, feeds it any input, waits on a pidfd for at most the limit, and
 * then reaps it. Only a normal exit within the limit yields the program's own status.
 */
#include "helper/Tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "helper/detail/Pidfd.h"

#include <cerrno>

extern char** environ;

namespace kestrune::helper {

int runTool(const std::string& path, const std::vector<std::string>& arguments,
            std::chrono::milliseconds limit, std::string_view input) {
    // The pointers borrow the strings of path and arguments, which outlive the spawn; posix_spawn
    // wants char* but does not modify them. The closing null marks the end of the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The input goes through a pipe that is written after the start; it is small (a few kilobytes at most),
    // so it fits the pipe's buffer and the write cannot wait on the child.
    int feed[2] = {-1, -1};
    if (!input.empty() && ::pipe2(feed, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    if (input.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
        // The copy on descriptor 0 survives the exec, while both original pipe ends close there.
        // The child thus holds no write end and sees end of file once the parent closes its own.
        posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (!input.empty()) {
        ::close(feed[0]);
        if (spawned == 0) {
            ::fcntl(feed[1], F_SETFL, O_NONBLOCK);
            [[maybe_unused]] const ssize_t written = ::write(feed[1], input.data(), input.size());
        }
        ::close(feed[1]);
    }
    if (spawned != 0) {
        return -1;
    }

    bool timedOut = false;
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd >= 0) {
        pollfd waiter{pidfd, POLLIN, 0};
        int ready = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left is worked out anew after each interrupted poll: with a 10 s limit, a
            // signal after 3 s leaves about 7000 ms. Clamping at 0 matters because poll takes a
            // negative timeout as "wait forever".
            ready = ::poll(&waiter, 1, static_cast<int>(std::max<long long>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
            timedOut = true;
        }
        ::close(pidfd);
    }
    int status = 0;
    // Also runs after a kill, so no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (timedOut || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace kestrune::helper
