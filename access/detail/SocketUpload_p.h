#pragma once

#include "access/KestruneAPI.h"
#include "base/Error.h"
#include "platform/tls/TlsStream.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace kestrune::detail {

// Main-thread only (the thread that starts it); its worker thread touches only what run() names. One PUT
// of a file on a TLS connection of its own, written by a worker thread straight from the file into the
// connection in 1 MiB steps. Qt's HTTP layer pulls a request body from the caller's thread into its own in
// 16 KiB round trips, which made a large upload take twice as long as curl; large files go this way instead.
// The request is the one KestruneAPI formed (URL and headers), sent as HTTP/1.1 with "Expect: 100-continue"
// (a refusal comes before the body) and "Connection: close"; of the answer only the status is read (an
// upload's answer carries nothing the client uses). The bounds of every request hold: a whole time, and no
// byte moved for the idle time or one progress window is a time-out. finished() is emitted once, from the
// event loop.
class SocketUpload : public QObject {
    Q_OBJECT
public:
    SocketUpload(const QNetworkRequest& request, QString file, qint64 size, const TransferLimits& limits,
                 std::function<void(qint64 sent, qint64 total)> progress);
    // Stops the worker (an interrupted transfer) and waits for it.
    ~SocketUpload() override;

    void start();
    // After finished(): the answer's status when one was read, else the failure (Network domain for the
    // transport, Posix when the file could not be read).
    std::optional<int> status() const { return status_; }
    const std::optional<Error>& failure() const { return failure_; }

signals:
    void finished();

private:
    // The worker thread: connection, head, body, answer. Writes only status_, failure_ and sent_.
    void run();
    // Queued from the worker once run() has returned: joins it, then reports.
    Q_INVOKABLE void workerDone();
    // Reads the answer's head; the status, or the failure set and nothing. With `goAhead` (waiting for
    // "100 Continue"), a 100 is returned rather than skipped, and running out of time is no failure.
    std::optional<int> readStatus(platform::TlsStream::Clock::time_point deadline, bool goAhead);
    void fail(platform::TlsStream::Result result);
    void report();

    QNetworkRequest request_;
    QString file_;
    qint64 total_;
    TransferLimits limits_;
    std::function<void(qint64, qint64)> progress_;
    QByteArray head_;
    QByteArray answer_;
    platform::TlsStream stream_;
    std::thread worker_;
    QTimer progressTimer_;
    std::atomic<qint64> sent_{0};
    qint64 reported_ = -1;
    std::optional<int> status_;
    std::optional<Error> failure_;
};

}  // namespace kestrune::detail
