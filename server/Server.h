#pragma once

#include "server/Config.h"

#include <memory>
#include <string>

namespace kestrune::server {

// Main-thread only (construct, run and destroy on one thread; connections are served by an internal pool).
// The HTTPS/WSS server: binds at construction, serves until SIGINT or SIGTERM.
class Server {
public:
    explicit Server(Config config);  // throws std::runtime_error when TLS material or the address is unusable
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string url() const;  // https://ADDRESS:PORT with the port actually bound
    void run();               // returns after SIGINT/SIGTERM, when every thread has stopped

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::server
