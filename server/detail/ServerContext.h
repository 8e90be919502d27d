#pragma once

#include "server/Config.h"
#include "server/Control.h"

#include <boost/asio/ssl/context.hpp>

namespace kestrune::server::detail {

// Thread-safe: the configuration and the TLS context are not changed after start-up; ControlState has its
// own lock. Shared by every connection.
struct ServerContext {
    ServerContext(Config c, boost::asio::ssl::context t) : config(std::move(c)), tls(std::move(t)) {}

    Config config;
    boost::asio::ssl::context tls;
    ControlState control;
};

}  // namespace kestrune::server::detail
