#include "platform/tls/TlsStream.h"
#include "base/Mutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHash>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kestrune::platform {

namespace {

bool isAddress(const QByteArray& host) {
    in6_addr any{};
    return ::inet_pton(AF_INET, host.constData(), &any) == 1 ||
           ::inet_pton(AF_INET6, host.constData(), &any) == 1;
}

// A write to a socket the peer has closed raises SIGPIPE, which would end a process that does not ignore it.
// Held back (and taken away) on this thread for as long as an instance lives on the stack.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{0, 0};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool pendingBefore_ = false;
};

// The client context for a set of extra authorities, up-referenced for the caller, made once per process:
// reading the system's certificates and parsing the extra ones cost more than the rest of a transfer's start
// (the first bytes of a file waited for it). The context is not changed after it is made, so streams on any
// thread share it.
ssl_ctx_st* sharedContext(const QByteArray& extraCaPem) {
    // Never destroyed: a stream's thread may still be here while the process ends.
    static auto& lock = *new Mutex;  // leaf lock; the contexts are made outside it (they read files)
    static auto& made GUARDED_BY(lock) = *new QHash<QByteArray, ssl_ctx_st*>;
    {
        const MutexLock guard(lock);
        if (ssl_ctx_st* context = made.value(extraCaPem)) {
            SSL_CTX_up_ref(context);
            return context;
        }
    }
    ssl_ctx_st* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // A server that closes without a TLS goodbye has ended its answer, as Qt reads it too; a body's length
    // check catches an answer cut short.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!extraCaPem.isEmpty()) {
        BIO* pem = BIO_new_mem_buf(extraCaPem.constData(), int(extraCaPem.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        while (X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, certificate);  // a duplicate of a system one is refused, harmlessly
            X509_free(certificate);
        }
        BIO_free(pem);
    }
    ERR_clear_error();
    const MutexLock guard(lock);
    if (ssl_ctx_st* earlier = made.value(extraCaPem)) {
        SSL_CTX_free(context);  // another thread made it meanwhile
        SSL_CTX_up_ref(earlier);
        return earlier;
    }
    if (made.size() >= 4) {
        // Other authorities each time: the streams still hold their own references.
        for (ssl_ctx_st* old : std::as_const(made)) {
            SSL_CTX_free(old);
        }
        made.clear();
    }
    made.insert(extraCaPem, context);
    SSL_CTX_up_ref(context);
    return context;
}

}  // namespace

void TlsStream::prepare(const QByteArray& extraCaPem) {
    // Joined when the process ends, before OpenSSL's own clean-up (registered earlier, when Qt loaded it), so
    // the thread never works on what that frees. A process that ends at once waits for it (~40 ms).
    struct Preparer {
        ~Preparer() {
            if (thread.joinable()) {
                thread.join();
            }
        }
        std::thread thread;
    };
    static Preparer preparer;
    if (preparer.thread.joinable()) {
        return;  // once per process
    }
    preparer.thread = std::thread([extraCaPem] {
        if (ssl_ctx_st* context = sharedContext(extraCaPem)) {
            SSL_CTX_free(context);  // the table keeps its own reference
        }
    });
}

TlsStream::TlsStream() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;  // interrupt() then only sets the flag, which every wait checks first
    }
}

