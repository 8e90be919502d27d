#pragma once

#include "helper/HelperPaths.h"
#include "helper/PeerCheck.h"

#include <chrono>
#include <string>
#include <vector>

namespace kestrune::helper {

// Main-thread only (the helper's one thread). The service: accepts connections on a listening Unix stream
// socket, checks each peer, reads one request per connection and answers it. Everything runs on this one
// thread, so applies never overlap (the serial queue), while a poll loop keeps a slow or silent peer from
// holding up anybody else: each connection has `requestTimeout` to deliver its request and is dropped after.
class Service {
public:
    struct Options {
        HelperPaths paths;
        std::string clientExecutable;
        std::chrono::milliseconds requestTimeout{5000};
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
    std::string listenReply(const std::string& address, unsigned port, int& fdOut) const;
    static void close(Connection& connection);

    int listenFd_;
    Options options_;
    std::vector<Connection> connections_;
};

}  // namespace kestrune::helper
