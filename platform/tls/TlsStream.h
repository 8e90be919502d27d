#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>

struct ssl_st;
struct ssl_ctx_st;

namespace kestrune::platform {

// Any thread, not shared: one thread drives it, except for interrupt(). A TLS client connection whose calls
// block until done or until their deadline, for a worker thread that moves a large body without an event
// loop in between. Trust: the system's certificate authorities plus the given ones (PEM); the peer's
// certificate must name the host (or its IP address).
class TlsStream {
public:
    enum class Result { ok, hostNotFound, refused, timedOut, closed, handshakeFailed, interrupted, failed };
    using Clock = std::chrono::steady_clock;

    // Makes the client context for these authorities on a thread of its own, so that the first connection
    // of the process does not wait for the system's certificates to be read (about 40 ms). Main thread, once
    // OpenSSL is loaded (Qt's TLS configuration has been touched); later calls do nothing.
    static void prepare(const QByteArray& extraCaPem);

    // The wake pipe is made here, before any thread can call interrupt().
    TlsStream();
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Connects to host:port and completes the handshake before `deadline`.
    Result connect(const QString& host, quint16 port, const QByteArray& extraCaPem,
                   Clock::time_point deadline);
    // Writes all of `size` bytes; gives up when no byte could be written for `stall`, or at `deadline`.
    Result write(const char* data, qint64 size, std::chrono::milliseconds stall, Clock::time_point deadline);
    // Appends what arrives (at least one byte) to `into`; `closed` when the peer ended the connection.
    Result read(QByteArray& into, Clock::time_point deadline);
    // Reads into `data` what has arrived: waits for the first byte, then takes only what is there without
    // waiting, up to `capacity`; `got` is the count. A body goes to its file in pieces as large as the wire
    // allows, yet a slow sender's first bytes are handed on at once.
    Result readAvailable(char* data, qint64 capacity, qint64& got, Clock::time_point deadline);
    // From any thread: every blocked or later call returns `interrupted`.
    void interrupt();

private:
    Result waitFor(short events, Clock::time_point deadline);
    Result fromSsl(int ret, Clock::time_point deadline);

    int fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that interrupt() writes to
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::atomic<bool> interrupted_{false};
};

}  // namespace kestrune::platform
