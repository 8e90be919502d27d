#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kestrune::test {

// Any thread, not shared. A program started by a test, through posix_spawn: QProcess starts children with
// clone(), on which ThreadSanitizer aborts, and the suites must run under it. The child's output goes to the
// test's own stdout/stderr unless asked for; nothing here needs the event loop. The destructor kills a child
// that still runs and reaps it (waiting at most 30 s).
class ChildProcess {
public:
    enum class Output {
        Inherit,  // straight to the test's own stream
        Capture,  // into a pipe, read with readOutput()/output()
        Discard,  // /dev/null
    };
    struct Options {
        Output stdOut = Output::Inherit;
        // Capture here joins stderr to the stdout pipe (stdOut must be Capture too).
        Output stdErr = Output::Inherit;
        std::optional<QProcessEnvironment> environment;  // the test's own when none

        // Only stdout into the pipe (a readiness line); stderr and environment the test's own.
        static Options capturingStdout() {
            Options options;
            options.stdOut = Output::Capture;
            return options;
        }
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` (looked up in PATH when it has no slash). Throws std::runtime_error when it cannot.
    void start(const QString& program, const QStringList& arguments, const Options& options);
    // Runs `program` to its end; its exit status, or -1 when it could not start, was killed by a signal or
    // ran longer than `timeout` (then it is killed).
    static int execute(const QString& program, const QStringList& arguments,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    pid_t pid() const { return pid_; }
    bool isRunning();

    // Waits up to `timeout` for captured output beyond what output() holds (or the child's end); false when
    // nothing came.
    bool waitForOutput(std::chrono::milliseconds timeout);
    const QByteArray& output() const { return output_; }
    QByteArray takeOutput();

    // Waits up to `timeout` for the end, reading captured output meanwhile so the child never blocks on a
    // full pipe. True when it has ended.
    bool waitForFinished(std::chrono::milliseconds timeout);
    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    // After the end: whether the child returned from main/exit() (not killed by a signal), and its status.
    bool exitedNormally() const { return exitedNormally_; }
    int exitCode() const { return exitCode_; }

private:
    bool reap();  // true once the child has ended (or none runs)
    bool readAvailable(int timeoutMs);

    pid_t pid_ = -1;
    bool running_ = false;
    int outFd_ = -1;
    QByteArray output_;
    bool exitedNormally_ = false;
    int exitCode_ = -1;
};

}  // namespace kestrune::test
