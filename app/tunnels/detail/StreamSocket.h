#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kestrune::tunnels::detail {

// Any thread, not shared: lives on the thread that created it (the relay thread). A connected non-blocking
// TCP socket driven by socket notifiers. Unlike QTcpSocket it supports half-close both ways: reading the end
// of the stream leaves the sending side open, and shutdownWrite() ends only the sending side once everything
// queued has gone out. TCP_NODELAY is set, so interactive sessions are not delayed by Nagle's algorithm.
class StreamSocket : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `fd`.
    explicit StreamSocket(int fd, QObject* parent = nullptr);
    ~StreamSocket() override;

    enum class ReadResult { data, wouldBlock, endOfStream, error };
    // Reads at most `max` bytes into `out` (replacing its contents).
    ReadResult read(QByteArray& out, qint64 max);

    // Queues bytes; what the kernel does not take at once is kept and sent when the socket is writable.
    // Returns false when the socket failed.
    bool write(const QByteArray& bytes);
    qint64 bytesToWrite() const { return pending_.size() - pendingOffset_; }
    // Ends the sending side after everything queued is sent.
    void shutdownWrite();

    // Whether readable() is reported; a pump switches it off while the other side cannot take more.
    void setReadEnabled(bool enabled);
    // Closes the descriptor at once; queued bytes are dropped.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

Q_SIGNALS:
    void readable();
    // Everything queued has been handed to the kernel.
    void drained();
    // A write failed; the socket is closed.
    void failed();

private:
    void flush();

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    QByteArray pending_;
    qint64 pendingOffset_ = 0;
    bool shutdownRequested_ = false;
};

// Sets TCP_NODELAY and O_NONBLOCK on a descriptor.
void prepareSocket(int fd);

}  // namespace kestrune::tunnels::detail
