#pragma once

#include "access/KestruneAPI.h"
#include "access/detail/DirectHttp_p.h"
#include "base/Error.h"
#include "platform/tls/TlsStream.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>

#include <atomic>
#include <optional>
#include <thread>

namespace kestrune::detail {

class Pace;

// Main-thread only (the thread that starts it); its worker thread touches only what run() names. One GET of
// a file on a TLS connection of its own, read by a worker thread and written straight into the file, as
// curl does. Through Qt's HTTP layer every TLS record was decrypted on its HTTP thread, copied into the
// reply's buffer, handed to the caller's thread and copied once more into the file: 1.5–1.7 times curl's time
// for a large file. The request is the one KestruneAPI formed (URL and headers), sent as HTTP/1.1 with
// "Connection: close". The body's rules are the shared session's (BodyWriter): bodies of error statuses are
// discarded; a good body may not be longer than its Content-Length, or without one than `expected`; a
// compressed body is refused; a body shorter than its Content-Length is a dropped connection. An answer in
// chunks is left to the shared session (`wantsSharedSession`), which reads them. The bounds of every request
// hold: a whole time, no byte for the idle time, and fewer than the minimum bytes in a progress window end it
// as a time-out. progressed() is
// emitted from the event loop whenever bytes have landed (one at a time, however many writes there were);
// finished() once, at the end.
class SocketDownload : public QObject {
    Q_OBJECT
public:
    SocketDownload(const QNetworkRequest& request, int fileDescriptor, QString fileName, qint64 expected,
                   const TransferLimits& limits);
    // Stops the worker (an interrupted transfer) and waits for it.
    ~SocketDownload() override;

    void start();

    // The bytes in the file so far, written from its start.
    qint64 written() const { return written_.load(); }
    // Whether the answer announced "Accept-Ranges: bytes".
    bool acceptsRanges() const { return acceptsRanges_.load(); }

    // After finished(). The answer's status when one was read.
    std::optional<int> status() const { return status_; }
    // The file could not be written (Posix) or the body broke its rules (Network, kBodyLongerThanExpected or
    // kBodyRefused): reported before the status, as the shared session does.
    const std::optional<Error>& bodyFailure() const { return bodyFailure_; }
    // The transport failed (Network), or the body ended short of its Content-Length.
    const std::optional<Error>& failure() const { return failure_; }
    // The answer came in chunks; nothing was written and the shared session should ask again.
    bool wantsSharedSession() const { return wantsSharedSession_; }

signals:
    void progressed();
    void finished();

private:
    // The worker thread: connection, head, answer head, body. Writes only the fields below the stream.
    void run();
    void readBody(const AnswerHead& head, QByteArray& pending, Pace& pace);
    // Writes bytes at the end of what is in the file; false (and bodyFailure_) when the file refused them.
    bool append(const char* data, qint64 size);
    Q_INVOKABLE void notifyProgress();
    Q_INVOKABLE void workerDone();

    QNetworkRequest request_;
    int fd_;
    QString fileName_;
    qint64 expected_;
    TransferLimits limits_;
    QByteArray head_;
    platform::TlsStream stream_;
    std::thread worker_;
    std::atomic<qint64> written_{0};
    std::atomic<bool> acceptsRanges_{false};
    std::atomic<bool> notifyPending_{false};
    std::optional<int> status_;
    std::optional<Error> bodyFailure_;
    std::optional<Error> failure_;
    bool wantsSharedSession_ = false;
};

}  // namespace kestrune::detail
