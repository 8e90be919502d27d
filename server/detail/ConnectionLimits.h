#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::server::detail {

// Thread-safe: `mutex_` guards every field of the limits and of their tickets; it is held for bookkeeping
// only (the callbacks called under it only post work to an event loop).
// How many connections the server serves. A connection counts toward `connections` only once its TLS
// handshake is done, so connections that never begin one (or begin and stall) cannot keep others out. Until
// its first request byte a connection is "unproven": at most `connections` of them exist at a time, and at
// most `perAddress` connections of any kind come from one client address. When an address is at its cap,
// its oldest unproven connection is closed to make room for a new one, and the new one is refused when all
// of them have begun requests.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    struct Settings {
        std::size_t connections = 256;
        std::size_t perAddress = 224;
    };
    class Ticket;

    // `onFreed` is called (under the lock, so it must only post) whenever a connection stops counting.
    // Made with std::make_shared: tickets hold the limits, so they may outlive the server.
    ConnectionLimits(Settings settings, std::function<void()> onFreed);
    ConnectionLimits(const ConnectionLimits&) = delete;
    ConnectionLimits& operator=(const ConnectionLimits&) = delete;

    // A new connection from `address`; nothing when that address has no room (the caller closes it).
    std::shared_ptr<Ticket> admit(const std::string& address);
    // Whether to stop accepting for now: the handshaken connections reached the limit, or the unproven ones.
    bool full() const;
    // The server is going away: `onFreed` is not called any more.
    void detach();

private:
    friend class Ticket;
    struct Address {
        std::size_t open = 0;
        std::list<Ticket*> unproven;  // oldest first
    };
    void released(Ticket& ticket);
    void freed();  // requires mutex_

    const Settings settings_;
    mutable std::mutex mutex_;  // a leaf lock
    std::function<void()> onFreed_;
    std::size_t handshaken_ = 0;
    std::size_t unproven_ = 0;
    std::map<std::string, Address> addresses_;
};

// Thread-safe (through the limits' lock). One connection's place; it is given back when the last owner lets
// go of the ticket. Owned by the connection; the limits outlive every ticket (tickets hold them).
class ConnectionLimits::Ticket {
public:
    Ticket(std::shared_ptr<ConnectionLimits> limits, std::string address);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Called when the connection is chosen to make room; it must end the connection soon (it only posts).
    void setCloser(std::function<void()> close);
    // The TLS handshake is done: from now on the connection counts toward the limit.
    void handshakeDone();
    // The first request byte arrived. False when the connection was chosen to make room: it must end.
    bool requestBegan();

private:
    friend class ConnectionLimits;
    enum class State { unproven, proven, evicted };

    std::shared_ptr<ConnectionLimits> limits_;
    const std::string address_;
    // Guarded by limits_->mutex_.
    State state_ = State::unproven;
    bool handshaken_ = false;
    std::list<Ticket*>::iterator place_;  // in its address's unproven list while unproven
    std::function<void()> close_;
};

}  // namespace kestrune::server::detail
