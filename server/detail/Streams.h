#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::server {
struct Tunnel;
}

namespace kestrune::server::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Opens the TCP connection to a tunnel target (10 s to connect); nullopt when it cannot be reached.
boost::asio::awaitable<std::optional<boost::beast::tcp_stream>> connectTunnelTarget(std::string address,
                                                                                    std::uint16_t port);

// Relays an accepted tunnel WebSocket (the 101 answer already sent) and the target connection until both
// are done. `pending` holds bytes the client sent right after its upgrade request.
boost::asio::awaitable<void> relayTunnel(TlsStream& client, std::string pending,
                                         boost::beast::tcp_stream target);

}  // namespace kestrune::server::detail
