#pragma once

#include "base/SharedResult.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <functional>

namespace kestrune::fp::host {

// Main-thread only. When the drive's change passes run: every interval while started, and whenever asked.
// Never two at once: a pass asked for while one runs runs once more right after it, and every caller of run()
// completes when the run that covers its request has ended (so "completes when its changes are applied" holds
// for each of them).
class ChangePassSchedule : public QObject {
    Q_OBJECT
public:
    using Pass = std::function<QCoro::Task<void>()>;

    // `pass` must not throw; it is the whole of one change pass.
    ChangePassSchedule(int intervalMs, Pass pass, QObject* parent = nullptr);

    void start() { timer_.start(); }
    void stop() { timer_.stop(); }

    // Runs a pass, or one more after the running one, and completes when that has ended.
    QCoro::Task<void> run();
    // The same without waiting.
    void request();

private:
    Pass pass_;
    QTimer timer_;
    bool running_ = false;
    bool again_ = false;
    SharedResult<bool> done_;  // settles when the running pass (with its reruns) has ended
};

}  // namespace kestrune::fp::host
