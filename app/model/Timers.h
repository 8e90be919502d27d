#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrune {

// Main-thread only. A scheduled repeating timer; destroying the handle invalidates it.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
};

// Main-thread only. Creates repeating timers whose first firing comes one interval after creation. The model
// takes one so that tests can fire its timers without waiting.
class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    virtual std::unique_ptr<RepeatingTimer> schedule(std::chrono::seconds interval,
                                                     std::function<void()> action) = 0;

    // QTimer on the current thread's event loop.
    static TimerFactory& qt();
};

}  // namespace kestrune
