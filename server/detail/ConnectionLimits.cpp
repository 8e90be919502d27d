/*
 * Keeps count of the server's connections, in total and per client address, and decides which ones
 * may stay. admit() hands out a ticket for each connection it accepts. The ticket then moves from
 * unproven to proven, or is evicted to make room, and its destructor gives back whatever is still
 * counted. The counters change under one mutex, and drops in them are reported through freed(),
 * which lets a paused accept loop go on.
 */
#include "server/detail/ConnectionLimits.h"

#include <utility>

namespace kestrune::server::detail {

ConnectionLimits::ConnectionLimits(Settings settings, std::function<void()> onFreed)
    : settings_(settings), onFreed_(std::move(onFreed)) {}

std::shared_ptr<ConnectionLimits::Ticket> ConnectionLimits::admit(const std::string& address) {
    std::function<void()> close;
    // Made outside the locked block: when a refusal destroys the ticket, its destructor takes
    // mutex_ again, which would deadlock if the lock were still held.
    auto ticket = std::make_shared<Ticket>(shared_from_this(), address);
    {
        const std::lock_guard lock(mutex_);
        Address& from = addresses_[address];
        if (from.open >= settings_.perAddress) {
            if (from.unproven.empty()) {
                ticket->state_ = Ticket::State::evicted;  // never counted: its destructor gives nothing back
                return nullptr;
            }
            // Make room: the oldest connection of this address that has not begun a request goes. It stops
            // counting now; its session ends as soon as its own thread runs the closer.
            Ticket* oldest = from.unproven.front();
            from.unproven.pop_front();
            oldest->state_ = Ticket::State::evicted;
            --from.open;
            --unproven_;
            close = std::move(oldest->close_);
        }
        ++from.open;
        ++unproven_;
        ticket->place_ = from.unproven.insert(from.unproven.end(), ticket.get());
    }
    if (close) {
        close();
    }
    return ticket;
}

bool ConnectionLimits::full() const {
    const std::lock_guard lock(mutex_);
    // A connection between handshake and first request counts in both numbers.
    return handshaken_ >= settings_.connections || unproven_ >= settings_.connections;
}

void ConnectionLimits::detach() {
    const std::lock_guard lock(mutex_);
    onFreed_ = nullptr;
}

void ConnectionLimits::freed() {
    if (onFreed_) {
        onFreed_();
    }
}

void ConnectionLimits::released(Ticket& ticket) {
    const std::lock_guard lock(mutex_);
    // Eviction leaves the handshake count alone, so an evicted ticket still gives that back here.
    if (ticket.handshaken_) {
        --handshaken_;
    }
    if (ticket.state_ != Ticket::State::evicted) {
        const auto found = addresses_.find(ticket.address_);
        Address& from = found->second;
        if (ticket.state_ == Ticket::State::unproven) {
            from.unproven.erase(ticket.place_);
            --unproven_;
        }
        // Dropping the entry with its last connection keeps the map from growing with every
        // address ever seen.
        if (--from.open == 0) {
            addresses_.erase(found);
        }
    }
    freed();
}

ConnectionLimits::Ticket::Ticket(std::shared_ptr<ConnectionLimits> limits, std::string address)
    : limits_(std::move(limits)), address_(std::move(address)) {}

ConnectionLimits::Ticket::~Ticket() {
    limits_->released(*this);
}

void ConnectionLimits::Ticket::setCloser(std::function<void()> close) {
    const std::lock_guard lock(limits_->mutex_);
    close_ = std::move(close);
}

void ConnectionLimits::Ticket::handshakeDone() {
    const std::lock_guard lock(limits_->mutex_);
    if (!handshaken_) {
        handshaken_ = true;
        ++limits_->handshaken_;
    }
}

bool ConnectionLimits::Ticket::requestBegan() {
    const std::lock_guard lock(limits_->mutex_);
    if (state_ == State::evicted) {
        return false;
    }
    // Later calls change nothing, so each ticket leaves the unproven list once.
    if (state_ == State::unproven) {
        state_ = State::proven;
        limits_->addresses_[address_].unproven.erase(place_);
        --limits_->unproven_;
        limits_->freed();
    }
    return true;
}

}  // namespace kestrune::server::detail
