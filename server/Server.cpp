#include "server/Server.h"

#include "server/detail/ConnectionLimits.h"
#include "server/detail/HttpSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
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
    std::shared_ptr<detail::ConnectionLimits> limits;
    // Main thread only. The accept loop waits on it while the limits are reached or descriptors ran out; a
    // connection that stops counting cancels it (posted to the main thread).
    asio::steady_timer slotFreed{io};

    ~Impl() {
        if (limits) {
            limits->detach();  // connections that end later must not post to `io` any more
        }
    }

    void makeLimits() {
        const Config& c = context->config;
        limits = std::make_shared<detail::ConnectionLimits>(
            detail::ConnectionLimits::Settings{c.maxConnections, c.maxConnectionsPerAddress},
            [this] { asio::post(io, [this] { slotFreed.cancel(); }); });
    }

    // Waits until a connection stops counting, at most for `limit`.
    asio::awaitable<void> waitForSlot(std::chrono::milliseconds limit) {
        slotFreed.expires_after(limit);
        co_await slotFreed.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    static std::string clientAddress(const tcp::socket& socket) {
        boost::system::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            return {};
        }
        const auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
        }
        return address.to_string();
    }

    static bool outOfResources(const boost::system::error_code& ec) {
        using boost::system::errc::errc_t;
        return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
               ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
    }

    asio::awaitable<void> accept() {
        using namespace std::chrono_literals;
        bool starved = false;
        for (;;) {
            // Connections beyond the limit wait in the kernel's queue, not in ours.
            while (limits->full()) {
                co_await waitForSlot(1s);
            }
            asio::io_context& worker = *workers[next++ % workers.size()];
            boost::system::error_code ec;
            std::optional<tcp::socket> socket;
            try {
                auto [accepted, peer] =
                    co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
                ec = accepted;
                socket.emplace(std::move(peer));
            } catch (const boost::system::system_error& e) {
                ec = e.code();  // starting the accept needed resources of its own
            }
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            if (outOfResources(ec)) {
                // The connection stays queued and the listening socket readable: accepting again at once
                // would only spin. Retry once a connection has ended, or after a pause.
                if (!starved) {
                    std::cerr << "kestrune-server: cannot accept connections: " << ec.message()
                              << "; retrying\n";
                    starved = true;
                }
                co_await waitForSlot(100ms);
                continue;
            }
            if (ec) {
                continue;  // the peer gave up before it was accepted
            }
            starved = false;
            const std::string address = clientAddress(*socket);
            auto ticket = address.empty() ? nullptr : limits->admit(address);
            if (!ticket) {
                // Gone already, or its address has every connection it may have busy with requests.
                boost::system::error_code ignored;
                socket->close(ignored);
                continue;
            }
            detail::startHttpSession(std::move(*socket), context, std::move(ticket));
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
    impl_->makeLimits();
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
        // A context sets up its reactor (descriptors of its own) for its first socket and timer: do that now,
        // not at a first connection that may arrive when no descriptor is left.
        const asio::steady_timer timer(*impl_->workers.back());
        const tcp::socket socket(*impl_->workers.back());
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
