#pragma once

#include "helper/HelperPaths.h"
#include "helper/PeerCheck.h"
#include "helper/State.h"

#include <chrono>
#include <string>
#include <vector>

namespace kestrune::helper {

// Main-thread only (the helper's one thread). The service: accepts connections on a listening Unix stream
// socket, checks each peer, reads one request per connection and answers it. Everything runs on this one
// thread, so applies never overlap (the serial queue), while a poll loop keeps a slow or silent peer from
// holding up anybody else: each connection has `requestTimeout` to deliver its request and is dropped after,
// and one user holds at most a few connections at a time.
//
// The peer check says which program connected, not who runs it, so what a request may change is bound to the
// peer's user id: an apply replaces only that user's entries, a listen is served only on that user's
// addresses, names must lie below a suffix the administrator allows, and a user without a login session may
// only withdraw.
class Service {
public:
    struct Options {
        HelperPaths paths;
        std::string clientExecutable;
        // The app sends its request right after connecting; a peer that takes longer holds a slot for
        // nothing.
        std::chrono::milliseconds requestTimeout{1000};
    };

    // Takes ownership of the listening socket.
    Service(int listenFd, Options options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Serves until the listening socket fails. Never throws.
    void run();

private:
    struct Connection {
        int fd = -1;
        PinnedPeer peer;
        std::string buffer;
        std::chrono::steady_clock::time_point deadline;
    };

    void acceptOne();
    // False when the connection is finished (answered, refused, gone or broken).
    bool readFrom(Connection& connection);
    void answer(Connection& connection, const std::string& body);
    // Replies for `uid`'s requests (the peer's user id from the socket's credentials).
    std::string applyReply(uid_t uid, const Mapping& map) const;
    std::string listenReply(uid_t uid, const std::string& address, unsigned port, int& fdOut) const;
    static void close(Connection& connection);

    int listenFd_;
    Options options_;
    std::vector<Connection> connections_;
};

}  // namespace kestrune::helper
