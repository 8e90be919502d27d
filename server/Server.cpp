#include "server/Server.h"

#include "server/detail/HttpSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>
#include <thread>

namespace kestrune::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::ssl::context makeTls(const Config& config) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(config.certificate.string(), ec);
    if (ec) {
        throw std::runtime_error("TLS certificate " + config.certificate.string() + ": " + ec.message());
    }
    tls.use_private_key_file(config.key.string(), asio::ssl::context::pem, ec);
    if (ec) {
        throw std::runtime_error("TLS key " + config.key.string() + ": " + ec.message());
    }
    return tls;
}

}  // namespace

struct Server::Impl {
    asio::io_context io;
    std::shared_ptr<detail::ServerContext> context;
    tcp::acceptor acceptor{io};

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            if (ec) {
                continue;  // e.g. out of descriptors for a moment; the next accept may work
            }
            detail::startHttpSession(std::move(socket), context);
        }
    }
};

Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
    asio::ssl::context tls = makeTls(config);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(config.listenAddress, ec);
    if (ec) {
        throw std::runtime_error("listen.address " + config.listenAddress + " is not an IP address");
    }
    const tcp::endpoint endpoint(address, config.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + config.listenAddress + ":" +
                                 std::to_string(config.port) + ": " + ec.message());
    }
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->context = std::make_shared<detail::ServerContext>(std::move(config), std::move(tls));
}

Server::~Server() = default;

std::string Server::url() const {
    const auto endpoint = impl_->acceptor.local_endpoint();
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "https://" + host + ":" + std::to_string(endpoint.port());
}

void Server::run() {
    asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) {
            boost::system::error_code ignored;
            impl_->acceptor.close(ignored);
            impl_->io.stop();
        }
    });
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);

    // Uploads sync to disk on these threads, so there are more of them than cores.
    const unsigned count = std::max(4u, std::thread::hardware_concurrency() * 2);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) {
        threads.emplace_back([this] { impl_->io.run(); });
    }
    impl_->io.run();
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace kestrune::server
