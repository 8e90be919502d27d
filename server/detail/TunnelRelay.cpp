// The tunnel's WebSocket framing is done here rather than with a WebSocket library: a client that closes
// with 1000 has only ended its sending side, and what the target still sends must reach it before the
// server's own close frame. Libraries answer a close frame at once, which would cut that reply off.
#include "server/detail/Streams.h"
#include "server/detail/WebSocketFrames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>

namespace kestrune::server::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

// Unmasks `size` bytes in place; `offset` is where data[0] sits in the frame's payload. Eight bytes at a
// time: a modulo per byte cost the relay more than decrypting the same bytes.
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
    std::uint8_t rotated[8];
    for (std::size_t k = 0; k < 8; ++k) {
        rotated[k] = mask[(offset + k) % 4];
    }
    std::uint64_t word64;
    std::memcpy(&word64, rotated, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= word64;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i) {
        data[i] ^= static_cast<char>(rotated[i % 8]);
    }
}

// Any thread, not shared (both directions run on the client connection's strand). One relay.
class Relay {
public:
    Relay(TlsStream& client, std::string pending, beast::tcp_stream target)
        : client_(client),
          pending_(std::move(pending)),
          target_(std::move(target)),
          writeDone_(client.get_executor()) {
        writeDone_.expires_at(asio::steady_timer::time_point::max());
    }

    awaitable<void> run() {
        client_.next_layer().expires_never();
        co_await (clientToTarget() && targetToClient());
        beast::error_code ignored;
        target_.socket().close(ignored);
        if (!clientGone_) {
            client_.next_layer().expires_after(2s);
            co_await client_.async_shutdown(kTuple);
        }
        client_.next_layer().socket().close(ignored);
    }

private:
    // ---- client → target ----

    awaitable<void> clientToTarget() {
        try {
            co_await readFrames();
        } catch (const boost::system::system_error&) {
            // The client went away without a close frame (or after ours timed out): nothing more to relay.
            abort();
        }
    }

