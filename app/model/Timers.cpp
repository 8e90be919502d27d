/*
 * Implements the repeating timers on QTimer: the factory returns one that is already running, and
 * destroying the handle destroys the QTimer inside it, which ends the firing.
 */
#include "Timers.h"

#include <QTimer>

namespace kestrune {
namespace {

class QtRepeatingTimer final : public RepeatingTimer {
public:
    QtRepeatingTimer(std::chrono::seconds interval, std::function<void()> action) {
        timer_.setTimerType(Qt::CoarseTimer);
        timer_.setInterval(interval);
        // The timer is its own context object, so the connection and the stored action go with it.
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(action));
        timer_.start();
    }

private:
    QTimer timer_;
};

class QtTimerFactory final : public TimerFactory {
public:
    std::unique_ptr<RepeatingTimer> schedule(std::chrono::seconds interval,
                                             std::function<void()> action) override {
        return std::make_unique<QtRepeatingTimer>(interval, std::move(action));
    }
};

}  // namespace

TimerFactory& TimerFactory::qt() {
    // Built at the first call and kept until the program exits, so the returned reference stays
    // valid for the model's lifetime.
    static QtTimerFactory factory;
    return factory;
}

}  // namespace kestrune
