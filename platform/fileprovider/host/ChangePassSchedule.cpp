/*
 * Merges overlapping requests for a pass, from the timer or from callers, into one loop that
 * repeats while a request came in during the last pass.
 */
#include "platform/fileprovider/host/ChangePassSchedule.h"

#include "base/Async.h"

namespace kestrune::fp::host {

ChangePassSchedule::ChangePassSchedule(int intervalMs, Pass pass, QObject* parent)
    : QObject(parent), pass_(std::move(pass)) {
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, &ChangePassSchedule::request);
}

void ChangePassSchedule::request() {
    launch(run());
}

QCoro::Task<void> ChangePassSchedule::run() {
    if (running_) {
        again_ = true;
        const SharedResult<bool> running = done_;
        co_await running;
        co_return;
    }
    running_ = true;
    SharedResult<bool> done;
    done_ = done;
    do {
        // Cleared before the pass, not after it: a request made while the pass is suspended sets
        // it again and gets its rerun.
        again_ = false;
        co_await pass_();
    } while (again_);
    running_ = false;
    done.setValue(true);
}

}  // namespace kestrune::fp::host