    awaitable<void> readFrames() {
        WsFrameSequence sequence;
        std::vector<char> chunk(kChunk);
        for (;;) {
            std::uint8_t head[kMaxWsHeader];
            co_await readExact(head, 2);
            if ((head[0] & 0x70) != 0 || !(head[1] & 0x80)) {
                // Refused before waiting for the rest of the header (accept() holds the same rule).
                co_return co_await fail(kProtocolError);
            }
            const std::size_t headerSize = wsHeaderSize(head[1]);
            co_await readExact(head + 2, headerSize - 2);
            const WsFrameHeader frame = decodeWsHeader(head);
            const std::uint64_t length = frame.length;
            const auto& mask = frame.mask;
            const std::uint16_t refusal = sequence.accept(frame);
            if (refusal != 0) {
                co_return co_await fail(refusal);
            }

            if (frame.opcode >= kClose) {
                std::uint8_t payload[125];
                co_await readExact(payload, static_cast<std::size_t>(length));
                for (std::size_t i = 0; i < length; ++i) {
                    payload[i] ^= mask[i % 4];
                }
                if (frame.opcode == kClose) {
                    const std::uint16_t code =
                        length >= 2 ? static_cast<std::uint16_t>((payload[0] << 8) | payload[1])
                                    : static_cast<std::uint16_t>(kNoStatus);
                    co_return co_await clientClosed(code);
                }
                if (frame.opcode == kPing) {
                    co_await writeFrame(kPong, reinterpret_cast<const char*>(payload), length);
                }
                continue;
            }

            std::uint64_t offset = 0;
            while (offset < length) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
                co_await readExact(chunk.data(), n);
                unmask(chunk.data(), n, mask, offset);
                offset += n;
                if (sequence.messageOpcode() == kBinary && !targetGone_) {
                    auto [ec, written] =
                        co_await asio::async_write(target_, asio::buffer(chunk.data(), n), kTuple);
                    if (ec) {
                        // The target stopped taking data; the relay cannot go on.
                        targetGone_ = true;
                        co_return co_await fail(kInternal);
                    }
                }
                // Text messages are read and dropped: the tunnel carries bytes only.
            }
        }
    }

    awaitable<void> clientClosed(std::uint16_t code) {
        clientCloseReceived_ = true;
        beast::error_code ignored;
        if (serverCloseSent_) {
            if (closeWait_) {
                closeWait_->cancel();
            }
            co_return;  // the closing handshake is complete; run() ends the connection
        }
        if (code == kNormal || code == kNoStatus) {
            // The client's local side reached end of stream: pass that on and keep relaying the answer.
            target_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        // Any other code (1001: the client could not write to its local program) ends the relay.
        target_.socket().close(ignored);
        co_await writeClose(code);
    }

    awaitable<void> fail(std::uint16_t code) {
        beast::error_code ignored;
        target_.socket().close(ignored);
        co_await writeClose(code);
        clientGone_ = true;
        client_.next_layer().socket().close(ignored);
    }

    void abort() {
        beast::error_code ignored;
        if (closeWait_) {
            closeWait_->cancel();
        }
        clientGone_ = true;
        target_.socket().close(ignored);
        client_.next_layer().socket().close(ignored);
    }

    awaitable<void> readExact(void* out, std::size_t n) {
        auto* dst = static_cast<char*>(out);
        const std::size_t fromPending = std::min(n, pending_.size() - pendingPos_);
        std::memcpy(dst, pending_.data() + pendingPos_, fromPending);
        pendingPos_ += fromPending;
        if (fromPending < n) {
            co_await asio::async_read(client_, asio::buffer(dst + fromPending, n - fromPending),
                                      use_awaitable);
        }
    }

    // ---- target → client ----

    awaitable<void> targetToClient() {
        std::vector<char> chunk(kChunk);
        for (;;) {
            auto [ec, n] = co_await target_.async_read_some(asio::buffer(chunk), kTuple);
            if (n > 0) {
                const bool written = co_await writeFrame(kBinary, chunk.data(), n);
                if (!written) {
                    abort();
                    co_return;
                }
            }
            if (ec) {
                break;
            }
        }
        targetGone_ = true;
        if (serverCloseSent_ || clientGone_) {
            co_return;
        }
        co_await writeClose(kNormal);
        if (!clientCloseReceived_ && !clientGone_) {
            // Give the client a moment to answer our close frame; its reader then ends the relay.
            asio::steady_timer wait(co_await asio::this_coro::executor);
            wait.expires_after(5s);
            closeWait_ = &wait;
            co_await wait.async_wait(kTuple);
            closeWait_ = nullptr;
            if (!clientCloseReceived_) {
                abort();
            }
        }
    }

    // ---- writing to the client (both directions write; one frame at a time) ----

    awaitable<bool> writeFrame(std::uint8_t opcode, const char* data, std::size_t size) {
        while (writing_) {
            co_await writeDone_.async_wait(kTuple);
        }
        if (clientGone_) {
            co_return false;
        }
        writing_ = true;
        frame_.clear();
        frame_.push_back(static_cast<char>(0x80 | opcode));
        if (size < 126) {
            frame_.push_back(static_cast<char>(size));
        } else if (size <= 0xFFFF) {
            frame_.push_back(126);
            frame_.push_back(static_cast<char>(size >> 8));
            frame_.push_back(static_cast<char>(size & 0xFF));
        } else {
            frame_.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame_.push_back(static_cast<char>((std::uint64_t(size) >> shift) & 0xFF));
            }
        }
        frame_.append(data, size);
        auto [ec, n] = co_await asio::async_write(client_, asio::buffer(frame_), kTuple);
        writing_ = false;
        writeDone_.cancel();
        if (ec) {
            clientGone_ = true;
        }
        co_return !ec;
    }

    awaitable<void> writeClose(std::uint16_t code) {
        if (serverCloseSent_) {
            co_return;
        }
        serverCloseSent_ = true;
        const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        co_await writeFrame(kClose, payload, sizeof payload);
    }

    TlsStream& client_;
    std::string pending_;
    std::size_t pendingPos_ = 0;
    beast::tcp_stream target_;
    asio::steady_timer writeDone_;
    asio::steady_timer* closeWait_ = nullptr;
    std::string frame_;
    bool writing_ = false;
    bool clientCloseReceived_ = false;
    bool serverCloseSent_ = false;
    bool clientGone_ = false;
    bool targetGone_ = false;
};

}  // namespace

awaitable<std::optional<beast::tcp_stream>> connectTunnelTarget(std::string address, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(address, std::to_string(port), kTuple);
    if (rec) {
        co_return std::nullopt;
    }
    beast::tcp_stream target(executor);
    target.expires_after(10s);
    auto [cec, endpoint] = co_await target.async_connect(results, kTuple);
    if (cec) {
        co_return std::nullopt;
    }
    target.expires_never();
    target.socket().set_option(asio::ip::tcp::no_delay(true));
    co_return std::optional<beast::tcp_stream>(std::move(target));
}

awaitable<void> relayTunnel(TlsStream& client, std::string pending, beast::tcp_stream target) {
    Relay relay(client, std::move(pending), std::move(target));
    co_await relay.run();
}

}  // namespace kestrune::server::detail
