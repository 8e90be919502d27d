/*
 * Wraps a connected descriptor as a non-blocking stream whose two directions can end separately.
 * Reading is driven by the caller, who reacts to readable() and can pause it, while writes are
 * queued and sent by flush() as the kernel takes them. An emptied queue is announced with
 * drained(), a broken one with failed() after the socket has closed itself.
 */
#include "app/tunnels/detail/StreamSocket.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace kestrune::tunnels::detail {

void prepareSocket(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

StreamSocket::StreamSocket(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    prepareSocket(fd_);
    readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &StreamSocket::readable);
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &StreamSocket::flush);
}

StreamSocket::~StreamSocket() {
    close();
}

// `max` must be above zero, since a read of zero bytes returns 0 and would count as end of stream.
StreamSocket::ReadResult StreamSocket::read(QByteArray& out, qint64 max) {
    if (fd_ < 0) {
        return ReadResult::error;
    }
    out.resize(max);
    for (;;) {
        const ssize_t n = ::read(fd_, out.data(), size_t(max));
        if (n > 0) {
            out.resize(n);
            return ReadResult::data;
        }
        out.clear();
        if (n == 0) {
            // Nothing more will come; the notifier would keep firing.
            readNotifier_->setEnabled(false);
            return ReadResult::endOfStream;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReadResult::wouldBlock;
        }
        readNotifier_->setEnabled(false);
        return ReadResult::error;
    }
}

bool StreamSocket::write(const QByteArray& bytes) {
    if (fd_ < 0) {
        return false;
    }
    if (bytesToWrite() == 0) {
        pending_ = bytes;
        pendingOffset_ = 0;
    } else {
        // Drops what was already sent: 10 queued bytes with offset 4 plus 5 new ones become 11
        // bytes at offset 0.
        pending_ = pending_.mid(pendingOffset_) + bytes;
        pendingOffset_ = 0;
    }
    flush();
    // flush() closes the socket on a send error, so the descriptor tells whether the write
    // survived.
    return fd_ >= 0;
}

void StreamSocket::flush() {
    while (fd_ >= 0 && bytesToWrite() > 0) {
        const ssize_t n =
            ::send(fd_, pending_.constData() + pendingOffset_, size_t(bytesToWrite()), MSG_NOSIGNAL);
        if (n > 0) {
            pendingOffset_ += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writeNotifier_->setEnabled(true);
            return;
        }
        // Closed before the signal, so slots already see a dead socket.
        close();
        Q_EMIT failed();
        return;
    }
    if (fd_ < 0) {
        return;
    }
    // A writable socket would keep waking the event loop with nothing to send.
    writeNotifier_->setEnabled(false);
    pending_.clear();
    pendingOffset_ = 0;
    // A shutdown requested while bytes were queued happens only now, so those bytes still go out
    // first.
    if (shutdownRequested_) {
        ::shutdown(fd_, SHUT_WR);
    }
    // Also reached directly from write() when the kernel takes everything at once, so slots can
    // run before write() returns.
    Q_EMIT drained();
}

void StreamSocket::shutdownWrite() {
    shutdownRequested_ = true;
    if (fd_ >= 0 && bytesToWrite() == 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

void StreamSocket::setReadEnabled(bool enabled) {
    if (readNotifier_) {
        // The notifier outlives the descriptor, so enabling it after close() must have no effect.
        readNotifier_->setEnabled(enabled && fd_ >= 0);
    }
}

void StreamSocket::close() {
    if (fd_ < 0) {
        return;
    }
    // Both notifiers stop before the descriptor closes, because its number can be reused at once
    // for another file.
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    ::close(fd_);
    fd_ = -1;
    pending_.clear();
    pendingOffset_ = 0;
}

}  // namespace kestrune::tunnels::detail
