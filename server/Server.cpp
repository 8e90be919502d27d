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

// Each connection lives on one worker context with one thread: its completions never hop between threads
// (so it needs no strand), which is what keeps a single large transfer fast. The main thread only accepts
// and watches signals.
struct Server::Impl {
    // Declared first so that it goes last: a pending accept on `io` holds a socket of a worker.
    std::vector<std::unique_ptr<asio::io_context>> workers;
    asio::io_context io{1};
    std::size_t next = 0;
    std::shared_ptr<detail::ServerContext> context;
    tcp::acceptor acceptor{io};

    asio::awaitable<void> accept() {
        for (;;) {
            asio::io_context& worker = *workers[next++ % workers.size()];
            auto [ec, socket] = co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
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
    // File work (reads, writes, the fsync of an upload) runs on the workers, so there are a few more of them
    // than cores: one slow disk operation holds up only the connections of its worker.
    const unsigned count = std::max(4u, std::thread::hardware_concurrency());
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive;
    for (unsigned i = 0; i < count; ++i) {
        impl_->workers.push_back(std::make_unique<asio::io_context>(1));
        keepAlive.push_back(asio::make_work_guard(*impl_->workers.back()));
    }
    asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) {
            boost::system::error_code ignored;
            impl_->acceptor.close(ignored);
            impl_->io.stop();
            for (auto& worker : impl_->workers) {
                worker->stop();
            }
        }
    });
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);

    std::vector<std::thread> threads;
    for (auto& worker : impl_->workers) {
        threads.emplace_back([w = worker.get()] { w->run(); });
    }
    impl_->io.run();
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace kestrune::server
