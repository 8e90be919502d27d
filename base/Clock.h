#pragma once

#include <QDateTime>

#include <atomic>
#include <chrono>

namespace kestrune {

// Thread-safe. Wall-clock time as seen by caches, windows and timers; tests inject ManualClock so that
// lifetimes can be checked at their boundaries without sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC.
    virtual double now() const = 0;
    QDateTime nowDateTime() const { return QDateTime::fromMSecsSinceEpoch(qint64(now() * 1000.0), Qt::UTC); }

    // The process-wide system clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
};

// Thread-safe. A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
    double now() const override { return now_.load(); }
    void set(double seconds) { now_.store(seconds); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

inline Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace kestrune
