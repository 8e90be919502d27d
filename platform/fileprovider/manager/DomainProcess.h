#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace kestrune::fp {

// Main-thread only. One started child process, watched through a pidfd so that signals never reach a
// recycled pid. The child gets SIGTERM when this process dies (PR_SET_PDEATHSIG), so a crashed application
// leaves no drive process behind. Destroying a running DomainProcess sends SIGTERM and lets it finish on
// its own (it is reaped in the background); it never waits.
class DomainProcess : public QObject {
    Q_OBJECT

public:
    // Starts program; throws Error (ErrorDomain::kPosix, code = errno) when it cannot be executed.
    DomainProcess(const QString& program, const QStringList& arguments, QObject* parent = nullptr);
    ~DomainProcess() override;

    qint64 pid() const { return pid_; }
    bool isRunning() const { return running_; }
    // The wait status (as waitpid reports it) once the process has ended.
    int waitStatus() const { return waitStatus_; }

    void sendSignal(int signal);
    // True when the process has ended, at once or within timeout.
    QCoro::Task<bool> waitForExit(std::chrono::milliseconds timeout);

    // "Status 3", "Signal 9" — for log lines.
    static QString describeWaitStatus(int waitStatus);

signals:
    void exited(int waitStatus);

private:
    void reap();

    qint64 pid_ = 0;
    int pidfd_ = -1;
    bool running_ = true;
    int waitStatus_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kestrune::fp
