#pragma once

#include "server/detail/ConnectionLimits.h"
#include "server/detail/ServerContext.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace kestrune::server::detail {

// Serves one accepted connection (TLS handshake, then keep-alive HTTP requests) on the socket's executor,
// which must not run handlers of one connection on two threads at once (one thread, or a strand). The
// connection's place under the limits (`ticket`) is given back when the connection has ended.
void startHttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                      std::shared_ptr<ConnectionLimits::Ticket> ticket);

}  // namespace kestrune::server::detail