TlsStream::~TlsStream() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
    }
    for (const int fd : {fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void TlsStream::interrupt() {
    interrupted_ = true;
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    }
}

TlsStream::Result TlsStream::waitFor(short events, Clock::time_point deadline) {
    for (;;) {
        if (interrupted_) {
            return Result::interrupted;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Result::timedOut;
        }
        pollfd fds[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, int(std::min<qint64>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) {
            return Result::failed;
        }
        if (ready > 0 && fds[1].revents != 0) {
            return Result::interrupted;
        }
        if (ready > 0 && fds[0].revents != 0) {
            return Result::ok;
        }
    }
}

// ok: try the call again (after waiting for what it wanted).
TlsStream::Result TlsStream::fromSsl(int ret, Clock::time_point deadline) {
    const int error = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return waitFor(POLLIN, deadline);
        case SSL_ERROR_WANT_WRITE:
            return waitFor(POLLOUT, deadline);
        case SSL_ERROR_ZERO_RETURN:
        case SSL_ERROR_SYSCALL:
            return interrupted_ ? Result::interrupted : Result::closed;
        default:
            return interrupted_ ? Result::interrupted : Result::failed;
    }
}

TlsStream::Result TlsStream::connect(const QString& host, quint16 port, const QByteArray& extraCaPem,
                                     Clock::time_point deadline) {
    if (wake_[0] < 0) {
        return Result::failed;
    }
    const QByteArray name = host.toUtf8();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.constData(), QByteArray::number(port).constData(), &hints, &found) != 0 ||
        !found) {
        return Result::hostNotFound;
    }
    Result result = Result::refused;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            result = errno == ECONNREFUSED ? Result::refused : Result::failed;
            continue;
        }
        result = waitFor(POLLOUT, deadline);
        int error = 0;
        socklen_t length = sizeof error;
        if (result == Result::ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error != 0) {
            result = error == ECONNREFUSED ? Result::refused : Result::failed;
        }
        if (result == Result::ok || result == Result::timedOut || result == Result::interrupted) {
            break;
        }
    }
    ::freeaddrinfo(found);
    if (result != Result::ok) {
        return result;
    }

    ctx_ = sharedContext(extraCaPem);
    if (!ctx_) {
        return Result::failed;
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        return Result::failed;
    }
    if (isAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.constData());
    } else {
        SSL_set_tlsext_host_name(ssl_, name.constData());
        SSL_set1_host(ssl_, name.constData());
    }
    const NoSigpipe quiet;
    for (;;) {
        const int ret = SSL_connect(ssl_);
        if (ret == 1) {
            return Result::ok;
        }
        const Result step = fromSsl(ret, deadline);
        if (step == Result::failed || step == Result::closed) {
            return Result::handshakeFailed;
        }
        if (step != Result::ok) {
            return step;
        }
    }
}

TlsStream::Result TlsStream::write(const char* data, qint64 size, std::chrono::milliseconds stall,
                                   Clock::time_point deadline) {
    const NoSigpipe quiet;
    qint64 done = 0;
    auto stalled = std::min(deadline, Clock::now() + stall);
    while (done < size) {
        const int ret = SSL_write(ssl_, data + done, int(std::min<qint64>(size - done, 1 << 30)));
        if (ret > 0) {
            done += ret;
            stalled = std::min(deadline, Clock::now() + stall);
            continue;
        }
        const Result step = fromSsl(ret, stalled);
        if (step != Result::ok) {
            return step;
        }
    }
    return Result::ok;
}

TlsStream::Result TlsStream::read(QByteArray& into, Clock::time_point deadline) {
    constexpr qint64 kRecord = 16384;  // one TLS record at most
    const qsizetype before = into.size();
    into.resize(before + kRecord);
    qint64 got = 0;
    const Result result = readAvailable(into.data() + before, kRecord, got, deadline);
    into.resize(before + got);
    return result;
}

TlsStream::Result TlsStream::readAvailable(char* data, qint64 capacity, qint64& got,
                                           Clock::time_point deadline) {
    got = 0;
    for (;;) {
        const int ret = SSL_read(ssl_, data + got, int(std::min<qint64>(capacity - got, 1 << 30)));
        if (ret > 0) {
            got += ret;
            if (got == capacity) {
                return Result::ok;
            }
            continue;
        }
        if (got > 0) {
            // What came is handed on first; an end or failure shows again at the next call.
            ERR_clear_error();
            return Result::ok;
        }
        const Result step = fromSsl(ret, deadline);
        if (step != Result::ok) {
            return step;
        }
    }
}

}  // namespace kestrune::platform
