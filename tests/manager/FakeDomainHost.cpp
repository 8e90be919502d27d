// A stand-in for kestrune-fileprovider in the manager's tests: mounts an empty FUSE file system at --mount,
// serves the domain's control socket and unmounts on SIGTERM or a stop request — the contract the manager
// relies on. Environment switches for the tests:
//   KESTRUNE_FAKE_HOST_EVENTS=FILE   append "start", "workingSet", "errorResolved", "stop", "term" lines
//   KESTRUNE_FAKE_HOST_STUBBORN=1    ignore stop requests and SIGTERM (only SIGKILL ends it)
//   KESTRUNE_FAKE_HOST_EXIT=N        exit with status N at once, without mounting
#define FUSE_USE_VERSION 312

#include "platform/fileprovider/protocol/DomainControlServer.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

namespace {

// The file is opened and closed for each event, so a line can be read as soon as this returns, and
// appending lets several host processes share one file. A line looks like "start 4711", with the
// pid telling the processes apart.
void record(const char* event) {
    const QString path = qEnvironmentVariable("KESTRUNE_FAKE_HOST_EVENTS");
    if (path.isEmpty()) {
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::Append)) {
        file.write(QByteArray(event) + ' ' + QByteArray::number(qint64(::getpid())) + '\n');
    }
}

// The root is the only inode there is. Answering for it is what makes a stat of the mount point
// succeed while this process is alive.
void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    // The kernel may reuse these attributes for one second before it asks again.
    fuse_reply_attr(req, &st, 1.0);
}

// Every name is reported as absent, so nothing can be opened below the mount.
void lookup(fuse_req_t req, fuse_ino_t, const char*) {
    fuse_reply_err(req, ENOENT);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread exists, so that only the signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Without the block, SIGTERM would end the process by its default action, and the unmount at
    // the end of main would never run.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("domain"), QString(), QStringLiteral("id")});
    parser.addOption({QStringLiteral("display-name"), QString(), QStringLiteral("name")});
    parser.addOption({QStringLiteral("mount"), QString(), QStringLiteral("path")});
    // Unknown options end the program here with an error, so arguments have to match the three
    // options above.
    parser.process(app);
    const QString domain = parser.value(QStringLiteral("domain"));
    const QByteArray mount = QFile::encodeName(parser.value(QStringLiteral("mount")));
    const bool stubborn = qEnvironmentVariableIntValue("KESTRUNE_FAKE_HOST_STUBBORN") != 0;
    record("start");
    // Tests whether the variable is set, not its value, so a status of 0 also ends the process
    // here. The "start" line has been written by then.
    if (qEnvironmentVariableIsSet("KESTRUNE_FAKE_HOST_EXIT")) {
        return qEnvironmentVariableIntValue("KESTRUNE_FAKE_HOST_EXIT");
    }

    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        // The descriptor does not block, so the loop takes all pending signals and stops when read
        // finds none. SIGINT is recorded as "term" too. A stubborn host still consumes the signal
        // but carries on.
        while (read(signalFd, &info, sizeof info) == sizeof info) {
            record("term");
            if (!stubborn) {
                app.quit();
            }
        }
    });

    fuse_lowlevel_ops ops{};
    ops.getattr = getattr;
    ops.lookup = lookup;
    char name[] = "kestrune-fake-host";
    char* fuseArgv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    // The null check comes first, so mounting is never tried without a session.
    if (!session || fuse_session_mount(session, mount.constData()) != 0) {
        std::fprintf(stderr, "fake host: cannot mount %s\n", mount.constData());
        return 2;
    }
    const int fuseFd = fuse_session_fd(session);
    // FUSE requests, signals and the control socket share one event loop. A blocking read after a
    // notification with nothing left to fetch would stall all three.
    fcntl(fuseFd, F_SETFL, fcntl(fuseFd, F_GETFL) | O_NONBLOCK);
    QSocketNotifier fuseNotifier(fuseFd, QSocketNotifier::Read);
    // Starts empty: libfuse allocates the memory on the first receive and reuses it afterwards,
    // which is why main frees it at the end.
    fuse_buf buffer{};
    QObject::connect(&fuseNotifier, &QSocketNotifier::activated, [&] {
        const int got = fuse_session_receive_buf(session, &buffer);
        if (got == -EINTR || got == -EAGAIN) {
            return;
        }
        // Zero or any other error means the session is over, for example because the mount was
        // removed from outside, so the process ends too.
        if (got <= 0 || fuse_session_exited(session)) {
            app.quit();
            return;
        }
        fuse_session_process_buf(session, &buffer);
    });

    kestrune::fp::DomainControlServer control(kestrune::fp::domainSocketPath(domain));
    // Set before listen(), so even the first status request finds the host mounted.
    control.setMountState(true, parser.value(QStringLiteral("mount")));
    QObject::connect(&control, &kestrune::fp::DomainControlServer::workingSetSignalled,
                     [] { record("workingSet"); });
    QObject::connect(&control, &kestrune::fp::DomainControlServer::errorResolved,
                     [] { record("errorResolved"); });
    QObject::connect(&control, &kestrune::fp::DomainControlServer::stopRequested, [&] {
        // Recorded before the stubborn check, so a test can see that the request arrived even when
        // it is ignored.
        record("stop");
        if (!stubborn) {
            app.quit();
        }
    });
    try {
        // Listening comes after mounting, so a client that gets an answer can count on the mount.
        // If it fails, the mount is taken down again before the exit with status 3.
        control.listen();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake host: %s\n", error.what());
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        return 3;
    }

    const int status = app.exec();
    // Reached by SIGTERM, SIGINT, a stop request or the end of the session. SIGKILL skips it and
    // leaves a stale mount behind. Unmounting has to come before the session is destroyed.
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    free(buffer.mem);
    return status;
}
